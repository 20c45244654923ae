// The Windows programs under wine against a real mosquitto on loopback: the agent logs in over
// TCP and runs signed commands through the command interpreter, with output and exit code coming
// back; tova-ctl makes a key pair, refuses that key once others may read it, and runs a command
// over TLS on an agent that trusts the key.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "agent_process.h"
#include "broker_fixture.h"
#include "pki.h"
#include "proto/proto.h"
#include "signer.h"

namespace itest {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path kBuildDir = TOVA_WINDOWS_BUILD_DIR;

struct Collected {
  std::string out, err;
  std::optional<proto::Result> final;
};

// The results of one command until its final record.
Collected collect(Subscription& sub, const std::string& id) {
  Collected c;
  while (!c.final) {
    std::optional<Message> m = sub.nextContaining(id, 60s);
    if (!m) break;
    base::Result<proto::Result> r = proto::ReadResult(m->payload);
    if (!r) {
      ADD_FAILURE() << "unreadable result: " << m->payload;
      break;
    }
    if (r->Done) {
      c.final = *r;
    } else {
      (r->Stream == "stderr" ? c.err : c.out) += r->Data;
    }
  }
  return c;
}

const std::filesystem::path kPrefix = kBuildDir / "wineprefix";

// Wine's own settings added to env; the Windows side takes PATH from the prefix's registry.
std::map<std::string, std::string> underWine(std::map<std::string, std::string> env) {
  env.erase("PATH");
  env["WINEPREFIX"] = kPrefix.string();
  env["WINEDEBUG"] = "-all";
  env["WINEDLLOVERRIDES"] = "mscoree,mshtml=";
  if (const char* home = std::getenv("HOME")) env["HOME"] = home;
  return env;
}

// Runs the Windows program exe under wine, or skips when that cannot be done here.
// The wineserver makes the sockets of every wine process, so it has to live in this test's
// network namespace: one left running from elsewhere is stopped first, ours at the end.
class WineTest : public ::testing::Test {
 protected:
  void requireWindowsProgram(const std::filesystem::path& exe) {
    if (std::string(TOVA_WINE64).empty() || !std::filesystem::exists(TOVA_WINE64) ||
        !std::filesystem::exists(TOVA_WINESERVER)) {
      GTEST_SKIP() << "wine64 is not installed";
    }
    if (!std::filesystem::exists(exe) || !std::filesystem::exists(kPrefix / "system.reg")) {
      GTEST_SKIP() << "no Windows build (scripts/test-windows makes " << exe.string() << ")";
    }
    stopWineServer();
    stopAtEnd_ = true;
  }
  void TearDown() override {
    if (stopAtEnd_) stopWineServer();
  }

 private:
  static void stopWineServer() {
    for (const char* flag : {"-k", "-w"}) {
      ChildProcess p(TOVA_WINESERVER, {.args = {flag}, .env = underWine({})});
      ASSERT_TRUE(p.waitExit(30s).has_value()) << p.describe();
    }
  }
  bool stopAtEnd_ = false;
};

using WindowsAgent = WineTest;
using WindowsCtl = WineTest;

TEST_F(WindowsAgent, RunsSignedCommandsUnderWine) {
  const std::filesystem::path exe = kBuildDir / "bin" / "tova-agent.exe";
  requireWindowsProgram(exe);
  if (IsSkipped() || HasFatalFailure()) return;

  Mosquitto broker;
  Signer signer;
  auto env = agentEnv(broker, Transport::tcp, signer);
  env["TOVA_USER"] = "pc-win";
  env = underWine(env);
  MqttCli cli(broker);
  auto sub = cli.subscribe("tova/pc-win/res");

  ChildProcess agent(TOVA_WINE64, {.args = {exe.string()}, .env = env});
  ASSERT_TRUE(agent.waitForLine("verbunden und bereit", 120s)) << agent.describe();
  const std::optional<std::string> status = cli.retained("tova/pc-win/status", 5);
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("\"windows\""), std::string::npos) << *status;

  const struct {
    std::vector<std::string> argv;
    std::string out;
    std::int64_t exit;
  } cases[] = {
      {{"cmd", "/c", "echo hi"}, "hi\r\n", 0},
      {{"cmd.exe", "/d", "/c", "exit 3"}, "", 3},
  };
  for (const auto& c : cases) {
    const proto::Command cmd = newCommand("pc-win", c.argv);
    cli.publish("tova/pc-win/cmd", signer.envelope(cmd));
    const Collected got = collect(*sub, cmd.ID);
    ASSERT_TRUE(got.final) << c.argv.back() << "\n" << agent.describe();
    EXPECT_EQ(got.out, c.out) << c.argv.back();
    EXPECT_EQ(got.final->Exit, c.exit) << c.argv.back();
    EXPECT_EQ(got.final->Err, "") << c.argv.back();
  }
}

TEST_F(WindowsCtl, KeyPairKeptPrivateAndCommandRunOverTls) {
  const std::filesystem::path exe = kBuildDir / "bin" / "tova-ctl.exe";
  requireWindowsProgram(exe);
  if (IsSkipped() || HasFatalFailure()) return;

  Mosquitto broker;
  TempDir keys;
  const std::filesystem::path key = keys.path() / "tova-ctl.key";
  {
    ChildProcess keygen(TOVA_WINE64, {.args = {exe.string(), "keygen", keys.path().string()},
                                      .env = underWine({})});
    ASSERT_EQ(keygen.waitExit(60s), 0) << keygen.describe();
  }
  // The agent, a Linux one for a quick start, trusts the key that tova-ctl.exe made.
  Signer unused;
  auto env = agentEnv(broker, Transport::tcp, unused);
  env["TOVA_SIGN_PUB"] = (keys.path() / "tova-ctl.pub").string();
  env["TOVA_USER"] = "pc-ctl";
  ChildProcess agent(agentPath(), {.env = env});
  ASSERT_TRUE(agent.waitForLine("verbunden und bereit", 15s)) << agent.describe();

  // A UTF-8 locale: wine hands the arguments to the program as the Unicode text they are.
  const auto ctlEnv = underWine({
      {"TOVA_CTL_BROKER", broker.url(Transport::tls)},
      {"TOVA_CTL_CA", broker.caFile().string()},
      {"TOVA_CTL_KEY", key.string()},
      {"LANG", "C.UTF-8"},
  });
  // Characters beyond the ANSI code page reach the agent as they were typed.
  const std::vector<std::string> run = {exe.string(), "run", "pc-ctl", "--", "sh", "-c",
                                        "echo \"$0\"; echo oh >&2; exit 3", "Grüße ✓ Ωmega"};
  {
    ChildProcess ctl(TOVA_WINE64, {.args = run, .env = ctlEnv});
    ASSERT_EQ(ctl.waitExit(60s), 3) << ctl.describe();
    EXPECT_EQ(ctl.text(Stream::out), "Grüße ✓ Ωmega\n");
    EXPECT_EQ(ctl.text(Stream::err), "oh\n");
  }
  // Wine shows a file's Unix mode as its ACL: "others may read" becomes Everyone.
  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
  ChildProcess refused(TOVA_WINE64, {.args = run, .env = ctlEnv});
  ASSERT_EQ(refused.waitExit(60s), 2) << refused.describe();
  EXPECT_NE(refused.text(Stream::err).find("readable by"), std::string::npos)
      << refused.describe();
}

}  // namespace
}  // namespace itest
