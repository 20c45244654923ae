#include "console/hub.h"

#include "control/code_sessions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/random.h"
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

// The fan-out engine as a test scripts it: each call is kept with its inputs, and its script
// (on a thread of the test's for each run) hands out the events; work posted runs at once.
class ScriptedFanOut {
 public:
  using Outcomes = base::Result<std::vector<control::AgentOutcome>>;
  using Script = std::function<Outcomes(const proto::Command&, const std::vector<std::string>&,
                                        const control::FanoutSettings&,
                                        const control::FanoutEvents&)>;
  struct Call {
    proto::Command cmd;
    std::vector<std::string> agents;
    control::FanoutSettings settings;
  };

  ~ScriptedFanOut() { join(); }

  std::shared_ptr<FanOut> function() {
    struct Adapter final : FanOut {
      ScriptedFanOut* self;
      explicit Adapter(ScriptedFanOut* s) : self(s) {}
      void start(proto::Command cmd, std::vector<std::string> agents,
                 control::FanoutSettings settings, control::FanoutEvents events,
                 Done done) override {
        Script script;
        std::lock_guard lock(self->mu_);
        self->calls_.push_back({cmd, agents, settings});
        settings.cancel = &self->stopping_;  // as the engine's stop ends its runs
        script = self->script_;
        self->threads_.emplace_back([script, cmd = std::move(cmd), agents = std::move(agents),
                                     settings = std::move(settings), events = std::move(events),
                                     done = std::move(done), finished = &self->finished_] {
          done(script ? script(cmd, agents, settings, events)
                      : Outcomes(std::vector<control::AgentOutcome>{}));
          ++*finished;
        });
      }
      bool post(std::function<void()> work) override {
        work();
        return true;
      }
      void stop() override {
        self->stopping_ = true;
        self->join();
        self->stopping_ = false;  // for the next hub of the test
      }
    };
    return std::make_shared<Adapter>(this);
  }
  void join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (std::thread& t : threads) t.join();
  }
  void play(Script s) {
    std::lock_guard lock(mu_);
    script_ = std::move(s);
  }
  // Runs whose done has returned.
  int finished() const { return finished_; }
  std::vector<Call> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  Script script_;
  std::vector<Call> calls_;
  std::vector<std::thread> threads_;
  std::atomic<int> finished_{0};
  std::atomic<bool> stopping_{false};
};

// The command the engine sends to agent (its id "id-" and the agent), as its sent event has it.
proto::Command sentTo(const std::string& agent, const proto::Command& cmd,
                      const control::FanoutSettings& settings) {
  proto::Command c = cmd;
  c.Agent = agent;
  c.ID = "id-" + agent;
  if (auto own = settings.argv.find(agent); own != settings.argv.end()) c.Argv = own->second;
  return c;
}

proto::Result chunk(const std::string& agent, std::int64_t seq, const char* stream,
                    std::string data) {
  proto::Result r;
  r.ID = "id-" + agent;
  r.Agent = agent;
  r.Seq = seq;
  r.Stream = stream;
  r.Data = std::move(data);
  return r;
}

control::AgentOutcome answered(const std::string& agent, int exit, std::uint64_t bytes) {
  control::AgentOutcome o;
  o.agent = agent;
  o.id = "id-" + agent;
  o.final.emplace();
  o.final->ID = o.id;
  o.final->Done = true;
  o.final->Exit = exit;
  o.final->Ms = 12;
  o.bytes = bytes;
  return o;
}

class HubTest : public ::testing::Test {
 protected:
  HubTest() { makeHub({}); }

  void makeHub(HubOptions o) {
    hub_.reset();
    o.extraWait = std::chrono::milliseconds(50);
    o.sign = [this](std::string_view m) { return keys_.signingKey->sign(m); };
    hub_ = std::make_shared<Hub>(ioc_.get_executor(), outlet_, engine_.function(), o);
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
    makeHub(o);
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
  // hub's worker and runs hand out is posted to it.
  void settle(std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (outlet_.messages.size() < n && std::chrono::steady_clock::now() < until) {
      ioc_.restart();
      ioc_.run_for(std::chrono::milliseconds(5));
    }
  }

  // Runs the console's thread until a message of type t has come (or 5 s have passed).
  void settleUntil(std::string_view t, std::size_t count = 1) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (outlet_.of(t).size() < count && std::chrono::steady_clock::now() < until) {
      ioc_.restart();
      ioc_.run_for(std::chrono::milliseconds(5));
    }
  }

  // The page's messages about the agents' commands: per agent, each as a short text.
  std::map<std::string, std::vector<std::string>> perAgent() const {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& r : outlet_.messages) {
      const auto& m = r.m;
      const std::string t(m.at("t").as_string());
      if (!m.contains("agent")) continue;
      auto& seen = out[std::string(m.at("agent").as_string())];
      if (t == "record") {
        seen.push_back("record:" + std::string(m.at("state").as_string()) + " " +
                       std::string(m.at("line").as_string()));
      } else if (t == "out") {
        seen.push_back(std::string(m.at("stream").as_string()) + ":" +
                       std::to_string(m.at("seq").as_int64()) + ":" +
                       std::string(m.at("text").as_string()));
      } else if (t == "gap") {
        seen.push_back("gap:" + std::to_string(m.at("from").as_int64()) + "-" +
                       std::to_string(m.at("to").as_int64()));
      } else if (t == "end") {
        seen.push_back("end:" + std::to_string(m.at("exit").as_int64()) + "/" +
                       std::to_string(m.at("bytes").as_int64()) +
                       (m.at("noAnswer").as_bool() ? " no answer" : "") +
                       (m.at("error").as_string().empty()
                            ? ""
                            : " " + std::string(m.at("error").as_string())) +
                       (m.at("note").as_string().empty()
                            ? ""
                            : " note: " + std::string(m.at("note").as_string())));
      }
    }
    return out;
  }

  boost::asio::io_context ioc_;
  KeyDir keys_;
  FakeOutlet outlet_;
  ScriptedFanOut engine_;
  std::unique_ptr<control::History> history_;
  std::shared_ptr<Hub> hub_;
};

// A run for agents whose status names no session is sent only once the page confirmed it: the
// page is told which agents those are and why, and nothing goes to the engine before.
TEST_F(HubTest, AnUnboundRunWaitsForThePagesConfirmation) {
  agent("lin", "linux", "run-1");
  agent("old", "linux", "");
  engine_.play([](const proto::Command& cmd, const std::vector<std::string>& agents,
                  const control::FanoutSettings& settings, const control::FanoutEvents& events) {
    for (const std::string& a : agents) events.sent(sentTo(a, cmd, settings));
    return std::vector<control::AgentOutcome>{};
  });
  const struct {
    const char* name;
    const char* agents;
    std::vector<std::string> unbound;  // named in the answer; empty: sent
  } cases[] = {
      {"bound", R"(["lin"])", {}},
      {"no session", R"(["lin","old"])", {"old"}},
      {"no status", R"(["gone","lin","gone"])", {"gone"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    outlet_.messages.clear();
    const std::size_t before = engine_.calls().size();
    hub_->message(7, std::string(R"({"t":"run","mode":"words","line":"id","agents":)") +
                         c.agents + "}");
    if (c.unbound.empty()) {
      settleUntil("record");
      EXPECT_EQ(engine_.calls().size(), before + 1);
      continue;
    }
    const auto answers = outlet_.of("unbound");
    ASSERT_EQ(answers.size(), 1u);
    std::vector<std::string> named;
    for (const auto& a : answers[0].at("agents").as_array()) named.emplace_back(a.as_string());
    EXPECT_EQ(named, c.unbound);
    EXPECT_EQ(answers[0].at("why").as_string(), control::kNotBound);
    EXPECT_TRUE(outlet_.of("run").empty());
    EXPECT_EQ(engine_.calls().size(), before);
  }
  // Confirmed: the engine gets the run with leave to send unbound.
  outlet_.messages.clear();
  hub_->message(7, R"({"t":"run","unbound":true,"mode":"words","line":"id","agents":["old"]})");
  settleUntil("record");
  ASSERT_FALSE(engine_.calls().empty());
  EXPECT_TRUE(engine_.calls().back().settings.unbound);
  EXPECT_FALSE(engine_.calls().front().settings.unbound);
}

// The console's operator name goes with every command of a run, for the person's window.
TEST_F(HubTest, ARunCarriesTheOperatorsName) {
  HubOptions o;
  o.by = "Anna Beispiel";
  makeHub(o);
  agent("lin", "linux", "run-1");
  engine_.play([](const proto::Command&, const std::vector<std::string>&,
                  const control::FanoutSettings&, const control::FanoutEvents&) {
    return std::vector<control::AgentOutcome>{};
  });
  hub_->message(7, R"({"t":"run","agents":["lin"],"mode":"words","line":"ipconfig /all"})");
  // The engine is called on a thread of the run's own.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (engine_.calls().empty() && std::chrono::steady_clock::now() < until) {
    ioc_.restart();
    ioc_.run_for(std::chrono::milliseconds(5));
  }
  const auto calls = engine_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].cmd.By, "Anna Beispiel");
}

TEST_F(HubTest, ARunRequestGivesTheEngineOneRunWithEachAgentsShellAndSession) {
  agent("lin", "linux", "run-1");
  agent("win", "windows", "run-2");
  engine_.play([](const proto::Command& cmd, const std::vector<std::string>& agents,
                  const control::FanoutSettings& settings, const control::FanoutEvents& events) {
    for (const std::string& a : agents) events.sent(sentTo(a, cmd, settings));
    return std::vector<control::AgentOutcome>{};
  });
  hub_->message(7, R"({"t":"run","unbound":true,"agents":["lin","win","new","lin"],"mode":"shell",)"
                   R"("line":"echo \"hi\" | wc","dir":"/tmp","env":["A=1","B=x=y"],"timeout":5})");
  settleUntil("record", 3);
  auto calls = engine_.calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& [cmd, agents, settings] = calls[0];
  EXPECT_EQ(agents, (std::vector<std::string>{"lin", "win", "new"}));
  const std::string line = "echo \"hi\" | wc";
  EXPECT_EQ(settings.argv, (std::map<std::string, std::vector<std::string>>{
                               {"lin", {"sh", "-c", line}},
                               {"win", {"cmd", "/c", line}},
                               {"new", {"sh", "-c", line}}}));
  // An agent without a status gets its command unbound.
  EXPECT_EQ(settings.sessions,
            (std::map<std::string, std::string>{{"lin", "run-1"}, {"win", "run-2"}}));
  EXPECT_EQ(cmd.Dir, "/tmp");
  EXPECT_EQ(cmd.Env, (std::map<std::string, std::string>{{"A", "1"}, {"B", "x=y"}}));
  EXPECT_EQ(cmd.TimeoutS, 5);
  EXPECT_EQ(settings.wait, std::chrono::milliseconds(5050));
  EXPECT_EQ(settings.prefix, "tova");
  EXPECT_EQ(settings.recorder, nullptr);
  // The engine signs with the console's key.
  ASSERT_TRUE(settings.sign);
  proto::Envelope env;
  env.Payload = proto::WriteCommand(sentTo("lin", cmd, settings));
  auto sig = settings.sign(env.Payload);
  ASSERT_TRUE(sig);
  env.Sig = *sig;
  EXPECT_TRUE(proto::OpenEnvelope(keys_.pub32, proto::WriteEnvelope(env)));

  const auto runs = outlet_.of("run");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].at("agents").as_array().size(), 3u);
  EXPECT_TRUE(runs[0].at("live").as_bool());
  // The line as typed, in the run's head and in each agent's record.
  EXPECT_EQ(runs[0].at("line").as_string(), line);
  EXPECT_EQ(perAgent(), (std::map<std::string, std::vector<std::string>>{
                            {"lin", {"record:running " + line}},
                            {"win", {"record:running " + line}},
                            {"new", {"record:running " + line}}}));

  hub_->message(7,
                R"({"t":"run","unbound":true,"agents":["lin"],"mode":"words","line":"printf 'a b\\n' \"<c>\""})");
  settleUntil("record", 4);
  calls = engine_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].cmd.Argv, (std::vector<std::string>{"printf", "a b\\n", "<c>"}));
  EXPECT_TRUE(calls[1].settings.argv.empty());
  EXPECT_TRUE(calls[1].cmd.Dir.empty());
  EXPECT_TRUE(calls[1].cmd.Env.empty());
  // Without a time limit the agent's own minute.
  EXPECT_EQ(calls[1].settings.wait, std::chrono::milliseconds(60050));
}

TEST_F(HubTest, BadRequestsAreAnsweredToTheirPageAndSendNothing) {
  agent("lin", "linux", "");
  const char* requests[] = {
      "not json",
      "[1,2]",
      R"({"t":"dance"})",
      R"({"t":"run","unbound":true,"agents":[],"mode":"words","line":"ls"})",
      R"({"t":"run","unbound":true,"agents":["no/such"],"mode":"words","line":"ls"})",
      R"({"t":"run","unbound":true,"agents":["lin"],"mode":"words","line":"echo 'open"})",
      R"({"t":"run","unbound":true,"agents":["lin"],"mode":"words","line":"   "})",
      R"({"t":"run","unbound":true,"agents":["lin"],"mode":"magic","line":"ls"})",
      R"({"t":"run","unbound":true,"agents":["lin"],"mode":"words","line":"ls","env":["=x"]})",
      R"({"t":"run","unbound":true,"agents":["lin"],"mode":"words","line":"ls","timeout":-1})",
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
  EXPECT_TRUE(engine_.calls().empty());
}

// The engine's events of each agent become the page's messages in their order: output
// rendered, a gap up to the chunk after it, and the end of each kind.
TEST_F(HubTest, TheEnginesEventsBecomeThePagesMessagesInOrder) {
  engine_.play([](const proto::Command& cmd, const std::vector<std::string>&,
                  const control::FanoutSettings& settings, const control::FanoutEvents& events) {
    events.sent(sentTo("lin", cmd, settings));
    events.sent(sentTo("slow", cmd, settings));
    events.output("lin", chunk("lin", 0, "stdout", "\x1b[31m<script>alert(1)</script>\n"));
    events.output("slow", chunk("slow", 0, "stdout", "half a line"));
    events.output("lin", chunk("lin", 1, "stderr", "warn\n"));
    events.missing("lin", 2);
    // An invalid byte, and the start of a character that never ends.
    events.output("lin", chunk("lin", 4, "stdout", "after the gap\xff\xc3"));
    events.final(answered("lin", 3, 50));
    control::AgentOutcome slow;
    slow.agent = "slow";
    slow.id = "id-slow";
    slow.bytes = 11;
    events.noAnswer(slow);
    control::AgentOutcome bad;
    bad.agent = "bad";
    bad.notSent = "signing: no key";
    events.notSent(bad);
    return std::vector<control::AgentOutcome>{};
  });
  hub_->message(1, R"({"t":"run","unbound":true,"agents":["lin","slow","bad"],"mode":"words","line":"x"})");
  settleUntil("end", 3);
  EXPECT_EQ(perAgent(),
            (std::map<std::string, std::vector<std::string>>{
                {"lin",
                 {"record:running x", "stdout:0:^[[31m<script>alert(1)</script>\n",
                  "stderr:1:warn\n", "gap:2-3", "stdout:4:after the gap\\xff", "stdout:5:\\xc3",
                  "end:3/50", "record:done x"}},
                {"slow",
                 {"record:running x", "stdout:0:half a line", "end:0/11 no answer",
                  "record:noAnswer x"}},
                // Never sent: no command to list, only its panel's end.
                {"bad", {"end:-1/0 not sent: signing: no key"}}}));
}

// What the engine adds to an outcome reaches the page: the connection lost (an outcome not
// known, never "no answer"), an agent over its cap, chunks lost on the way.
TEST_F(HubTest, TheEnginesOwnFindingsReachThePage) {
  for (const char* a : {"gone", "loud", "leaky"}) agent(a, "linux", std::string("run-of-") + a);
  engine_.play([](const proto::Command& cmd, const std::vector<std::string>&,
                  const control::FanoutSettings& settings, const control::FanoutEvents& events) {
    for (const char* a : {"gone", "loud", "leaky"}) events.sent(sentTo(a, cmd, settings));
    control::AgentOutcome gone;
    gone.agent = "gone";
    gone.id = "id-gone";
    gone.connectionLost = true;
    events.noAnswer(gone);
    control::AgentOutcome loud = answered("loud", 0, 1064960);
    loud.overCap = true;
    loud.final->Truncated = true;
    events.final(loud);
    control::AgentOutcome leaky = answered("leaky", 0, 10);
    leaky.final->Chunks = 5;
    leaky.chunksLost = 2;
    events.final(leaky);
    return std::vector<control::AgentOutcome>{};
  });
  hub_->message(1, R"({"t":"run","agents":["gone","loud","leaky"],"mode":"words","line":"x"})");
  settleUntil("end", 3);
  const auto seen = perAgent();
  EXPECT_EQ(seen.at("gone"), (std::vector<std::string>{"record:running x",
                                                        "end:-1/0 connection lost",
                                                        "record:done x"}));
  EXPECT_EQ(seen.at("loud")[1], "end:0/1064960 note: sent more than its 1 MiB cap");
  EXPECT_EQ(seen.at("leaky")[1],
            "end:0/10 note: 2 of 5 output chunks lost between agent and control side");
}

// A run that cannot begin (its results cannot be subscribed to) ends every agent's panel.
TEST_F(HubTest, ARunTheEngineCannotBeginEndsEachPanel) {
  engine_.play([](const proto::Command&, const std::vector<std::string>&,
                  const control::FanoutSettings&,
                  const control::FanoutEvents&) -> ScriptedFanOut::Outcomes {
    return base::Error("the broker refuses the result topics");
  });
  hub_->message(1, R"({"t":"run","unbound":true,"agents":["a","b"],"mode":"words","line":"x"})");
  settleUntil("end", 2);
  const std::vector<std::string> ended = {"end:-1/0 not sent: the broker refuses the result topics"};
  EXPECT_EQ(perAgent(),
            (std::map<std::string, std::vector<std::string>>{{"a", ended}, {"b", ended}}));
}

TEST_F(HubTest, ANewPageGetsAgentsAndRunsAndCanShowAnOutputAgain) {
  agent("lin", "linux", "");
  engine_.play([](const proto::Command& cmd, const std::vector<std::string>&,
                  const control::FanoutSettings& settings, const control::FanoutEvents& events) {
    events.sent(sentTo("lin", cmd, settings));
    events.output("lin", chunk("lin", 0, "stdout", "hi\n"));
    events.final(answered("lin", 0, 3));
    return std::vector<control::AgentOutcome>{};
  });
  hub_->message(1, R"({"t":"run","unbound":true,"agents":["lin"],"mode":"words","line":"echo hi"})");
  settleUntil("end");

  outlet_.messages.clear();
  hub_->opened(5);
  for (const auto& r : outlet_.messages) EXPECT_EQ(r.session, 5u);
  ASSERT_EQ(outlet_.messages.size(), 4u);
  EXPECT_EQ(outlet_.messages[0].m.at("t").as_string(), "hello");
  EXPECT_EQ(outlet_.messages[1].m.at("t").as_string(), "broker");
  EXPECT_EQ(outlet_.messages[1].m.at("state").as_string(), "connected");
  EXPECT_EQ(outlet_.messages[2].m.at("t").as_string(), "agent");
  EXPECT_EQ(outlet_.messages[3].m.at("t").as_string(), "record");
  EXPECT_EQ(outlet_.messages[3].m.at("state").as_string(), "done");
  EXPECT_EQ(outlet_.messages[3].m.at("line").as_string(), "echo hi");

  outlet_.messages.clear();
  hub_->message(5, R"({"t":"show","agent":"lin","id":"id-lin"})");
  ASSERT_EQ(outlet_.messages.size(), 3u);
  EXPECT_EQ(outlet_.messages[0].m.at("run").as_string(), "show-id-lin");
  EXPECT_EQ(outlet_.messages[1].m.at("text").as_string(), "hi\n");
  EXPECT_EQ(outlet_.messages[1].m.at("run").as_string(), "show-id-lin");
  EXPECT_EQ(outlet_.messages[2].m.at("t").as_string(), "end");
}

TEST_F(HubTest, WithAHistoryFileAPageListsAndShowsTheRecordedCommandsAfterARestart) {
  // What a console before this one recorded: a command that ended, one whose end it never saw.
  useHistory();
  proto::Command old;
  old.ID = "c0ffee01";
  old.Agent = "lin";
  old.Argv = {"echo", "<hi>"};
  old.Ts = 1700000000;
  ASSERT_TRUE(history_->sent(old, "f00d"));
  std::vector<proto::Result> results = {chunk("lin", 0, "stdout", "<hi>\n\x1b]0;title\a"),
                                        chunk("lin", 2, "stderr", "late"),
                                        *answered("lin", 4, 0).final};
  for (proto::Result& r : results) {
    r.ID = old.ID;
    ASSERT_TRUE(history_->result("lin", r));
  }
  proto::Command lost = old;
  lost.ID = "c0ffee02";
  ASSERT_TRUE(history_->sent(lost, "f00d"));
  ASSERT_TRUE(history_->flush());

  useHistory();  // a new console on the same file
  agent("lin", "linux", "");
  // The engine records what this console sends; the run goes on past the page's connect.
  engine_.play([](const proto::Command& cmd, const std::vector<std::string>&,
                  const control::FanoutSettings& settings, const control::FanoutEvents& events) {
    const proto::Command c = sentTo("lin", cmd, settings);
    EXPECT_TRUE(settings.recorder->sent(c, settings.keyFingerprint));
    events.sent(c);
    return std::vector<control::AgentOutcome>{};
  });
  hub_->message(1, R"({"t":"run","unbound":true,"agents":["lin"],"mode":"words","line":"sleep 9"})");
  settleUntil("record");
  ASSERT_EQ(engine_.calls().size(), 1u);
  EXPECT_EQ(engine_.calls()[0].settings.recorder, history_.get());
  EXPECT_EQ(engine_.calls()[0].settings.keyFingerprint, "f00d");
  ASSERT_TRUE(history_->flush());

  outlet_.messages.clear();
  hub_->opened(5);
  settleUntil("record", 3);  // read off the console's thread, listed on it
  std::vector<std::string> records;
  for (const auto& r : outlet_.of("record")) {
    records.push_back(std::string(r.at("id").as_string()) + " " +
                      std::string(r.at("line").as_string()) + " " +
                      std::string(r.at("state").as_string()));
  }
  EXPECT_EQ(records, (std::vector<std::string>{"c0ffee01 echo <hi> done",
                                                "c0ffee02 echo <hi> unknown",
                                                "id-lin sleep 9 running"}));
  EXPECT_EQ(outlet_.of("record").at(0).at("exit").as_int64(), 4);

  outlet_.messages.clear();
  hub_->message(5, R"({"t":"show","agent":"lin","id":"c0ffee01"})");
  settleUntil("end");  // read off the console's thread, handed back to it
  std::vector<std::string> seen;
  for (const auto& r : outlet_.messages) {
    EXPECT_EQ(r.session, 5u);
    const std::string t(r.m.at("t").as_string());
    if (t == "run") {
      EXPECT_EQ(r.m.at("run").as_string(), "show-c0ffee01");
    }
    if (t == "out") seen.push_back(std::string(r.m.at("text").as_string()));
    if (t == "gap") seen.push_back("gap " + std::to_string(r.m.at("from").as_int64()));
    if (t == "end") seen.push_back("end " + std::to_string(r.m.at("exit").as_int64()));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"<hi>\n^[]0;title^G", "gap 1", "late", "end 4"}));
}

// A stop, an input and a file piece in the history come to the page as what they are, with
// their text; a command that runs a program is listed as before, without an action.
TEST_F(HubTest, TheHistorysLiveActionsAreListedWithTheirActionAndText) {
  useHistory();
  proto::Command run;
  run.ID = "c0ffee10";
  run.Agent = "lin";
  run.Argv = {"sh", "-c", "cat"};
  run.Ts = 1700000000;
  proto::Command input = run;
  input.ID = "c0ffee11";
  input.Argv.clear();
  input.Input = run.ID;
  input.Stdin = "<b>hi</b>\n";
  proto::Command stop = run;
  stop.ID = "c0ffee12";
  stop.Argv.clear();
  stop.Cancel = run.ID;
  proto::Command put = run;
  put.ID = "c0ffee13";
  put.Argv.clear();
  put.Op = "put";
  put.Path = "/tmp/<x>.txt";
  put.Offset = 4;
  put.Stdin = "abc";
  for (const proto::Command& c : {run, input, stop, put}) ASSERT_TRUE(history_->sent(c, "f00dfeed"));
  ASSERT_TRUE(history_->flush());

  hub_->opened(5);
  settleUntil("record", 4);
  std::vector<std::string> records;
  for (const auto& r : outlet_.of("record")) {
    std::string shown = std::string(r.at("id").as_string()) + " [" +
                        (r.contains("action") ? std::string(r.at("action").as_string()) : "-") +
                        "] " + std::string(r.at("line").as_string());
    if (r.contains("path")) {
      shown += " | " + std::string(r.at("path").as_string()) + " at " +
               std::to_string(r.at("at").as_int64()) + ", " +
               std::to_string(r.at("bytes").as_int64());
    }
    records.push_back(shown);
  }
  EXPECT_EQ(records, (std::vector<std::string>{
                         "c0ffee10 [-] cat",
                         "c0ffee11 [input] input to c0ffee10: \"<b>hi</b>\\n\"",
                         "c0ffee12 [stop] stop c0ffee10 by key f00dfeed",
                         "c0ffee13 [put] put /tmp/<x>.txt, 3 bytes at 4 | /tmp/<x>.txt at 4, 3",
                     }));
}

// A run waits for its agents on a thread of the hub's own: the console's thread goes on serving
// the pages, and stop cancels the run and joins its thread.
TEST_F(HubTest, PagesAreServedWhileARunWaitsAndStopCancelsIt) {
  agent("lin", "linux", "");
  std::atomic<bool> sawCancel{false};
  engine_.play([&](const proto::Command& cmd, const std::vector<std::string>&,
                   const control::FanoutSettings& settings, const control::FanoutEvents& events) {
    events.sent(sentTo("lin", cmd, settings));
    while (!settings.cancel->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    sawCancel = true;
    return std::vector<control::AgentOutcome>{};
  });
  auto asked = std::async(std::launch::async, [&] {
    hub_->message(4, R"({"t":"run","unbound":true,"agents":["lin"],"mode":"words","line":"sleep 60"})");
    hub_->opened(9);
    hub_->message(9, "not json");
  });
  ASSERT_EQ(asked.wait_for(std::chrono::seconds(2)), std::future_status::ready)
      << "the console's thread waited for the run";
  EXPECT_EQ(outlet_.of("hello").size(), 1u);
  EXPECT_EQ(outlet_.of("error").size(), 1u);
  settleUntil("record");
  EXPECT_EQ(outlet_.of("record").at(0).at("state").as_string(), "running");

  hub_->stop();
  EXPECT_TRUE(sawCancel);
  outlet_.messages.clear();
  hub_->message(4, R"({"t":"run","unbound":true,"agents":["lin"],"mode":"words","line":"true"})");
  ASSERT_EQ(outlet_.messages.size(), 1u);
  EXPECT_EQ(outlet_.messages[0].m.at("text").as_string(), "the console is shutting down");
  EXPECT_EQ(engine_.calls().size(), 1u);
}

TEST_F(HubTest, RunsBeyondTheBoundAreRefusedToTheirPageUntilOneEnds) {
  HubOptions o;
  o.maxRunsInFlight = 3;
  makeHub(o);
  agent("lin", "linux", "run-1");
  // Shared with the runs, which the hub joins only after this body has returned; and a failed
  // assertion below must not leave them waiting for ever.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto returned = std::make_shared<std::atomic<int>>(0);
  struct Release {
    std::shared_ptr<std::atomic<bool>> flag;
    ~Release() { *flag = true; }
  } releaseOnExit{release};
  engine_.play([release, returned](const proto::Command&, const std::vector<std::string>&,
                                   const control::FanoutSettings&, const control::FanoutEvents&) {
    while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ++*returned;
    return std::vector<control::AgentOutcome>{};
  });
  const char* run = R"({"t":"run","agents":["lin"],"mode":"words","line":"sleep 60"})";
  for (int i = 0; i < 5; ++i) hub_->message(4, run);
  EXPECT_EQ(outlet_.of("run").size(), 3u);
  const auto refused = outlet_.of("error");
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0].at("text").as_string(),
            "3 runs are under way, the most at once: this one was not started; wait until one "
            "ends");
  for (const auto& r : outlet_.messages) {
    if (r.m.at("t").as_string() == "error") {
      EXPECT_EQ(r.session, 4u);
    }
  }
  // Once they have ended, runs start again.
  *release = true;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (engine_.finished() < 3 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Their last events are posted as they return.
  while (hub_->runsInFlight() > 0 && std::chrono::steady_clock::now() < until) {
    ioc_.restart();
    ioc_.run_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(engine_.calls().size(), 3u);
  for (int i = 0; i < 3; ++i) hub_->message(4, run);
  EXPECT_EQ(outlet_.of("run").size(), 6u);
  EXPECT_EQ(outlet_.of("error").size(), 2u);
}

// Codes as the command line makes them, kept in memory; revoke forgets.
class FakeCodes : public Codes {
 public:
  base::Result<Made> make(std::int64_t ttl, const std::string& note) override {
    Made m{"ABCD0123WXYZ", "s-abcd", 1000 + ttl, true};
    open_.push_back({m.account, 1000, m.expires});
    open_.back().note = note;
    return m;
  }
  // As the code book does it: the first run linked, another one recorded as the second.
  base::Result<Seen> seen(const control::AgentStatus& s) override {
    seen_.push_back(s.agent);
    Seen out;
    for (control::CodeAccount& c : open_) {
      if (c.account != s.agent) continue;
      const control::CodeStep step = control::codeStep(c, s.status);
      if (step == control::CodeStep::kFirstUse) c.first = control::useOf(s.status);
      if (step == control::CodeStep::kSecondUse) {
        c.second = control::useOf(s.status);
        out.warning = control::secondAgentWarning(c);
      }
      out.changed = step != control::CodeStep::kNone;
    }
    return out;
  }
  std::vector<std::string> seen_;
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
  makeHub(o);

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

// A code's note goes into the list as typed (the page sets it as text); its account's statuses
// link it to the agent that used it, and a second agent on it is a warning on the list and on
// the operator's terminal. Other agents' statuses are not the codes' business.
TEST_F(HubTest, ACodesUseIsListedAndASecondAgentWarnedOf) {
  FakeCodes codes;
  std::vector<std::string> warned;
  HubOptions o;
  o.codes = &codes;
  o.warn = [&](const std::string& line) { warned.push_back(line); };
  makeHub(o);
  hub_->message(4, R"({"t":"code","ttl":"1h","note":"Frau <b>M</b>"})");
  settleUntil("codes");
  agent("buero-1", "linux", "run-0");
  agent("s-abcd", "windows", "run-1");
  settleUntil("codes", 2);
  agent("s-abcd", "windows", "run-1");  // a reconnect: nothing new
  control::AgentStatus second;
  second.agent = "s-abcd";
  second.status = {.Agent = "s-abcd", .State = "online", .Host = "PC-\x1b[2J", .Ts = 1700000001,
                   .Session = "run-2"};
  hub_->status(second);
  settleUntil("codes", 3);
  EXPECT_EQ(codes.seen_, (std::vector<std::string>{"s-abcd", "s-abcd", "s-abcd"}));
  const auto lists = outlet_.of("codes");
  ASSERT_EQ(lists.size(), 3u);
  const auto& linked = lists[1].at("list").as_array().at(0).as_object();
  EXPECT_EQ(linked.at("note").as_string(), "Frau <b>M</b>");
  EXPECT_EQ(linked.at("host").as_string(), "host-of-s-abcd");
  EXPECT_EQ(linked.at("warning").as_string(), "");
  const auto& twice = lists[2].at("list").as_array().at(0).as_object();
  const std::string warning(twice.at("warning").as_string());
  EXPECT_NE(warning.find("used by two agents: host-of-s-abcd (first) and "), std::string::npos)
      << warning;
  EXPECT_EQ(warning.find('\x1b'), std::string::npos) << warning;
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0], "warning: " + warning);
}

// Codes whose broker takes its time: make and revoke wait until the test lets them go.
class SlowCodes : public FakeCodes {
 public:
  base::Result<Made> make(std::int64_t ttl, const std::string&) override {
    waitForGo();
    return FakeCodes::make(ttl, {});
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
    makeHub(o);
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

namespace console {
namespace {

// A snippet run from the page: each agent its OS's variant, the values as data (quoted for
// the shell, kept as one argument in words), or the run refused before anything is sent.
TEST_F(HubTest, ASnippetRunExpandsEachAgentsVariantWithItsValuesAsData) {
  const std::string hostile = "it's \"q\" & 50% ; $(id) `id`";
  struct Case {
    const char* what;
    std::vector<std::string> values;
    std::map<std::string, std::vector<std::string>> argv;  // empty: refused
    const char* error;                                     // part of the error, when refused
  } cases[] = {
      {"plain values",
       {"v=a b"},
       {{"lin", {"sh", "-c", "printf %s 'a b'"}}, {"win", {"cmd", "/c", "echo \"a b\""}}},
       ""},
      {"a value cmd would act on, for a Windows agent",
       {"v=" + hostile},
       {},
       "%"},
      {"a parameter the snippet does not have", {"v=1", "w=2"}, {}, "w"},
      {"a parameter without a value", {}, {}, "v"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HubOptions o;
    o.snippets = [] {
      control::Snippet s;
      s.name = "say";
      s.variants = {{"windows", control::SnippetMode::kShell, {}, "echo {v}"},
                    {"other", control::SnippetMode::kShell, {}, "printf %s {v}"}};
      return base::Result<std::vector<control::Snippet>>(std::vector<control::Snippet>{s});
    };
    makeHub(o);
    outlet_.messages.clear();
    const std::size_t before = engine_.calls().size();
    agent("lin", "linux", "run-1");
    agent("win", "windows", "run-2");
    engine_.play([](const proto::Command& cmd, const std::vector<std::string>& agents,
                    const control::FanoutSettings& settings, const control::FanoutEvents& events) {
      for (const std::string& a : agents) events.sent(sentTo(a, cmd, settings));
      return std::vector<control::AgentOutcome>{};
    });
    std::string values = "[";
    for (const std::string& v : c.values) {
      if (values.size() > 1) values += ',';
      proto::AppendJSONString(values, v);
    }
    values += "]";
    hub_->message(1, R"({"t":"run","agents":["lin","win"],"mode":"snippet","line":"say","values":)" +
                         values + "}");
    if (c.argv.empty()) {
      settleUntil("error");
      ASSERT_EQ(outlet_.of("error").size(), 1u);
        const std::string text(outlet_.of("error")[0].at("text").as_string());
      EXPECT_NE(text.find(c.error), std::string::npos) << text;
      EXPECT_EQ(engine_.calls().size(), before);
      EXPECT_TRUE(outlet_.of("run").empty());
      continue;
    }
    settleUntil("record", 2);
    ASSERT_EQ(engine_.calls().size(), before + 1);
    EXPECT_EQ(engine_.calls().back().settings.argv, c.argv);
    EXPECT_EQ(std::string(outlet_.of("run")[0].at("line").as_string()), "snippet say \"v=a b\"");
  }
  // The same hostile value for a Linux agent alone goes in single quotes.
  const std::size_t before = engine_.calls().size();
  outlet_.messages.clear();
  std::string req = R"({"t":"run","agents":["lin"],"mode":"snippet","line":"say","values":[)";
  proto::AppendJSONString(req, "v=" + hostile);
  hub_->message(1, req + "]}");
  settleUntil("record");
  ASSERT_EQ(engine_.calls().size(), before + 1);
  EXPECT_EQ(engine_.calls().back().settings.argv.at("lin"),
            (std::vector<std::string>{"sh", "-c", "printf %s 'it'\\''s \"q\" & 50% ; $(id) `id`'"}));
}

// Without the parts they need, the live requests say so to the page that asked.
TEST_F(HubTest, LiveRequestsWithoutWhatTheyNeedAreRefused) {
  struct Case {
    const char* request;
    const char* error;
  } cases[] = {
      {R"({"t":"stop","agent":"lin","id":"abc"})", "not available"},
      {R"({"t":"shell","agent":"lin"})", "not available"},
      {R"({"t":"get","agent":"lin","path":"/etc/hosts"})", "not available"},
      {R"({"t":"snippets"})", "no history file"},
      {R"({"t":"export","agent":"lin","format":"md"})", "no history file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    outlet_.messages.clear();
    hub_->message(4, c.request);
    settleUntil("error");
    ASSERT_EQ(outlet_.of("error").size(), 1u);
    const std::string text(outlet_.of("error")[0].at("text").as_string());
    EXPECT_NE(text.find(c.error), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace console
