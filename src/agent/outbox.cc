#include "agent/outbox.h"

#include <utility>

#include "proto/proto.h"

namespace tova {
namespace {

// Tokens are only looked at, never waited for: the outbox looks at one for every message it adds.

// True once the send failed.
bool failed(const mqtt::Token& token) {
  return token.done() && !token.result();
}

// True once the broker has acknowledged the last send of the entry's message.
bool acknowledged(const std::shared_ptr<mqtt::Token>& token) {
  return token && token->done() && token->result();
}

// Chunk results may be dropped past the budget; final and error results ("done") never are, and
// neither is anything that cannot be read as a result.
bool isChunk(const std::string& payload) {
  const base::Result<proto::Result> r = proto::ReadResult(payload);
  return r && !r->Done;
}

}  // namespace

void outbox::add(ResultLink& link, std::string topic, std::string payload) {
  const bool chunk = isChunk(payload);
  add(link, std::move(topic), std::move(payload), chunk);
}

void outbox::add(ResultLink& link, std::string topic, std::string payload, bool chunk) {
  auto e = std::make_shared<Entry>();
  e->chunk = chunk;
  e->topic = std::move(topic);
  e->payload = std::move(payload);
  std::unique_lock lock(mu_);
  prune(false);
  if (e->chunk) chunkBytes_ += e->payload.size();
  queue_.push_back(std::move(e));
  if (chunkBytes_ > budget_) fitBudget();
  drain(lock, link);
}

void outbox::offline() {
  std::lock_guard lock(mu_);
  online_ = false;
}

void outbox::online(ResultLink& link) {
  std::unique_lock lock(mu_);
  ++connection_;
  online_ = true;
  // Everything not acknowledged goes out again: a message that was in flight when the old
  // connection broke may or may not have reached the broker.
  next_ = 0;
  prune(true);
  drain(lock, link);
}

std::size_t outbox::size() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

std::size_t outbox::chunkBytes() const {
  std::lock_guard lock(mu_);
  return chunkBytes_;
}

void outbox::drain(std::unique_lock<std::mutex>& lock, ResultLink& link) {
  // The thread that drains keeps the order; a thread that finds it busy leaves its entry to it.
  if (draining_) return;
  draining_ = true;
  while (online_ && next_ < queue_.size()) {
    const EntryPtr e = queue_[next_++];
    if (acknowledged(e->token)) continue;
    const std::uint64_t connection = connection_;
    lock.unlock();
    std::shared_ptr<mqtt::Token> token = link.publish(e->topic, e->payload);
    // The client refuses a publish at once only while it has no connection; the rest waits for
    // the next one. A refusal that belongs to a connection before the current one says nothing.
    const bool refused = failed(*token);
    lock.lock();
    e->token = std::move(token);
    if (refused && connection == connection_) online_ = false;
  }
  draining_ = false;
}

void outbox::erase(std::size_t i) {
  if (queue_[i]->chunk) chunkBytes_ -= queue_[i]->payload.size();
  if (i < next_) --next_;
  queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(i));
}

void outbox::prune(bool all) {
  if (!all) {
    while (!queue_.empty() && acknowledged(queue_.front()->token)) erase(0);
    return;
  }
  for (std::size_t i = 0; i < queue_.size();) {
    if (acknowledged(queue_[i]->token)) {
      erase(i);
    } else {
      ++i;
    }
  }
}

void outbox::fitBudget() {
  prune(true);
  for (std::size_t i = 0; chunkBytes_ > budget_ && i < queue_.size();) {
    if (queue_[i]->chunk) {
      erase(i);
    } else {
      ++i;
    }
  }
}

}  // namespace tova
