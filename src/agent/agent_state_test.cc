#include "agent/agent_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/console_recorder.h"

namespace tova {
namespace {

using namespace std::chrono_literals;

using Recorder = base::ConsoleRecorder;

constexpr const char* kWarning = "WARNUNG: nicht alle Befehle haben sich rechtzeitig beendet";

std::shared_ptr<agent> makeAgent(UnixClock clock = unixNow) {
  config cfg;
  cfg.agentID = "buero-1";
  return agent::newAgent(cfg, std::string(32, 'k'), "anna", std::move(clock));
}

TEST(Agent, NewAgentCopiesItsInputs) {
  auto a = makeAgent();
  EXPECT_EQ(a->cfg.agentID, "buero-1");
  EXPECT_EQ(a->pub, std::string(32, 'k'));
  EXPECT_EQ(a->whoami, "anna");
  EXPECT_FALSE(a->session.done());
}

TEST(Agent, ShutdownWithoutCommandsReturnsAtOnce) {
  Recorder rec;
  auto a = makeAgent();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(a->shutdown(5s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(a->session.done());
  EXPECT_EQ(rec.text().find(kWarning), std::string::npos);
  EXPECT_FALSE(a->begin());
}

TEST(Agent, ShutdownEndsRunningCommandAndCountsIt) {
  Recorder rec;
  auto a = makeAgent();
  ASSERT_TRUE(a->begin());
  // A command whose limit derives from the session, ending as soon as its context ends.
  const base::Context cmd = a->session.withTimeout(60s);
  std::thread task([&] {
    cmd.wait();
    a->end();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(a->shutdown(5s), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  task.join();
  EXPECT_EQ(cmd.state(), base::Context::State::kCancelled);
  EXPECT_EQ(rec.text().find(kWarning), std::string::npos);
}

TEST(Agent, ShutdownGivesUpAfterGraceAndWarns) {
  Recorder rec;
  auto a = makeAgent();
  ASSERT_TRUE(a->begin());  // admitted, e.g. still being checked, and never finishing in time
  ASSERT_TRUE(a->begin());
  a->end();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(a->shutdown(200ms), 1);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 2s);
  EXPECT_NE(rec.text().find(kWarning), std::string::npos);
  EXPECT_FALSE(a->begin());
  a->end();  // the late command still releases its admission
}

TEST(Agent, AdmissionRacesWithShutdown) {
  auto a = makeAgent();
  std::atomic<bool> admittedAfterClose{false};
  std::atomic<bool> closed{false};
  std::vector<std::thread> tasks;
  for (int i = 0; i < 4; ++i) {
    tasks.emplace_back([&] {
      for (;;) {
        const bool wasClosed = closed.load();
        if (!a->begin()) return;
        if (wasClosed) admittedAfterClose = true;
        a->end();
      }
    });
  }
  std::this_thread::sleep_for(20ms);
  a->shutdown(5s);
  closed = true;
  for (auto& t : tasks) t.join();
  EXPECT_FALSE(admittedAfterClose);
}

TEST(Agent, AlreadySeenWithTtl) {
  std::int64_t now = 1000;
  auto a = makeAgent([&] { return now; });
  EXPECT_FALSE(a->alreadySeen("c1", 180));  // recorded until 1180
  EXPECT_TRUE(a->alreadySeen("c1", 180));
  EXPECT_FALSE(a->alreadySeen("c2", 180));  // other keys are independent
  EXPECT_FALSE(a->alreadySeen("", 180));    // an empty identifier is an identifier too
  EXPECT_TRUE(a->alreadySeen("", 180));

  now = 1100;
  EXPECT_TRUE(a->alreadySeen("c1", 180));  // not extended to 1280 by this call
  now = 1180;
  EXPECT_TRUE(a->alreadySeen("c1", 180));  // expiry equal to now still counts
  now = 1181;
  EXPECT_FALSE(a->alreadySeen("c1", 180));  // expired, recorded anew until 1361
  now = 1361;
  EXPECT_TRUE(a->alreadySeen("c1", 180));
}

// Each identifier expires at its own time, whatever the order of recording: the clock may step
// back, and ttl differs from call to call.
TEST(Agent, AlreadySeenExpiresEachInItsTime) {
  std::int64_t now = 1000;
  auto a = makeAgent([&] { return now; });
  EXPECT_FALSE(a->alreadySeen("late", 300));  // until 1300
  now = 900;
  EXPECT_FALSE(a->alreadySeen("early", 100));  // until 1000
  EXPECT_FALSE(a->alreadySeen("mid", 250));    // until 1150
  now = 1100;
  EXPECT_FALSE(a->alreadySeen("early", 100)) << "expired although recorded after late";
  EXPECT_TRUE(a->alreadySeen("mid", 1));
  EXPECT_TRUE(a->alreadySeen("late", 1));
  now = 1200;
  EXPECT_FALSE(a->alreadySeen("mid", 1));
  EXPECT_TRUE(a->alreadySeen("early", 1));  // recorded anew at 1100 until 1200
  EXPECT_TRUE(a->alreadySeen("late", 1));
  now = 1301;
  EXPECT_FALSE(a->alreadySeen("late", 1));
  EXPECT_FALSE(a->alreadySeen("early", 1));
}

TEST(Agent, AlreadySeenHugeTtlDoesNotWrap) {
  std::int64_t now = 1000;
  auto a = makeAgent([&] { return now; });
  EXPECT_FALSE(a->alreadySeen("k", std::numeric_limits<std::int64_t>::max()));
  now = 2000;
  EXPECT_TRUE(a->alreadySeen("k", 1));
}

// A stop or an input that comes while the command it names is being started (its line already
// shown) finds it once it runs, by ID or tag; one for a command that is not starting does not wait.
TEST(Agent, FindLiveWaitsForACommandThatIsStarting) {
  struct Live : liveCommand {
    std::string t = "c0ff";
    const std::string& tag() const override { return t; }
    void stop() override {}
    void input(std::int64_t, std::int64_t, std::string, bool,
               std::function<void(std::string)>) override {}
  };
  auto a = makeAgent();
  auto live = std::make_shared<Live>();
  for (const std::string name : {"c0ffee01", "c0ff"}) {
    SCOPED_TRACE(name);
    a->starting("c0ffee01");
    std::thread starter([&] {
      std::this_thread::sleep_for(50ms);
      a->enlist("c0ffee01", live);
      a->started("c0ffee01");
    });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(a->findLive(name, 5s), live);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
    starter.join();
    a->delist("c0ffee01");
  }
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(a->findLive("0123456789abcdef", 5s), nullptr);
  a->starting("beef0001");
  a->started("beef0001");  // a start that failed
  EXPECT_EQ(a->findLive("beef0001", 5s), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

TEST(RunSession, OneRandomValuePerProcess) {
  const std::string& s = runSession();
  ASSERT_EQ(s.size(), 32u);
  EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos) << s;
  EXPECT_EQ(runSession(), s);  // the same for every later caller of this process
  EXPECT_NE(s, std::string(32, '0'));
}

// Refusals at given times (ms on a fake clock), and what the limiter answered to each.
struct LimiterStep {
  int atMs;
  std::int64_t heldBack;  // summary asked for before this refusal
  bool show;
};

TEST(RefusalLimiter, ABurstIsShownAndAFloodGetsOneLineAndOneSummaryEveryTenSeconds) {
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  const auto start = now;
  refusalLimiter lim(3, [&] { return now; });
  const LimiterStep steps[] = {
      // A burst of three within a second is shown; a gap opens the next second, three again.
      {0, 0, true},
      {100, 0, true},
      {200, 0, true},
      {1200, 0, true},
      {1201, 0, true},
      {1202, 0, true},
      // One more within that second: a flood. Everything is counted for 10 s ...
      {1300, 0, false},
      {2300, 0, false},
      {5000, 0, false},
      {11299, 0, false},
      // ... then one summary and one line, and again 10 s of counting.
      {11300, 4, true},
      {11400, 0, false},
      {15000, 0, false},
      {21299, 0, false},
      {21300, 3, true},
      // 10 s without a refusal end the flood: the count comes first, then a fresh burst.
      {25000, 0, false},
      {35000, 1, true},
      {35001, 0, true},
      {35002, 0, true},
      {35003, 0, false},
  };
  for (const LimiterStep& st : steps) {
    now = start + std::chrono::milliseconds(st.atMs);
    const refusalLimiter::Verdict v = lim.refusal();
    EXPECT_EQ(v.heldBack, st.heldBack) << st.atMs;
    EXPECT_EQ(v.show, st.show) << st.atMs;
  }
  EXPECT_EQ(lim.takeHeldBack(), 1);
}

// A sustained flood at 450 refusals a second for a minute: the burst, then one line and one
// summary every 10 s, so a window of 25 lines keeps what was shown before it.
TEST(RefusalLimiter, ASustainedFloodWritesAFewLinesAMinute) {
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  refusalLimiter lim(refusalLimiter::kPerSecond, [&] { return now; });
  std::int64_t lines = 0;
  std::int64_t counted = 0;
  constexpr std::int64_t kTotal = 450 * 60;
  for (std::int64_t i = 0; i < kTotal; ++i) {
    now += std::chrono::microseconds(1000000 / 450);
    const refusalLimiter::Verdict v = lim.refusal();
    lines += (v.show ? 1 : 0) + (v.heldBack > 0 ? 1 : 0);
    counted += v.heldBack + (v.show ? 1 : 0);
  }
  counted += lim.takeHeldBack();
  EXPECT_EQ(counted, kTotal);  // nothing lost: shown or in a summary
  // The flood begins with the 21st refusal, 47 ms in: windows end at 10.047 s ... 50.047 s.
  EXPECT_EQ(lines, refusalLimiter::kPerSecond + 2 * 5);
}

TEST(RefusalLimiter, HeldBackCountIsTakenOnceAndTheFloodGoesOn) {
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  refusalLimiter lim(1, [&] { return now; });
  EXPECT_TRUE(lim.refusal().show);
  EXPECT_FALSE(lim.refusal().show);
  EXPECT_FALSE(lim.refusal().show);
  EXPECT_EQ(lim.takeHeldBack(), 2);  // before an accepted command's lines
  EXPECT_EQ(lim.takeHeldBack(), 0);
  // Still the same flood window: the next refusals are held back, not shown.
  now += 1s;
  const refusalLimiter::Verdict v = lim.refusal();
  EXPECT_FALSE(v.show);
  EXPECT_EQ(v.heldBack, 0);
  now += 9s;
  const refusalLimiter::Verdict w = lim.refusal();
  EXPECT_TRUE(w.show);
  EXPECT_EQ(w.heldBack, 1);
}

TEST(Agent, ShutdownReportsRefusalsHeldBack) {
  Recorder rec;
  auto a = makeAgent();
  const std::int64_t n = refusalLimiter::kPerSecond + 7;
  for (std::int64_t i = 0; i < n; ++i) a->logRefusal("ABGELEHNT (Test): %d", i);
  a->shutdown(1s);
  const auto lines = rec.lines();
  // The flood takes far less than a second, so the limit is reached within it.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(refusalLimiter::kPerSecond + 1)) << rec.text();
  EXPECT_EQ(lines.front(), "ABGELEHNT (Test): 0");
  EXPECT_EQ(lines[refusalLimiter::kPerSecond - 1], "ABGELEHNT (Test): 19");
  EXPECT_EQ(lines.back(), "… 7 weitere Nachrichten abgelehnt");
}

}  // namespace
}  // namespace tova
