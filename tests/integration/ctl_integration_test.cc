// The control tool end to end: a key pair from tova-ctl, a real agent trusting it, commands run
// through a real mosquitto; and scripts/demo without a terminal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "agent_process.h"
#include "broker_fixture.h"
#include "pki.h"
#include "signer.h"

namespace itest {
namespace {

using namespace std::chrono_literals;

class CtlTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    broker_ = std::make_unique<Mosquitto>();
    keys_ = std::make_unique<TempDir>();
    ChildProcess keygen(TOVA_CTL_PATH, {.args = {"keygen", keys_->path().string()}});
    ASSERT_EQ(keygen.waitExit(10s), 0) << keygen.describe();
    // The agent trusts the key that tova-ctl made.
    Signer unused;
    auto env = agentEnv(*broker_, Transport::tcp, unused);
    env["TOVA_SIGN_PUB"] = (keys_->path() / "tova-ctl.pub").string();
    env["TOVA_USER"] = "pc-ctl";
    agent_ = std::make_unique<ChildProcess>(agentPath(), ProcessOptions{.env = env});
    ASSERT_TRUE(agent_->waitForLine("verbunden und bereit", 15s)) << agent_->describe();
  }
  static void TearDownTestSuite() {
    agent_.reset();
    keys_.reset();
    broker_.reset();
  }

  struct Outcome {
    int code;
    std::string out, err;
  };

  static Outcome ctl(std::vector<std::string> args,
                     std::map<std::string, std::string> extraEnv = {}) {
    std::map<std::string, std::string> env = {
        {"TOVA_CTL_BROKER", broker_->url(Transport::tls)},
        {"TOVA_CTL_CA", broker_->caFile().string()},
        {"TOVA_CTL_KEY", (keys_->path() / "tova-ctl.key").string()},
    };
    for (auto& [k, v] : extraEnv) env[k] = v;
    ChildProcess p(TOVA_CTL_PATH, {.args = std::move(args), .env = env});
    const std::optional<int> code = p.waitExit(30s);
    EXPECT_TRUE(code.has_value()) << p.describe();
    return {code.value_or(-1), p.text(Stream::out), p.text(Stream::err)};
  }

  static std::unique_ptr<Mosquitto> broker_;
  static std::unique_ptr<TempDir> keys_;
  static std::unique_ptr<ChildProcess> agent_;
};

std::unique_ptr<Mosquitto> CtlTest::broker_;
std::unique_ptr<TempDir> CtlTest::keys_;
std::unique_ptr<ChildProcess> CtlTest::agent_;

TEST_F(CtlTest, RunPassesStreamsInOrderAndTheExitCode) {
  const Outcome o = ctl({"run", "pc-ctl", "--", "sh", "-c",
                         "i=0; while [ $i -lt 200 ]; do echo out$i; echo err$i >&2; "
                         "i=$((i+1)); done; exit 3"});
  EXPECT_EQ(o.code, 3) << o.err;
  std::string wantOut, wantErr;
  for (int i = 0; i < 200; ++i) {
    wantOut += "out" + std::to_string(i) + "\n";
    wantErr += "err" + std::to_string(i) + "\n";
  }
  EXPECT_EQ(o.out, wantOut);
  EXPECT_EQ(o.err, wantErr);
}

TEST_F(CtlTest, OutcomesWithoutAPlainExitCodeHaveCodesOfTheirOwn) {
  const struct {
    std::vector<std::string> args;
    int code;
    std::string message;
  } cases[] = {
      {{"run", "pc-ctl", "--", "true"}, 0, ""},
      {{"run", "pc-ctl", "--", "sh", "-c", "exit 200"}, 120, "remote exit code 200"},
      {{"run", "pc-ctl", "--", "no-such-program-here"}, 122, "executable file not found"},
      {{"run", "--timeout", "1", "pc-ctl", "--", "sleep", "20"}, 123, "ran out of time"},
      {{"run", "pc-ctl", "--", "head", "-c", "1048577", "/dev/zero"}, 121, "cut"},
      {{"run", "--wait", "2", "pc-nobody", "--", "true"}, 125, "no answer from pc-nobody"},
      {{"run", "--dir", "/tmp", "--env", "GREETING=hallo", "pc-ctl", "--", "sh", "-c",
        "test \"$(pwd)\" = /tmp && test \"$GREETING\" = hallo"},
       0, ""},
      {{"run", "pc-ctl"}, 2, "need AGENT -- PROGRAM"},
      {{"frobnicate"}, 2, "unknown command"},
  };
  for (const auto& c : cases) {
    const Outcome o = ctl(c.args);
    EXPECT_EQ(o.code, c.code) << c.args.back() << "\n" << o.err;
    if (!c.message.empty()) {
      EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    }
  }
}

TEST_F(CtlTest, RefusesAKeyOthersCanRead) {
  const std::filesystem::path key = keys_->path() / "tova-ctl.key";
  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
  const Outcome o = ctl({"run", "pc-ctl", "--", "true"});
  ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
  EXPECT_EQ(o.code, 2);
  EXPECT_NE(o.err.find("readable by group or others"), std::string::npos) << o.err;
}

TEST_F(CtlTest, StatusListsTheAgent) {
  const Outcome all = ctl({"status"});
  EXPECT_EQ(all.code, 0) << all.err;
  EXPECT_NE(all.out.find("AGENT"), std::string::npos);
  EXPECT_NE(all.out.find("pc-ctl"), std::string::npos) << all.out;
  EXPECT_NE(all.out.find("online"), std::string::npos) << all.out;
  const Outcome none = ctl({"status", "pc-nobody"});
  EXPECT_EQ(none.code, 1);
}

// The value after label on its line of text.
std::string valueOf(const std::string& text, const std::string& label) {
  const auto at = text.find(label);
  if (at == std::string::npos) return "";
  auto begin = text.find_first_not_of(' ', at + label.size());
  auto end = text.find('\n', begin);
  return text.substr(begin, end - begin);
}

TEST_F(CtlTest, CodeGivesTheAccountTheAgentDerives) {
  const Outcome o = ctl({"code"});
  ASSERT_EQ(o.code, 0);
  const std::string grouped = valueOf(o.out, "session code:");
  const std::string account = valueOf(o.out, "broker account:");
  const std::string password = valueOf(o.out, "broker password:");
  ASSERT_EQ(grouped.size(), 14u) << o.out;
  EXPECT_EQ(grouped[4], '-');
  EXPECT_EQ(grouped[9], '-');
  const std::string code = grouped.substr(0, 4) + grouped.substr(5, 4) + grouped.substr(10, 4);
  EXPECT_EQ(code.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ"), std::string::npos);
  EXPECT_EQ(password, code);
  std::string want = "s-" + code.substr(0, 4);
  for (char& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(account, want);
}

TEST(Demo, RunsWithoutATerminalAndStopsEverything) {
  ChildProcess demo(std::filesystem::path(TOVA_SOURCE_DIR) / "scripts/demo",
                    {.env = {{"TOVA_DEMO_BIN", TOVA_BIN_DIR},
                             {"PATH", "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
                             {"HOME", "/tmp"}}});
  const std::optional<int> code = demo.waitExit(120s);
  ASSERT_EQ(code, 0) << demo.describe();
  const std::string out = demo.text(Stream::out);
  const std::string err = demo.text(Stream::err);
  EXPECT_NE(out.find("hello from the agent"), std::string::npos) << demo.describe();
  EXPECT_NE(err.find("tova-ctl exit code: 3"), std::string::npos) << err;
  EXPECT_NE(err.find("ABGELEHNT (Signatur/Format): signatur fehlt oder hat falsche länge"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("getrennt. Die Verbindung ist zu."), std::string::npos) << err;
  EXPECT_NE(err.find("demo done"), std::string::npos) << err;
}

}  // namespace
}  // namespace itest
