// Snippets end to end: saved with tova-ctl in a history file, run on a real agent through a
// real mosquitto, a hostile parameter value arriving at the program as one literal argument.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent_process.h"
#include "broker_fixture.h"
#include "pki.h"
#include "signer.h"

namespace itest {
namespace {

using namespace std::chrono_literals;

class SnippetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    broker_ = std::make_unique<Mosquitto>();
    dir_ = std::make_unique<TempDir>();
    ChildProcess keygen(TOVA_CTL_PATH, {.args = {"keygen", dir_->path().string()}});
    ASSERT_EQ(keygen.waitExit(10s), 0) << keygen.describe();
    Signer unused;
    auto env = agentEnv(*broker_, Transport::tcp, unused);
    env["TOVA_SIGN_PUB"] = (dir_->path() / "tova-ctl.pub").string();
    env["TOVA_USER"] = "pc-snip";
    agent_ = std::make_unique<ChildProcess>(agentPath(), ProcessOptions{.env = env});
    ASSERT_TRUE(agent_->waitForLine("verbunden und bereit", 15s)) << agent_->describe();
  }
  static void TearDownTestSuite() {
    agent_.reset();
    dir_.reset();
    broker_.reset();
  }

  struct Outcome {
    int code;
    std::string out, err;
  };
  static Outcome ctl(std::vector<std::string> args) {
    const std::map<std::string, std::string> env = {
        {"TOVA_CTL_BROKER", broker_->url(Transport::tls)},
        {"TOVA_CTL_CA", broker_->caFile().string()},
        {"TOVA_CTL_KEY", (dir_->path() / "tova-ctl.key").string()},
        {"TOVA_CTL_HISTORY", (dir_->path() / "history.sqlite").string()},
    };
    ChildProcess p(TOVA_CTL_PATH, {.args = std::move(args), .env = env});
    const std::optional<int> code = p.waitExit(30s);
    EXPECT_TRUE(code.has_value()) << p.describe();
    return {code.value_or(-1), p.text(Stream::out), p.text(Stream::err)};
  }

  static std::unique_ptr<Mosquitto> broker_;
  static std::unique_ptr<TempDir> dir_;
  static std::unique_ptr<ChildProcess> agent_;
};

std::unique_ptr<Mosquitto> SnippetTest::broker_;
std::unique_ptr<TempDir> SnippetTest::dir_;
std::unique_ptr<ChildProcess> SnippetTest::agent_;

TEST_F(SnippetTest, AHostileValueReachesTheProgramAsOneLiteralArgument) {
  // The shell line hands {v} to a program (a second sh, which reports its arguments), so what
  // arrives there is what the line's quoting made of the value.
  Outcome o = ctl({"snippet", "add", "probe", "--os", "linux", "--shell",
                   "sh -c 'printf \"%s\\n\" \"$#\"; printf \"%s\" \"$1\"' probe {v}"});
  ASSERT_EQ(o.code, 0) << o.err;
  o = ctl({"snippet", "add", "probe", "--os", "windows", "--shell", "echo {v}"});
  ASSERT_EQ(o.code, 0) << o.err;
  const std::filesystem::path marker = dir_->path() / "ran";
  const std::string value = "it's \"x\" & y; $(touch " + marker.string() + ") `touch " +
                            marker.string() + "` %PATH% !1 | > * ~\nline two\\";
  o = ctl({"run", "--snippet", "probe", "v=" + value, "pc-snip"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "1\n" + value);
  EXPECT_FALSE(std::filesystem::exists(marker));

  // An empty value is one empty argument.
  o = ctl({"run", "--snippet", "probe", "v=", "pc-snip"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "1\n");

  // The history has what was signed: the line with the value quoted.
  o = ctl({"history", "pc-snip"});
  EXPECT_NE(o.out.find("sh -c"), std::string::npos) << o.out;
}

TEST_F(SnippetTest, WordsVariantsAndRefusals) {
  Outcome o = ctl({"snippet", "add", "echo-words", "--description", "words", "--", "printf",
                   "[%s]", "pre-{v}", "{w}"});
  ASSERT_EQ(o.code, 0) << o.err;
  o = ctl({"run", "--snippet", "echo-words", "v=a b;c", "w=$(id)", "pc-snip"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "[pre-a b;c][$(id)]");
  // A pattern: the online agents it names, each with the variant for its OS.
  o = ctl({"run", "--snippet", "echo-words", "v=1", "w=", "pc-sn*"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("pc-snip: [pre-1][]\n"), std::string::npos) << o.out;

  struct Refused {
    std::vector<std::string> args;
    std::string error;
  };
  ASSERT_EQ(ctl({"snippet", "add", "win-only", "--os", "windows", "--", "ipconfig"}).code, 0);
  const std::vector<Refused> refused = {
      {{"run", "--snippet", "echo-words", "v=1", "pc-snip"}, "no value for {w}"},
      {{"run", "--snippet", "echo-words", "v=1", "w=2", "x=3", "pc-snip"}, "no parameter {x}"},
      {{"run", "--snippet", "win-only", "pc-snip"}, "has no variant for linux"},
      {{"run", "--snippet", "nothing", "pc-snip"}, "no snippet nothing"},
      {{"run", "--snippet", "echo-words", "v=1", "w=2", "pc-nobody"}, "pc-nobody: no status"},
  };
  for (const Refused& r : refused) {
    o = ctl(r.args);
    EXPECT_EQ(o.code, 2) << r.error << ": " << o.err;
    EXPECT_NE(o.err.find(r.error), std::string::npos) << o.err;
    EXPECT_EQ(o.out, "");
  }
  // None of the refused runs was signed.
  o = ctl({"history", "pc-snip"});
  std::size_t runs = 0;
  for (std::size_t at = 0; (at = o.out.find("printf", at)) != std::string::npos; ++at) ++runs;
  EXPECT_EQ(runs, 2u) << o.out;
}

}  // namespace
}  // namespace itest
