#include "agent/outbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "proto/proto.h"

namespace tova {
namespace {

using namespace std::chrono_literals;

// A publish token that the test completes.
class FakeToken final : public mqtt::Token {
 public:
  void complete(base::Status st) {
    std::lock_guard lock(mu_);
    outcome_ = std::move(st);
  }
  void wait() override {}
  bool waitFor(std::chrono::milliseconds) override { return done(); }
  bool done() const override {
    std::lock_guard lock(mu_);
    return outcome_.has_value();
  }
  base::Status result() const override {
    std::lock_guard lock(mu_);
    return outcome_.value_or(base::Status(base::Error("operation not completed")));
  }
  std::optional<std::uint8_t> subackCode() const override { return std::nullopt; }

 private:
  mutable std::mutex mu_;
  std::optional<base::Status> outcome_;
};

// A broker connection as the outbox sees it: while up, every publish is recorded and waits for
// ack() or drop(); while down, a publish fails at once and is not recorded.
class FakeLink final : public ResultLink {
 public:
  std::shared_ptr<mqtt::Token> publish(const std::string& topic,
                                       const std::string& payload) override {
    EXPECT_EQ(++inside_, 1) << "two threads publish at once";
    auto t = std::make_shared<FakeToken>();
    {
      std::unique_lock lock(mu_);
      if (hold_) {
        ++held_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return !hold_; });
      }
      if (!up_) {
        t->complete(base::Status(base::Error("not connected")));
      } else {
        EXPECT_EQ(topic, "tova/pc/res");
        sent_.push_back(payload);
        pending_.push_back(t);
      }
    }
    --inside_;
    return t;
  }

  // The payloads published so far, in order.
  std::vector<std::string> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // Acknowledges every publish still open.
  void ack() { finish(base::Status()); }
  // The connection breaks: open publishes fail, new ones fail at once.
  void drop() {
    {
      std::lock_guard lock(mu_);
      up_ = false;
    }
    finish(base::Status(base::Error("connection lost")));
  }
  void up() {
    std::lock_guard lock(mu_);
    up_ = true;
  }
  // While held, publish waits inside until release(); waitHeld() waits for the first to do so.
  void hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void waitHeld() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return held_ > 0; });
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      hold_ = false;
    }
    cv_.notify_all();
  }

 private:
  void finish(const base::Status& st) {
    std::vector<std::shared_ptr<FakeToken>> open;
    {
      std::lock_guard lock(mu_);
      open.swap(pending_);
    }
    for (const auto& t : open) t->complete(st);
  }

  std::atomic<int> inside_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool up_ = true;
  bool hold_ = false;
  int held_ = 0;
  std::vector<std::string> sent_;
  std::vector<std::shared_ptr<FakeToken>> pending_;
};

std::string chunk(const std::string& id, std::int64_t seq, std::size_t bytes = 3) {
  proto::Result r;
  r.ID = id;
  r.Agent = "pc";
  r.Seq = seq;
  r.Stream = "stdout";
  r.Data = std::string(bytes, 'x');
  return proto::WriteResult(r);
}

std::string final(const std::string& id) {
  proto::Result r;
  r.ID = id;
  r.Agent = "pc";
  r.Done = true;
  r.Exit = 0;
  return proto::WriteResult(r);
}

// "id/seq" for chunks and "id/done" for final results, in the order published.
std::vector<std::string> labels(const std::vector<std::string>& payloads) {
  std::vector<std::string> out;
  for (const std::string& p : payloads) {
    base::Result<proto::Result> r = proto::ReadResult(p);
    EXPECT_TRUE(r.ok()) << p;
    if (!r) continue;
    out.push_back(r->ID + "/" + (r->Done ? std::string("done") : std::to_string(r->Seq)));
  }
  return out;
}

const std::string kTopic = "tova/pc/res";

TEST(OutboxTest, SendsInOrderAndForgetsWhatWasAcknowledged) {
  FakeLink link;
  outbox out;
  out.add(link, kTopic, chunk("a", 0));
  out.add(link, kTopic, chunk("a", 1));
  EXPECT_EQ(labels(link.sent()), (std::vector<std::string>{"a/0", "a/1"}));
  EXPECT_EQ(out.size(), 2u) << "kept until acknowledged";
  link.ack();
  out.add(link, kTopic, final("a"));
  EXPECT_EQ(out.size(), 1u) << "acknowledged messages are dropped on the next add";
  EXPECT_EQ(labels(link.sent()), (std::vector<std::string>{"a/0", "a/1", "a/done"}));
}

// What was in flight when the connection broke and what came while it was down goes out after
// the reconnect, in the order of adding; what the broker had acknowledged does not.
TEST(OutboxTest, ResendsUnacknowledgedInOrderAfterReconnect) {
  struct Case {
    const char* name;
    bool toldOffline;  // the lost handler ran before the next result, or only a publish failed
  };
  for (const Case c : {Case{"lost handler first", true}, Case{"publish fails first", false}}) {
    SCOPED_TRACE(c.name);
    FakeLink link;
    outbox out;
    out.add(link, kTopic, chunk("a", 0));
    link.ack();
    out.add(link, kTopic, chunk("a", 1));
    out.add(link, kTopic, chunk("b", 0));
    link.drop();  // a/1 and b/0 were in flight
    if (c.toldOffline) out.offline();
    out.add(link, kTopic, chunk("a", 2));
    out.add(link, kTopic, final("a"));
    out.add(link, kTopic, final("b"));
    EXPECT_EQ(labels(link.sent()), (std::vector<std::string>{"a/0", "a/1", "b/0"}));

    link.up();
    out.online(link);
    out.add(link, kTopic, chunk("c", 0));
    EXPECT_EQ(labels(link.sent()), (std::vector<std::string>{"a/0", "a/1", "b/0", "a/1", "b/0",
                                                             "a/2", "a/done", "b/done", "c/0"}));
    link.ack();
    out.online(link);  // a later reconnect sends nothing acknowledged again
    EXPECT_EQ(link.sent().size(), 9u);
    EXPECT_EQ(out.size(), 0u);
  }
}

// Past the budget the oldest chunks go, across commands; final results always stay.
TEST(OutboxTest, ChunkBudgetDropsOldestChunksNeverFinals) {
  const std::size_t one = chunk("a", 0, 100).size();
  FakeLink link;
  outbox out(3 * one);
  link.drop();
  out.offline();
  out.add(link, kTopic, chunk("a", 0, 100));
  out.add(link, kTopic, chunk("b", 0, 100));
  out.add(link, kTopic, final("b"));
  out.add(link, kTopic, chunk("a", 1, 100));
  out.add(link, kTopic, chunk("a", 2, 100));
  out.add(link, kTopic, chunk("a", 3, 100));
  out.add(link, kTopic, final("a"));
  EXPECT_LE(out.chunkBytes(), 3 * one);
  link.up();
  out.online(link);
  EXPECT_EQ(labels(link.sent()),
            (std::vector<std::string>{"b/done", "a/1", "a/2", "a/3", "a/done"}));
  // Acknowledged chunks do not count against the budget.
  link.ack();
  for (std::int64_t seq = 4; seq < 10; ++seq) out.add(link, kTopic, chunk("a", seq, 100));
  EXPECT_EQ(link.sent().size(), 11u) << "all sent while connected";
  link.drop();
  out.online(link);  // nothing can be sent: the link is down
  link.up();
  out.online(link);
  EXPECT_EQ(labels(link.sent()).back(), "a/9");
  EXPECT_EQ(labels(link.sent())[11], "a/7") << "the three newest of the six unacknowledged";
}

// One thread sends while the others only append: an add never waits for another thread's
// publish, nobody publishes twice at once, and the order of adding is the order of sending.
TEST(OutboxTest, OneDrainerOthersAppend) {
  FakeLink link;
  outbox out;
  link.hold();
  std::thread first([&] { out.add(link, kTopic, chunk("a", 0)); });
  link.waitHeld();
  // The first thread is inside publish: these adds return at once.
  out.add(link, kTopic, chunk("a", 1));
  out.add(link, kTopic, final("a"));
  EXPECT_TRUE(link.sent().empty());
  link.release();
  first.join();
  EXPECT_EQ(labels(link.sent()), (std::vector<std::string>{"a/0", "a/1", "a/done"}));

  // Many threads at once; each thread's own results keep their order.
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) out.add(link, kTopic, chunk("t" + std::to_string(t), i));
    });
  }
  for (auto& th : threads) th.join();
  const std::vector<std::string> all = labels(link.sent());
  ASSERT_EQ(all.size(), 3u + kThreads * kEach);
  std::vector<int> next(kThreads, 0);
  for (std::size_t i = 3; i < all.size(); ++i) {
    const auto t = static_cast<std::size_t>(all[i][1] - '0');
    ASSERT_LT(t, next.size()) << all[i];
    EXPECT_EQ(all[i], "t" + std::to_string(t) + "/" + std::to_string(next[t]));
    ++next[t];
  }
}

// A reconnect while a thread is sending: afterwards every unacknowledged message has gone out on
// the new connection, in the order of adding.
TEST(OutboxTest, ReconnectWhileSending) {
  FakeLink link;
  outbox out;
  out.add(link, kTopic, chunk("a", 0));
  link.hold();
  std::thread sender([&] { out.add(link, kTopic, chunk("a", 1)); });
  link.waitHeld();
  // a/0 is lost with the old connection; a/1 is being handed over when the new one stands.
  link.drop();
  link.up();
  out.online(link);  // the sender drains; this returns at once
  out.add(link, kTopic, final("a"));
  link.release();
  sender.join();
  const std::vector<std::string> all = labels(link.sent());
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(all.end() - 3, all.end()),
            (std::vector<std::string>{"a/0", "a/1", "a/done"}));
}

// The outbox only looks at tokens, as it looks at one for every message added: a wait, even of
// zero, would cost a wake-up where the client's token is still open.
TEST(OutboxTest, NeverWaitsOnAToken) {
  struct Token final : mqtt::Token {
    std::atomic<int>& waits;
    std::optional<base::Status> outcome;
    explicit Token(std::atomic<int>& w) : waits(w) {}
    void wait() override { ++waits; }
    bool waitFor(std::chrono::milliseconds) override {
      ++waits;
      return outcome.has_value();
    }
    bool done() const override { return outcome.has_value(); }
    base::Status result() const override {
      return outcome.value_or(base::Status(base::Error("operation not completed")));
    }
    std::optional<std::uint8_t> subackCode() const override { return std::nullopt; }
  };
  struct Link final : ResultLink {
    std::atomic<int> waits{0};
    bool up = true;
    std::vector<std::shared_ptr<Token>> open;
    std::vector<std::string> sent;
    std::shared_ptr<mqtt::Token> publish(const std::string&, const std::string& payload) override {
      auto t = std::make_shared<Token>(waits);
      if (!up) {
        t->outcome = base::Status(base::Error("not connected"));
      } else {
        sent.push_back(payload);
        open.push_back(t);
      }
      return t;
    }
    void finish(const base::Status& st) {
      for (const auto& t : open) t->outcome = st;
      open.clear();
    }
  };
  Link link;
  outbox out;
  out.add(link, kTopic, chunk("a", 0));
  out.add(link, kTopic, chunk("a", 1));  // a/0 still open at the front
  link.finish(base::Status());
  out.add(link, kTopic, chunk("a", 2));
  link.up = false;
  link.finish(base::Status(base::Error("connection lost")));
  out.add(link, kTopic, chunk("a", 3));  // refused at once: the outbox holds the rest back
  out.add(link, kTopic, final("a"));
  link.up = true;
  out.online(link);
  EXPECT_EQ(link.waits, 0);
  EXPECT_EQ(labels(link.sent),
            (std::vector<std::string>{"a/0", "a/1", "a/2", "a/2", "a/3", "a/done"}));
}

}  // namespace
}  // namespace tova
