#include "console/hub.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "base/random.h"
#include "console/sender.h"
#include "ctl/keys.h"

namespace console {
namespace {

namespace json = boost::json;

struct Recorded {
  SessionId session;  // 0: to all
  json::object m;
};

class FakeOutlet : public Outlet {
 public:
  void toAll(std::string message) override { add(0, message); }
  void toOne(SessionId session, std::string message) override { add(session, message); }
  std::vector<Recorded> messages;
  // The messages of type t, in order.
  std::vector<json::object> of(std::string_view t) const {
    std::vector<json::object> out;
    for (const auto& r : messages) {
      if (r.m.at("t").as_string() == t) out.push_back(r.m);
    }
    return out;
  }

 private:
  void add(SessionId session, const std::string& message) {
    messages.push_back({session, json::parse(message).as_object()});
  }
};

// A real key pair in a temporary directory, so that the envelopes can be verified.
class KeyDir {
 public:
  KeyDir() {
    dir_ = std::filesystem::temp_directory_path() / ("console-hub-test-" + base::randHex(6));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    if (auto s = ctl::generateKeyPair(dir_.string()); !s)
      throw std::runtime_error(s.error().text());
    std::ifstream in(dir_ / ctl::kPublicKeyFile);
    std::stringstream pem;
    pem << in.rdbuf();
    auto pub = proto::ParseSignPub(pem.str());
    if (!pub) throw std::runtime_error(pub.error().text());
    pub32 = *pub;
    auto key = ctl::SigningKey::load((dir_ / ctl::kPrivateKeyFile).string());
    if (!key) throw std::runtime_error(key.error().text());
    signingKey = std::make_shared<ctl::SigningKey>(std::move(*key));
  }
  ~KeyDir() { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir() const { return dir_; }
  std::string pub32;
  std::shared_ptr<ctl::SigningKey> signingKey;

 private:
  std::filesystem::path dir_;
};

struct Published {
  std::string topic, payload;
};

class HubTest : public ::testing::Test {
 protected:
  HubTest()
      : sender_(
            "tova", [this](std::string_view m) { return keys_.signingKey->sign(m); },
            [this](std::string topic, std::string payload) -> base::Status {
              if (!connected_) return base::Error("not connected to the broker");
              published_.push_back({std::move(topic), std::move(payload)});
              return {};
            }) {
    HubOptions o;
    o.extraWait = std::chrono::milliseconds(50);
    hub_ = std::make_shared<Hub>(ioc_.get_executor(), outlet_, sender_, o);
  }

  // A hub that records into a history file; again: the file reopened, as by a new process.
  void useHistory() {
    hub_.reset();
    history_.reset();
    auto h = control::History::open((keys_.dir() / "history.sqlite").string());
    ASSERT_TRUE(h) << h.error().text();
    history_ = std::move(*h);
    HubOptions o;
    o.history = history_.get();
    o.keyFingerprint = "f00d";
    hub_ = std::make_shared<Hub>(ioc_.get_executor(), outlet_, sender_, o);
  }

  void agent(const std::string& name, const std::string& os, const std::string& session) {
    control::AgentStatus s;
    s.agent = name;
    s.status.Agent = name;
    s.status.State = "online";
    s.status.OS = os;
    s.status.Arch = "amd64";
    s.status.Host = "host-of-" + name;
    s.status.Version = "1.0";
    s.status.Ts = 1700000000;
    s.status.Session = session;
    hub_->status(s);
  }

  // Runs the console's thread until the outlet holds n messages (or 5 s have passed): what the
  // hub's worker answers is posted to it.
  void settle(std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (outlet_.messages.size() < n && std::chrono::steady_clock::now() < until) {
      ioc_.restart();
      ioc_.run_for(std::chrono::milliseconds(5));
    }
  }

  // The command of each publish, verified with the public key.
  std::vector<proto::Command> opened() {
    std::vector<proto::Command> out;
    for (const Published& p : published_) {
      auto cmd = proto::OpenEnvelope(keys_.pub32, p.payload);
      EXPECT_TRUE(cmd) << (cmd ? "" : cmd.error().text());
      if (!cmd) continue;
      EXPECT_EQ(p.topic, "tova/" + cmd->Agent + "/cmd");
      out.push_back(*cmd);
    }
    return out;
  }

  boost::asio::io_context ioc_;
  KeyDir keys_;
  FakeOutlet outlet_;
  std::vector<Published> published_;
  bool connected_ = true;
  SigningSender sender_;
  std::unique_ptr<control::History> history_;
  std::shared_ptr<Hub> hub_;
};

TEST_F(HubTest, RunRequestBecomesOneSignedCommandPerAgent) {
  agent("lin", "linux", "run-1");
  agent("win", "windows", "run-2");
  hub_->message(7, R"({"t":"run","agents":["lin","win","lin"],"mode":"shell",)"
                   R"("line":"echo \"hi\" | wc","dir":"/tmp","env":["A=1","B=x=y"],"timeout":5})");
  const auto cmds = opened();
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0].Agent, "lin");
  EXPECT_EQ(cmds[0].Argv, (std::vector<std::string>{"sh", "-c", "echo \"hi\" | wc"}));
  EXPECT_EQ(cmds[0].Session, "run-1");
  EXPECT_EQ(cmds[1].Agent, "win");
  EXPECT_EQ(cmds[1].Argv, (std::vector<std::string>{"cmd", "/c", "echo \"hi\" | wc"}));
  EXPECT_EQ(cmds[1].Session, "run-2");
  for (const proto::Command& c : cmds) {
    EXPECT_EQ(c.Dir, "/tmp");
    EXPECT_EQ(c.Env, (std::map<std::string, std::string>{{"A", "1"}, {"B", "x=y"}}));
    EXPECT_EQ(c.TimeoutS, 5);
    EXPECT_FALSE(c.ID.empty());
    EXPECT_FALSE(c.Nonce.empty());
  }
  EXPECT_NE(cmds[0].ID, cmds[1].ID);
  EXPECT_NE(cmds[0].Nonce, cmds[1].Nonce);
  const auto runs = outlet_.of("run");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].at("agents").as_array().size(), 2u);
  EXPECT_TRUE(runs[0].at("live").as_bool());

  hub_->message(7,
                R"({"t":"run","agents":["lin"],"mode":"words","line":"printf 'a b\\n' \"<c>\""})");
  const auto more = opened();
  ASSERT_EQ(more.size(), 3u);
  EXPECT_EQ(more[2].Argv, (std::vector<std::string>{"printf", "a b\\n", "<c>"}));
  EXPECT_TRUE(more[2].Dir.empty());
  EXPECT_TRUE(more[2].Env.empty());
}

TEST_F(HubTest, BadRequestsAreAnsweredToTheirPageAndSendNothing) {
  agent("lin", "linux", "");
  const char* requests[] = {
      "not json",
      "[1,2]",
      R"({"t":"dance"})",
      R"({"t":"run","agents":[],"mode":"words","line":"ls"})",
      R"({"t":"run","agents":["no/such"],"mode":"words","line":"ls"})",
      R"({"t":"run","agents":["lin"],"mode":"words","line":"echo 'open"})",
      R"({"t":"run","agents":["lin"],"mode":"words","line":"   "})",
      R"({"t":"run","agents":["lin"],"mode":"magic","line":"ls"})",
      R"({"t":"run","agents":["lin"],"mode":"words","line":"ls","env":["=x"]})",
      R"({"t":"run","agents":["lin"],"mode":"words","line":"ls","timeout":-1})",
      R"({"t":"run","agents":"lin","mode":"words","line":"ls"})",
      R"({"t":"show","run":"nope"})",
  };
  for (const char* r : requests) {
    outlet_.messages.clear();
    hub_->message(3, r);
    ASSERT_EQ(outlet_.messages.size(), 1u) << r;
    EXPECT_EQ(outlet_.messages[0].session, 3u) << r;
    EXPECT_EQ(outlet_.messages[0].m.at("t").as_string(), "error") << r;
  }
  EXPECT_TRUE(published_.empty());
}

TEST_F(HubTest, ResultsAreRelayedInSequenceOrderWithGapsShownAndTextRendered) {
  agent("lin", "linux", "");
  agent("other", "linux", "");
  hub_->message(1, R"({"t":"run","agents":["lin"],"mode":"words","line":"x"})");
  const auto cmds = opened();
  ASSERT_EQ(cmds.size(), 1u);
  const std::string id = cmds[0].ID;
  auto chunk = [&](std::int64_t seq, const char* stream, std::string data) {
    proto::Result r;
    r.ID = id;
    r.Agent = "lin";
    r.Seq = seq;
    r.Stream = stream;
    r.Data = std::move(data);
    return r;
  };
  outlet_.messages.clear();
  hub_->result("lin", chunk(1, "stderr", "warn\n"));
  hub_->result("lin", chunk(0, "stdout", "\x1b[31m<script>alert(1)</script>\n"));
  hub_->result("lin", chunk(0, "stdout", "again"));  // a repeat after a reconnect
  hub_->result("other", chunk(2, "stdout", "claimed by another agent"));
  hub_->result("lin", chunk(3, "stdout", "after the gap\xff"));
  proto::Result final;
  final.ID = id;
  final.Agent = "lin";
  final.Done = true;
  final.Exit = 3;
  final.Ms = 12;
  hub_->result("lin", final);
  hub_->result("lin", chunk(2, "stdout", "too late"));

  std::vector<std::string> seen;
  for (const auto& r : outlet_.messages) {
    const auto& m = r.m;
    const std::string t(m.at("t").as_string());
    if (t == "out") {
      seen.push_back(std::string(m.at("stream").as_string()) + ":" +
                     std::string(m.at("text").as_string()));
    } else if (t == "gap") {
      seen.push_back("gap:" + std::to_string(m.at("from").as_int64()) + "-" +
                     std::to_string(m.at("to").as_int64()));
    } else if (t == "end") {
      seen.push_back("end:" + std::to_string(m.at("exit").as_int64()) + "/" +
                     std::to_string(m.at("bytes").as_int64()));
    }
  }
  EXPECT_EQ(seen,
            (std::vector<std::string>{"stdout:^[[31m<script>alert(1)</script>\n", "stderr:warn\n",
                                      "gap:2-2", "stdout:after the gap\\xff", "end:3/50"}));
}

TEST_F(HubTest, ANewPageGetsAgentsAndRunsAndCanShowAnOutputAgain) {
  agent("lin", "linux", "");
  hub_->message(1, R"({"t":"run","agents":["lin"],"mode":"words","line":"echo hi"})");
  const std::string runId(outlet_.of("run").at(0).at("run").as_string());
  const auto cmds = opened();
  proto::Result out;
  out.ID = cmds.at(0).ID;
  out.Stream = "stdout";
  out.Data = "hi\n";
  hub_->result("lin", out);
  proto::Result final;
  final.ID = cmds.at(0).ID;
  final.Done = true;
  hub_->result("lin", final);

  outlet_.messages.clear();
  hub_->opened(5);
  for (const auto& r : outlet_.messages) EXPECT_EQ(r.session, 5u);
  ASSERT_EQ(outlet_.messages.size(), 3u);
  EXPECT_EQ(outlet_.messages[0].m.at("t").as_string(), "hello");
  EXPECT_EQ(outlet_.messages[1].m.at("t").as_string(), "agent");
  EXPECT_EQ(outlet_.messages[2].m.at("t").as_string(), "record");
  EXPECT_EQ(outlet_.messages[2].m.at("state").as_string(), "done");
  EXPECT_EQ(outlet_.messages[2].m.at("line").as_string(), "echo hi");

  outlet_.messages.clear();
  hub_->message(5, R"({"t":"show","agent":"lin","id":")" + cmds.at(0).ID + "\"}");
  ASSERT_EQ(outlet_.messages.size(), 3u);
  EXPECT_EQ(outlet_.messages[0].m.at("run").as_string(), "show-" + cmds.at(0).ID);
  EXPECT_EQ(outlet_.messages[1].m.at("text").as_string(), "hi\n");
  EXPECT_EQ(outlet_.messages[1].m.at("run").as_string(), "show-" + cmds.at(0).ID);
  EXPECT_EQ(outlet_.messages[2].m.at("t").as_string(), "end");
  (void)runId;
}

TEST_F(HubTest, NoAnswerAndUnsentCommandsEndTheirPanels) {
  agent("lin", "linux", "");
  agent("gone", "linux", "");
  connected_ = false;
  hub_->message(1, R"({"t":"run","agents":["gone"],"mode":"words","line":"true"})");
  auto ends = outlet_.of("end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].at("error").as_string(), "not sent: not connected to the broker");

  connected_ = true;
  hub_->message(1, R"({"t":"run","agents":["lin"],"mode":"words","line":"true","timeout":1})");
  ioc_.run_for(std::chrono::milliseconds(1500));
  ends = outlet_.of("end");
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_TRUE(ends[1].at("noAnswer").as_bool());
}

TEST_F(HubTest, WithAHistoryFileAPageListsAndShowsTheRecordedCommandsAfterARestart) {
  useHistory();
  agent("lin", "linux", "");
  hub_->message(1, R"({"t":"run","agents":["lin"],"mode":"words","line":"echo '<hi>'"})");
  const auto cmds = opened();
  ASSERT_EQ(cmds.size(), 1u);
  auto chunk = [&](std::int64_t seq, const char* stream, std::string data) {
    proto::Result r;
    r.ID = cmds[0].ID;
    r.Seq = seq;
    r.Stream = stream;
    r.Data = std::move(data);
    return r;
  };
  hub_->result("lin", chunk(0, "stdout", "<hi>\n\x1b]0;title\a"));
  hub_->result("lin", chunk(2, "stderr", "late"));
  proto::Result final;
  final.ID = cmds[0].ID;
  final.Done = true;
  final.Exit = 4;
  final.Ms = 9;
  hub_->result("lin", final);

  useHistory();  // a new console on the same file
  outlet_.messages.clear();
  hub_->opened(5);
  const auto records = outlet_.of("record");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].at("id").as_string(), cmds[0].ID);
  EXPECT_EQ(records[0].at("agent").as_string(), "lin");
  EXPECT_EQ(records[0].at("line").as_string(), "echo <hi>");
  EXPECT_EQ(records[0].at("state").as_string(), "done");
  EXPECT_EQ(records[0].at("exit").as_int64(), 4);

  outlet_.messages.clear();
  hub_->message(5, R"({"t":"show","agent":"lin","id":")" + cmds[0].ID + "\"}");
  std::vector<std::string> seen;
  for (const auto& r : outlet_.messages) {
    EXPECT_EQ(r.session, 5u);
    const std::string t(r.m.at("t").as_string());
    if (t == "run") {
      EXPECT_EQ(r.m.at("run").as_string(), "show-" + cmds[0].ID);
    }
    if (t == "out") seen.push_back(std::string(r.m.at("text").as_string()));
    if (t == "gap") seen.push_back("gap " + std::to_string(r.m.at("from").as_int64()));
    if (t == "end") seen.push_back("end " + std::to_string(r.m.at("exit").as_int64()));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"<hi>\n^[]0;title^G", "gap 1", "late", "end 4"}));
}

// Codes as the command line makes them, kept in memory; revoke forgets.
class FakeCodes : public Codes {
 public:
  base::Result<Made> make(std::int64_t ttl) override {
    Made m{"ABCD0123WXYZ", "s-abcd", 1000 + ttl, true};
    open_.push_back({m.account, 1000, m.expires});
    return m;
  }
  base::Status revoke(const std::string& account) override {
    const auto n = std::erase_if(open_, [&](const auto& c) { return c.account == account; });
    if (n == 0) return base::Error("no such account");
    return {};
  }
  base::Result<std::vector<control::CodeAccount>> open() override { return open_; }

 private:
  std::vector<control::CodeAccount> open_;
};

TEST_F(HubTest, SessionCodesAreMadeForTheAskingPageAndListedForAll) {
  FakeCodes codes;
  HubOptions o;
  o.codes = &codes;
  hub_ = std::make_shared<Hub>(ioc_.get_executor(), outlet_, sender_, o);

  hub_->message(4, R"({"t":"code","ttl":"1h30m"})");
  settle(2);
  ASSERT_EQ(outlet_.messages.size(), 2u);
  EXPECT_EQ(outlet_.messages[0].session, 4u);
  EXPECT_EQ(outlet_.messages[0].m.at("code").as_string(), "ABCD-0123-WXYZ");
  EXPECT_EQ(outlet_.messages[0].m.at("expires").as_int64(), 1000 + 5400);
  EXPECT_EQ(outlet_.messages[1].session, 0u);
  EXPECT_EQ(outlet_.messages[1].m.at("list").as_array().size(), 1u);

  outlet_.messages.clear();
  hub_->message(4, R"({"t":"code","ttl":"soon"})");
  hub_->message(4, R"({"t":"revoke","account":"s-none"})");
  settle(2);
  EXPECT_EQ(outlet_.of("error").size(), 2u);

  outlet_.messages.clear();
  hub_->message(4, R"({"t":"revoke","account":"s-abcd"})");
  settle(1);
  const auto lists = outlet_.of("codes");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_TRUE(lists[0].at("list").as_array().empty());
}

// Codes whose broker takes its time: make and revoke wait until the test lets them go.
class SlowCodes : public FakeCodes {
 public:
  base::Result<Made> make(std::int64_t ttl) override {
    waitForGo();
    return FakeCodes::make(ttl);
  }
  base::Status revoke(const std::string& account) override {
    waitForGo();
    return FakeCodes::revoke(account);
  }
  void go() {
    {
      std::lock_guard lock(mu_);
      go_ = true;
    }
    cv_.notify_all();
  }

 private:
  void waitForGo() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return go_; });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool go_ = false;
};

// While the broker is asked for a code (or to revoke one), the console's thread answers the
// pages: a new page gets its greeting, a bad request its error.
TEST_F(HubTest, PagesAreServedWhileTheBrokerIsAskedForACode) {
  struct Case {
    const char* request;
    const char* answer;  // its type, to the page that asked
  };
  const Case cases[] = {{R"({"t":"code","ttl":"1h"})", "code"},
                        {R"({"t":"revoke","account":"s-x"})", "error"}};
  for (const auto& [request, answer] : cases) {
    SCOPED_TRACE(request);
    SlowCodes codes;
    HubOptions o;
    o.codes = &codes;
    hub_ = std::make_shared<Hub>(ioc_.get_executor(), outlet_, sender_, o);
    outlet_.messages.clear();
    auto asked = std::async(std::launch::async, [&] {
      hub_->message(4, request);
      hub_->opened(9);
      hub_->message(9, "not json");
    });
    const bool answered = asked.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    codes.go();
    asked.wait();
    EXPECT_TRUE(answered) << "the console's thread waited for the broker";
    EXPECT_EQ(outlet_.of("hello").size(), 1u);
    EXPECT_EQ(outlet_.of("error").size(), 1u);
    // The answer comes once the broker has given it.
    settle(outlet_.messages.size() + 1);
    const auto it = std::find_if(outlet_.messages.begin(), outlet_.messages.end(),
                                 [&](const Recorded& r) { return r.session == 4; });
    ASSERT_NE(it, outlet_.messages.end());
    EXPECT_EQ(it->m.at("t").as_string(), answer);
    hub_.reset();
  }
}

}  // namespace
}  // namespace console
