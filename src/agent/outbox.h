// The result outbox of one session: every result message stays here until the broker has
// acknowledged it, so that results of commands that end while the connection is down, or whose
// messages were in flight when it broke, reach the control side after the reconnect.
//
// Results go out in the order in which they were added, by whichever thread finds the outbox not
// draining; the others only append. No lock is held while a message is handed to the broker.
// After a reconnect every unacknowledged message is sent again, in order, before anything newer,
// so the control side may see a result twice (it drops repeated (id, seq) pairs).
//
// Final and error results are always kept (one small message per command). Chunk results are
// kept within a budget for all commands together; past it the oldest chunks are dropped, which
// the control side sees as a gap in the chunk numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "mqtt/client.h"

namespace tova {

// What the outbox needs of the broker connection: hand over one result message with QoS 1, not
// retained. The token completes without error on the broker's acknowledgement; while there is
// no connection it fails at once.
class ResultLink {
 public:
  virtual ~ResultLink() = default;
  virtual std::shared_ptr<mqtt::Token> publish(const std::string& topic,
                                               const std::string& payload) = 0;
};

// The broker client as a ResultLink.
class ClientLink final : public ResultLink {
 public:
  explicit ClientLink(mqtt::Client& client) : client_(client) {}
  std::shared_ptr<mqtt::Token> publish(const std::string& topic,
                                       const std::string& payload) override {
    return client_.publish(topic, 1, false, payload);
  }

 private:
  mqtt::Client& client_;
};

class outbox {
 public:
  // Payload bytes of unacknowledged chunk results kept for all commands together.
  static constexpr std::size_t kChunkBudget = 8u << 20;

  explicit outbox(std::size_t chunkBudget = kChunkBudget) : budget_(chunkBudget) {}
  outbox(const outbox&) = delete;
  outbox& operator=(const outbox&) = delete;

  // Keeps one result message (the JSON of a proto::Result) and, while the connection stands,
  // sends it after everything added before. Never waits for the broker.
  void add(ResultLink& link, std::string topic, std::string payload);
  // The same for a sender that knows whether the result is an output chunk (not "done").
  void add(ResultLink& link, std::string topic, std::string payload, bool chunk);

  // The connection is gone: what is added from now on waits for the next connection.
  void offline();

  // A new connection stands: sends every unacknowledged message again, in order, then what is
  // added later.
  void online(ResultLink& link);

  // Messages held (acknowledged ones not yet pruned included), and the payload bytes of the
  // chunk results among them.
  std::size_t size() const;
  std::size_t chunkBytes() const;

 private:
  struct Entry {
    std::string topic;
    std::string payload;
    bool chunk = false;
    std::shared_ptr<mqtt::Token> token;  // of the last send; null while never sent
  };
  using EntryPtr = std::shared_ptr<Entry>;

  // Sends entries from next_ on unless another thread does or the connection is down.
  void drain(std::unique_lock<std::mutex>& lock, ResultLink& link);
  // Under mu_: removes entry i and keeps next_ pointing at the same successor.
  void erase(std::size_t i);
  // Under mu_: removes acknowledged entries; all of them, or only those at the front.
  void prune(bool all);
  // Under mu_: drops the oldest chunk results until the chunk bytes fit the budget.
  void fitBudget();

  const std::size_t budget_;
  mutable std::mutex mu_;       // guards everything below and the token member of every entry
  std::deque<EntryPtr> queue_;  // in the order of adding
  std::size_t next_ = 0;        // first entry not yet sent on the current connection
  std::size_t chunkBytes_ = 0;
  std::uint64_t connection_ = 0;  // counts online() calls
  bool online_ = true;            // until a send fails at once or offline() says otherwise
  bool draining_ = false;         // a thread is sending; others only append
};

}  // namespace tova
