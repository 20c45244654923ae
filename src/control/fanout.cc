#include "control/fanout.h"

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/random.h"
#include "control/collector.h"

namespace control {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Results as received, in the order the broker delivered them, each with the agent of its topic.
// The router's handler reads them (the costly part, on the client's delivery task) and queues
// them; everything else happens on fanOut's thread. The handler never waits: the client's
// delivery tasks are shared by every run on the client. So that a sender that ignores the
// agents' cap on output cannot fill the memory while fanOut's thread is slow (its caller's
// output paused, say), a command's output chunks wait here only up to kWaitingBytes of data;
// the rest are dropped and counted. Final results are always queued.
class Inbox {
 public:
  // As much as the collector holds of a command's early chunks: twice the agent's output cap.
  static constexpr std::size_t kWaitingBytes = CollectorLimits{}.heldBytes;

  struct Incoming {
    std::string topicAgent;
    proto::Result result;
    int link = 0;  // not a result: +1 the connection is back, -1 it was lost
  };

  void put(Incoming m) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      if (!m.result.Done && m.link == 0) {
        Waiting& w = waiting_[m.result.ID];
        if (m.result.Data.size() > kWaitingBytes - w.bytes) {
          ++w.dropped;
          return;
        }
        w.bytes += m.result.Data.size();
      }
      queue_.push_back(std::move(m));
    }
    ready_.notify_one();
  }
  std::optional<Incoming> takeUntil(Clock::time_point until) {
    std::unique_lock lock(mu_);
    if (!ready_.wait_until(lock, until, [&] { return !queue_.empty(); })) return std::nullopt;
    std::optional<Incoming> m = std::move(queue_.front());
    queue_.pop_front();
    if (!m->result.Done && m->link == 0) waiting_[m->result.ID].bytes -= m->result.Data.size();
    return m;
  }
  // The output chunks of the command that were dropped here.
  std::int64_t dropped(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = waiting_.find(id);
    return it == waiting_.end() ? 0 : it->second.dropped;
  }
  // Lost connections the client told of so far; counted before their event is queued, so that a
  // publish that failed for one is known as such before the event is taken.
  std::atomic<std::uint64_t> losses{0};

  // After the run nothing is taken any more.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    queue_.clear();
    waiting_.clear();
  }

 private:
  struct Waiting {
    std::size_t bytes = 0;
    std::int64_t dropped = 0;
  };
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Incoming> queue_;
  std::unordered_map<std::string, Waiting> waiting_;  // by command id
  bool closed_ = false;
};

// A publish that has no PUBACK after this long counts as failed, as a single run always had it.
constexpr auto kPublishLimit = 15s;

// What an agent may send: its cap, and one more chunk of a full read, which a cut at a
// character boundary cannot make longer.
constexpr std::uint64_t kAgentCap = 1024 * 1024;
constexpr std::uint64_t kLargestChunk = 16384 + 3;

struct Slot {
  ResultCollector collector;
  AgentOutcome outcome;
  std::string envelope;  // as published; the same bytes again after a lost connection
  std::shared_ptr<mqtt::Token> pub;
  Clock::time_point sentAt, pubAt, deadline;
  std::uint64_t pubLosses = 0;  // the client's count of lost connections when it was published
  bool republish = false;       // once the connection is back
  bool outage = false;          // the connection was lost while it was open
  std::int64_t arrived = 0;     // chunks that came, each once
  bool open = false;            // sent and not yet ended
  bool bound = false;           // the command names the run of the agent it is for
  // Another run on the agent's account refused the command as meant for another run: a second
  // agent logged in with the same session code. Held while the run it was bound to may still
  // answer; it stands only if nothing else came by the end of the wait.
  std::optional<proto::Result> otherRun;
};

// What an agent answers to a command bound to another of its runs.
constexpr std::string_view kOtherRunRefusal = "auftrag gilt einer anderen sitzung";

class Run {
 public:
  Run(mqtt::Client& client, ResultRouter& router, std::shared_ptr<Inbox> inbox,
      const proto::Command& cmd, const FanoutSettings& settings, const FanoutEvents& events)
      : client_(client),
        router_(router),
        inbox_(std::move(inbox)),
        cmd_(cmd),
        settings_(settings),
        events_(events) {}
  // Whatever happens, the router hands this run nothing more once it is gone.
  ~Run() {
    for (const auto& [id, slot] : byId_) router_.remove(id);
  }

  std::vector<AgentOutcome> run(const std::vector<std::string>& agents) {
    slots_.resize(agents.size());
    for (std::size_t i = 0; i < agents.size(); ++i) slots_[i].outcome.agent = agents[i];
    const std::size_t parallel = settings_.parallel == 0 ? 1 : settings_.parallel;
    // The client tells of lost and regained connections through the inbox, in their order
    // among the results.
    const std::uint64_t watch = client_.watch([inbox = inbox_](bool up) {
      if (!up) inbox->losses.fetch_add(1);
      Inbox::Incoming m;
      m.link = up ? 1 : -1;
      inbox->put(std::move(m));
    });
    if (!client_.isConnected()) linkDown();
    auto nextCheck = Clock::now();
    while (next_ < slots_.size() || open_ > 0) {
      if (cancelled()) break;
      if (!down_ && open_ < parallel && next_ < slots_.size() && !cancelled()) {
        // What goes out now is signed, then recorded in one commit, then published.
        std::vector<Outgoing> batch;
        while (open_ + batch.size() < parallel && next_ < slots_.size()) {
          if (std::optional<Outgoing> o = sign(slots_[next_++])) batch.push_back(std::move(*o));
        }
        recordSent(batch);
        for (Outgoing& o : batch) send(o);
      }
      if (open_ == 0 && !down_) continue;
      // Deadlines and publish failures are looked at about every 50 ms.
      if (std::optional<Inbox::Incoming> m = inbox_->takeUntil(nextCheck)) {
        if (m->link > 0) {
          linkUp();
        } else if (m->link < 0) {
          linkDown();
        } else {
          take(std::move(*m));
        }
      }
      if (Clock::now() >= nextCheck) {
        checkOpen();
        nextCheck = Clock::now() + 50ms;
      }
    }
    client_.unwatch(watch);
    std::vector<AgentOutcome> outcomes;
    outcomes.reserve(slots_.size());
    for (Slot& s : slots_) outcomes.push_back(std::move(s.outcome));
    if (settings_.recorder != nullptr) record(settings_.recorder->flush());
    return outcomes;
  }

 private:
  bool cancelled() const {
    return settings_.cancel != nullptr && settings_.cancel->load(std::memory_order_relaxed);
  }

  void record(const base::Status& s) {
    if (s || recorderFailed_) return;
    recorderFailed_ = true;
    if (events_.recorderFailed) events_.recorderFailed(s.error());
  }

  struct Outgoing {
    Slot* slot;
    proto::Command cmd;
    proto::Envelope env;
  };

  // The envelope of the slot's agent; none when it cannot be signed (the slot has ended then).
  std::optional<Outgoing> sign(Slot& slot) {
    const std::string& agent = slot.outcome.agent;
    proto::Command c = cmd_;
    c.Agent = agent;
    c.ID = base::randHex(8);
    c.Nonce = base::randHex(16);
    c.Ts = static_cast<std::int64_t>(std::time(nullptr));
    auto session = settings_.sessions.find(agent);
    c.Session = session == settings_.sessions.end() ? std::string() : session->second;
    slot.bound = !c.Session.empty();
    if (c.Session.empty() && !settings_.unbound) {
      slot.outcome.notSent = kNotBound;
      end(slot, &FanoutEvents::notSent);
      return std::nullopt;
    }
    if (auto own = settings_.argv.find(agent); own != settings_.argv.end()) c.Argv = own->second;
    proto::Envelope env;
    env.Payload = proto::WriteCommand(c);
    base::Result<std::string> sig =
        settings_.sign ? settings_.sign(env.Payload) : base::Error("no signing key");
    if (!sig) {
      slot.outcome.notSent = sig.error().text();
      end(slot, &FanoutEvents::notSent);
      return std::nullopt;
    }
    env.Sig = std::move(*sig);
    return Outgoing{&slot, std::move(c), std::move(env)};
  }

  // Recorded before any of them can run anywhere: one commit for the batch.
  void recordSent(const std::vector<Outgoing>& batch) {
    if (settings_.recorder == nullptr || batch.empty()) return;
    std::vector<proto::Command> cmds;
    cmds.reserve(batch.size());
    for (const Outgoing& o : batch) cmds.push_back(o.cmd);
    record(settings_.recorder->sentBatch(
        cmds, {.keyFingerprint = settings_.keyFingerprint,
               .secretEnv = &settings_.secretEnv,
               .run = runId_,  // every batch of this fan-out: one item in the record
               .seats = &settings_.seats}));
  }

  void send(Outgoing& o) {
    Slot& slot = *o.slot;
    const proto::Command& c = o.cmd;
    if (events_.sent) events_.sent(c);
    slot.outcome.id = c.ID;
    byId_.emplace(c.ID, &slot);
    router_.add(c.ID, [inbox = inbox_](std::string_view from, proto::Result r) {
      inbox->put({std::string(from), std::move(r)});
    });
    slot.open = true;
    ++open_;
    slot.sentAt = Clock::now();
    slot.deadline = slot.sentAt + settings_.wait;
    slot.envelope = proto::WriteEnvelope(o.env);
    publish(slot);
  }

  void publish(Slot& slot) {
    slot.republish = false;
    slot.pubAt = Clock::now();
    slot.pubLosses = inbox_->losses.load();
    slot.pub = client_.publish(proto::TopicCmd(settings_.prefix, slot.outcome.agent), 1, false,
                               slot.envelope);
  }

  // The connection is gone: deadlines stand still until it is back, and nothing new is sent.
  void linkDown() {
    if (down_) return;
    down_ = true;
    downSince_ = Clock::now();
    for (Slot& slot : slots_) {
      if (slot.open) slot.outage = true;
    }
    if (events_.connection) events_.connection(false);
  }

  // Back: the wait of every open command is longer by the outage, and a command whose publish
  // the loss cut short goes out again. The agent takes the same envelope at most once (its
  // replay guard drops a repeat), so a command that did arrive does not run twice.
  void linkUp() {
    if (!down_) return;
    down_ = false;
    const auto away = Clock::now() - downSince_;
    for (Slot& slot : slots_) {
      if (!slot.open) continue;
      slot.deadline += away;
      if (slot.republish) publish(slot);
    }
    if (events_.connection) events_.connection(true);
  }

  // The broker stayed away for the whole wait: what the agents did cannot be known.
  void giveUp() {
    for (Slot& slot : slots_) {
      if (slot.open) lose(slot);
    }
    for (; next_ < slots_.size(); ++next_) {
      Slot& slot = slots_[next_];
      slot.outcome.connectionLost = true;
      end(slot, &FanoutEvents::noAnswer);
    }
  }

  void lose(Slot& slot) {
    drainRest(slot);
    slot.outcome.connectionLost = true;
    if (settings_.recorder != nullptr) {
      proto::Result r;
      r.ID = slot.outcome.id;
      r.Agent = slot.outcome.agent;
      r.Done = true;
      r.Exit = -1;
      r.Err = "connection lost";
      record(settings_.recorder->result(slot.outcome.agent, r));
    }
    end(slot, &FanoutEvents::noAnswer);
  }

  // held: the refusal of another run, taken at the end of the wait.
  void take(Inbox::Incoming m, bool held = false) {
    auto it = byId_.find(m.result.ID);
    if (it == byId_.end()) return;
    Slot& slot = *it->second;
    // Only the agent the command went to can publish on its result topic.
    if (!slot.open || m.topicAgent != slot.outcome.agent) return;
    if (slot.bound && !held && m.result.Done && m.result.Exit == -1 &&
        m.result.Err == kOtherRunRefusal) {
      slot.outcome.otherRun = true;
      if (!slot.otherRun) slot.otherRun = std::move(m.result);
      return;
    }
    for (const proto::Result& chunk : slot.collector.add(std::move(m.result))) {
      deliver(slot, chunk);
    }
    if (slot.collector.final()) {
      slot.outcome.elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - slot.sentAt);
      drainRest(slot);
      slot.outcome.final = slot.collector.final();
      proto::Result& f = *slot.outcome.final;
      if (slot.outcome.overCap) f.Truncated = true;
      // An agent that counts its chunks says how many it published: the ones that did not come
      // were lost on the way (a broker's queue limits, a lost connection).
      if (f.Chunks > 0) {
        const std::int64_t lost = f.Chunks - slot.arrived - slot.outcome.dropped;
        if (lost > 0) slot.outcome.chunksLost = lost;
      }
      if (settings_.recorder != nullptr) {
        proto::Result kept = f;
        if (std::string note = engineNote(slot.outcome); !note.empty()) {
          kept.Err = kept.Err.empty() ? note : kept.Err + "; " + note;
        }
        record(settings_.recorder->result(slot.outcome.agent, kept));
      }
      end(slot, &FanoutEvents::final);
    }
  }

  void deliver(Slot& slot, const proto::Result& chunk) {
    ++slot.arrived;
    // Past the agent's cap the agent is not one of ours, or not behaving: the rest is dropped.
    if (slot.outcome.overCap ||
        slot.outcome.bytes + chunk.Data.size() > kAgentCap + kLargestChunk) {
      slot.outcome.overCap = true;
      return;
    }
    slot.outcome.bytes += chunk.Data.size();
    if (settings_.recorder != nullptr) {
      record(settings_.recorder->result(slot.outcome.agent, chunk));
    }
    if (events_.output) events_.output(slot.outcome.agent, chunk);
  }

  // Chunks still waiting for one that never came: they are shown after the gap.
  void drainRest(Slot& slot) {
    std::vector<proto::Result> rest = slot.collector.drain();
    if (!rest.empty()) {
      slot.outcome.missingFrom = slot.collector.next();
      if (events_.missing) events_.missing(slot.outcome.agent, slot.collector.next());
      for (const proto::Result& chunk : rest) deliver(slot, chunk);
    }
    slot.outcome.dropped = slot.collector.dropped() + inbox_->dropped(slot.outcome.id);
  }

  void checkOpen() {
    const auto now = Clock::now();
    if (down_) {
      if (now - downSince_ >= settings_.wait) giveUp();
      return;
    }
    for (Slot& slot : slots_) {
      if (!slot.open) continue;
      if (slot.pub) {
        if (slot.pub->waitFor(0ms)) {
          if (!slot.pub->result()) {
            // Cut short by a lost connection: again once it is back (or now, when it is).
            if (inbox_->losses.load() != slot.pubLosses) {
              slot.pub.reset();
              slot.republish = true;
              if (client_.isConnected()) publish(slot);
              continue;
            }
            fail(slot, "the command could not be published: " + slot.pub->result().error().text());
            continue;
          }
          slot.pub.reset();
          std::string().swap(slot.envelope);  // the broker has it
        } else if (now - slot.pubAt >= kPublishLimit) {
          fail(slot, "the command could not be published: no acknowledgement from the broker");
          continue;
        }
      }
      if (now >= slot.deadline) {
        if (slot.otherRun) {
          Inbox::Incoming m;
          m.topicAgent = slot.outcome.agent;
          m.result = *std::exchange(slot.otherRun, std::nullopt);
          take(std::move(m), true);
          continue;
        }
        // Results may have gone to nobody while the connection was away.
        if (slot.outage) {
          lose(slot);
          continue;
        }
        drainRest(slot);
        if (settings_.recorder != nullptr) {
          record(settings_.recorder->noAnswer(slot.outcome.agent, slot.outcome.id));
        }
        end(slot, &FanoutEvents::noAnswer);
      }
    }
  }

  // The command was recorded as sent, and its publishing failed: its record ends with the
  // reason, so that the history does not show it as still running.
  void fail(Slot& slot, std::string why) {
    if (settings_.recorder != nullptr) {
      proto::Result r;
      r.ID = slot.outcome.id;
      r.Agent = slot.outcome.agent;
      r.Done = true;
      r.Exit = -1;
      r.Err = why;
      record(settings_.recorder->result(slot.outcome.agent, r));
    }
    slot.outcome.notSent = std::move(why);
    end(slot, &FanoutEvents::notSent);
  }

  using Event = std::function<void(const AgentOutcome&)> FanoutEvents::*;
  void end(Slot& slot, Event event) {
    if (slot.open) {
      slot.open = false;
      --open_;
      router_.remove(slot.outcome.id);
    }
    slot.pub.reset();
    ++done_;
    if (!slot.outcome.succeeded()) ++failed_;
    if (events_.*event) (events_.*event)(slot.outcome);
    if (events_.progress) events_.progress(done_, failed_);
  }

  mqtt::Client& client_;
  ResultRouter& router_;
  std::shared_ptr<Inbox> inbox_;
  const proto::Command& cmd_;
  const FanoutSettings& settings_;
  const FanoutEvents& events_;
  std::vector<Slot> slots_;  // never resized after the first send: byId_ points into it
  std::unordered_map<std::string, Slot*> byId_;
  std::size_t open_ = 0, done_ = 0, failed_ = 0;
  std::size_t next_ = 0;  // the next slot to send
  bool recorderFailed_ = false;
  bool down_ = false;  // the connection is lost
  Clock::time_point downSince_;
  const std::string runId_ = settings_.run.empty() ? base::randHex(8) : settings_.run;
};

}  // namespace

base::Result<std::vector<AgentOutcome>> fanOut(mqtt::Client& client, const proto::Command& cmd,
                                               const std::vector<std::string>& agents,
                                               const FanoutSettings& settings,
                                               const FanoutEvents& events) {
  if (!client.deliversInOrder()) {
    return base::Error(
        "the client must deliver messages in order, or output may come after its end");
  }
  std::vector<std::string> unique;
  {
    std::set<std::string> seen;
    for (const std::string& a : agents) {
      if (seen.insert(a).second) unique.push_back(a);
    }
  }
  // A router of its own when none is shared: one run on the client, as the command line has it.
  std::optional<ResultRouter> own;
  ResultRouter* router = settings.router;
  if (router == nullptr) router = &own.emplace(client, settings.prefix);
  if (auto s = router->listen(unique); !s) return s.error();
  auto inbox = std::make_shared<Inbox>();
  std::vector<AgentOutcome> outcomes;
  {
    Run run(client, *router, inbox, cmd, settings, events);
    outcomes = run.run(unique);
  }
  inbox->close();
  return outcomes;
}

}  // namespace control
