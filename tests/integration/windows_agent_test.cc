// The Windows agent under wine against a real mosquitto on loopback: it logs in over TCP and
// runs signed commands through the command interpreter, with output and exit code coming back.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "agent_process.h"
#include "broker_fixture.h"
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

TEST(WindowsAgent, RunsSignedCommandsUnderWine) {
  const std::filesystem::path exe = kBuildDir / "bin" / "tova-agent.exe";
  const std::filesystem::path prefix = kBuildDir / "wineprefix";
  if (std::string(TOVA_WINE64).empty() || !std::filesystem::exists(TOVA_WINE64)) {
    GTEST_SKIP() << "wine64 is not installed";
  }
  if (!std::filesystem::exists(exe) || !std::filesystem::exists(prefix / "system.reg")) {
    GTEST_SKIP() << "no Windows build (scripts/test-windows makes " << exe << ")";
  }

  Mosquitto broker;
  Signer signer;
  auto env = agentEnv(broker, Transport::tcp, signer);
  env["TOVA_USER"] = "pc-win";
  // Wine's own settings; the Windows side takes PATH from the prefix's registry.
  env.erase("PATH");
  env["WINEPREFIX"] = prefix.string();
  env["WINEDEBUG"] = "-all";
  env["WINEDLLOVERRIDES"] = "mscoree,mshtml=";
  if (const char* home = std::getenv("HOME")) env["HOME"] = home;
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

}  // namespace
}  // namespace itest
