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

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <map>
#include <thread>

#include "base/random.h"
#include "control/collector.h"

namespace control {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The results that the router's handlers (on the client's delivery task) have read and posted
// to the engine and that it has not yet taken, of every run on the engine. When they reach
// kBytes, the handler waits until the engine has taken some: the client's delivery task is held,
// so the client stops reading from the broker once its bound of messages in flight is reached, and
// a slow engine (a disk that the history waits for, a terminal that does not take the output)
// holds the broker connection instead of the memory growing. While the engine itself waits for
// the broker (a subscription of a starting run), nobody waits here, as the broker's answer could
// be behind the held messages.
class Gate {
 public:
  static constexpr std::size_t kBytes = std::size_t{4} << 20;

  void enter(std::size_t bytes) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return pending_ < kBytes || holdOff_ > 0; });
    pending_ += bytes;
  }
  void left(std::size_t bytes) {
    {
      std::lock_guard lock(mu_);
      pending_ -= bytes;
    }
    room_.notify_all();
  }
  void holdOff(bool on) {
    {
      std::lock_guard lock(mu_);
      holdOff_ += on ? 1 : -1;
    }
    room_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable room_;
  std::size_t pending_ = 0;
  int holdOff_ = 0;
};

// A run's side of the results posted to the engine. So that a sender that ignores the agents'
// cap on output cannot fill the gate with one command, a command's output chunks wait here only up
// to kWaitingBytes of data; the rest are dropped and counted. Final results are always posted.
class Inbox {
 public:
  // As much as the collector holds of a command's early chunks: twice the agent's output cap.
  static constexpr std::size_t kWaitingBytes = CollectorLimits{}.heldBytes;

  struct Incoming {
    std::string topicAgent;
    proto::Result result;
  };

  explicit Inbox(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}

  // A result on its way to the engine: what it counts is given back when it is taken or dropped
  // unrun.
  class Held {
   public:
    Held(std::shared_ptr<Inbox> inbox, Incoming m) : inbox_(std::move(inbox)), m_(std::move(m)) {}
    Held(Held&& o) noexcept : inbox_(std::move(o.inbox_)), m_(std::move(o.m_)) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    Held& operator=(Held&&) = delete;
    ~Held() { release(); }
    Incoming take() {
      Incoming m = std::move(m_);
      release(m);
      return m;
    }

   private:
    void release() { release(m_); }
    void release(const Incoming& m) {
      if (auto in = std::move(inbox_)) in->left(m);
    }
    std::shared_ptr<Inbox> inbox_;
    Incoming m_;
  };

  // False when the result is not to be posted: dropped, or the run is over. May wait at the gate.
  bool admit(const Incoming& m) {
    const std::size_t bytes = m.result.Data.size();
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      if (!m.result.Done) {
        Waiting& w = waiting_[m.result.ID];
        if (bytes > kWaitingBytes - w.bytes) {
          ++w.dropped;
          return false;
        }
        w.bytes += bytes;
      }
    }
    gate_->enter(bytes);
    return true;
  }
  // The output chunks of the command that were dropped here.
  std::int64_t dropped(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = waiting_.find(id);
    return it == waiting_.end() ? 0 : it->second.dropped;
  }
  // Lost connections the client told of so far; counted before their event is posted, so that a
  // publish that failed for one is known as such before the event is taken.
  std::atomic<std::uint64_t> losses{0};

  // Posts a result that admit let through to the run's executor, unless the run is over.
  template <class F>
  void post(const asio::any_io_executor& ex, const std::shared_ptr<Inbox>& self, Incoming m,
            F f) {
    Held held(self, std::move(m));  // given back after the lock when not posted
    std::lock_guard lock(mu_);
    if (closed_) return;
    asio::post(ex, [held = std::move(held), f = std::move(f)]() mutable { f(std::move(held)); });
  }
  // Posts job to the run's executor unless the run is over: once close has returned, nothing
  // reaches the executor, which may then go.
  void post(const asio::any_io_executor& ex, std::function<void()> job) {
    std::lock_guard lock(mu_);
    if (!closed_) asio::post(ex, std::move(job));
  }

  // After the run nothing is admitted or posted any more.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    waiting_.clear();
  }

  Gate& gate() { return *gate_; }

 private:
  void left(const Incoming& m) {
    const std::size_t bytes = m.result.Data.size();
    {
      std::lock_guard lock(mu_);
      if (!m.result.Done) {
        if (auto it = waiting_.find(m.result.ID); it != waiting_.end()) it->second.bytes -= bytes;
      }
    }
    gate_->left(bytes);
  }

  struct Waiting {
    std::size_t bytes = 0;
    std::int64_t dropped = 0;
  };
  std::shared_ptr<Gate> gate_;
  std::mutex mu_;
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
  Clock::time_point sentAt, pubAt, deadline;
  std::uint64_t pubLosses = 0;  // the client's count of lost connections when it was published
  std::uint64_t pubTry = 0;     // of the publish whose acknowledgement is awaited
  bool pubPending = false;      // published, no acknowledgement yet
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

using Done = std::function<void(base::Result<std::vector<AgentOutcome>>)>;

// One fan-out, driven by what happens: results, the broker's acknowledgements and the
// connection's changes are posted to its executor as they come, and one timer wakes it at the
// earliest deadline of its open commands. Everything of it runs on that executor, one step at a
// time (a serial executor: one thread, or a strand).
class Run : public std::enable_shared_from_this<Run> {
 public:
  Run(asio::any_io_executor ex, mqtt::Client& client, ResultRouter& router,
      std::shared_ptr<Inbox> inbox, const proto::Command& cmd, const FanoutSettings& settings,
      const FanoutEvents& events, Done done)
      : ex_(std::move(ex)),
        timer_(ex_),
        cancelTimer_(ex_),
        client_(client),
        router_(router),
        inbox_(std::move(inbox)),
        cmd_(cmd),
        settings_(settings),
        events_(events),
        finish_(std::move(done)) {}
  // Whatever happens, the router hands this run nothing more once it is gone.
  ~Run() {
    for (const auto& [id, slot] : byId_) router_.remove(id);
  }

  // On the executor.
  void start(const std::vector<std::string>& agents) {
    slots_.resize(agents.size());
    for (std::size_t i = 0; i < agents.size(); ++i) slots_[i].outcome.agent = agents[i];
    // The client tells of lost and regained connections on its io thread: posted, they come
    // in their order among the results.
    watch_ = client_.watch([weak = weak_from_this(), ex = ex_, inbox = inbox_](bool up) {
      if (!up) inbox->losses.fetch_add(1);
      inbox->post(ex, [weak, up] {
        if (auto run = weak.lock()) run->link(up);
      });
    });
    watching_ = true;
    if (!client_.isConnected()) linkDown();
    step();
  }

  // Ends the run at once: no further event, no done; what is recorded stays.
  void abort() {
    if (finished_) return;
    finish_ = nullptr;
    silent_ = true;
    close();
  }

 private:
  void link(bool up) {
    if (finished_) return;
    up ? linkUp() : linkDown();
    step();
  }

  void arrived(Inbox::Held held) {
    Inbox::Incoming m = held.take();
    if (finished_) return;
    take(std::move(m));
    step();
  }

  void published(std::size_t index, std::uint64_t attempt, const base::Status& st) {
    if (finished_) return;
    Slot& slot = slots_[index];
    if (!slot.open || !slot.pubPending || slot.pubTry != attempt) return;
    slot.pubPending = false;
    if (!st) {
      // Cut short by a lost connection: again once it is back (or now, when it is).
      if (inbox_->losses.load() != slot.pubLosses) {
        slot.republish = true;
        if (client_.isConnected() && !down_) publish(slot, index);
      } else {
        fail(slot, "the command could not be published: " + st.error().text());
      }
    } else {
      std::string().swap(slot.envelope);  // the broker has it
    }
    step();
  }

  void woken() {
    if (finished_) return;
    armed_ = false;
    checkOpen();
    step();
  }

  // After every event: sends what may go out now, ends the run when nothing is left, and sets
  // the timer for the next deadline.
  void step() {
    if (finished_) return;
    if (cancelled()) {
      close();
      complete();
      return;
    }
    const std::size_t parallel = settings_.parallel == 0 ? 1 : settings_.parallel;
    while (!down_ && open_ < parallel && next_ < slots_.size()) {
      // What goes out now is signed, then recorded in one commit, then published.
      std::vector<Outgoing> batch;
      while (open_ + batch.size() < parallel && next_ < slots_.size()) {
        if (std::optional<Outgoing> o = sign(slots_[next_++])) batch.push_back(std::move(*o));
      }
      recordSent(batch);
      for (Outgoing& o : batch) send(o);
    }
    if (next_ >= slots_.size() && open_ == 0) {
      close();
      complete();
      return;
    }
    arm();
    if (settings_.cancel != nullptr && !lookingAtCancel_) lookAtCancel();
  }

  // A flag cannot wake the run: it is looked at every 50 ms while the run lasts.
  void lookAtCancel() {
    lookingAtCancel_ = true;
    cancelTimer_.expires_after(50ms);
    cancelTimer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      auto run = weak.lock();
      if (ec || !run || run->finished_) return;
      run->lookingAtCancel_ = false;
      run->step();
    });
  }

  // The earliest moment at which a deadline passes.
  void arm() {
    Clock::time_point wake = Clock::time_point::max();
    if (down_) {
      wake = downSince_ + settings_.wait;
    } else {
      for (std::size_t i : open_slots_) {
        const Slot& slot = slots_[i];
        wake = std::min(wake, slot.deadline);
        if (slot.pubPending) wake = std::min(wake, slot.pubAt + kPublishLimit);
      }
    }
    if (wake == Clock::time_point::max()) return;
    if (armed_ && armedAt_ <= wake) return;
    armed_ = true;
    armedAt_ = wake;
    timer_.expires_at(wake);
    timer_.async_wait([weak = weak_from_this(), wake](boost::system::error_code ec) {
      if (ec) return;  // set anew, or the run is over
      auto run = weak.lock();
      if (run && run->armed_ && run->armedAt_ == wake) run->woken();
    });
  }

  // The run is over: nothing reaches it any more.
  void close() {
    finished_ = true;
    timer_.cancel();
    cancelTimer_.cancel();
    if (watching_) client_.unwatch(watch_);
    watching_ = false;
    for (const auto& [id, slot] : byId_) router_.remove(id);
    byId_.clear();
    inbox_->close();
    if (settings_.recorder != nullptr) record(settings_.recorder->flush());
  }

  void complete() {
    std::vector<AgentOutcome> outcomes;
    outcomes.reserve(slots_.size());
    for (Slot& s : slots_) outcomes.push_back(std::move(s.outcome));
    if (Done done = std::move(finish_)) done(std::move(outcomes));
  }

 private:
  bool cancelled() const {
    return settings_.cancel != nullptr && settings_.cancel->load(std::memory_order_relaxed);
  }

  void record(const base::Status& s) {
    if (s || recorderFailed_) return;
    recorderFailed_ = true;
    if (events_.recorderFailed && !silent_) events_.recorderFailed(s.error());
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
    // On the client's delivery task: read there, waited for at the gate, posted here.
    router_.add(c.ID, [weak = weak_from_this(), ex = ex_, inbox = inbox_](std::string_view from,
                                                                          proto::Result r) {
      Inbox::Incoming m{std::string(from), std::move(r)};
      if (!inbox->admit(m)) return;
      inbox->post(ex, inbox, std::move(m), [weak](Inbox::Held held) {
        if (auto run = weak.lock()) run->arrived(std::move(held));
      });
    });
    slot.open = true;
    ++open_;
    const auto index = static_cast<std::size_t>(&slot - slots_.data());
    open_slots_.insert(index);
    slot.sentAt = Clock::now();
    slot.deadline = slot.sentAt + settings_.wait;
    slot.envelope = proto::WriteEnvelope(o.env);
    publish(slot, index);
  }

  void publish(Slot& slot, std::size_t index) {
    slot.republish = false;
    slot.pubAt = Clock::now();
    slot.pubLosses = inbox_->losses.load();
    slot.pubPending = true;
    const std::uint64_t attempt = ++slot.pubTry;
    client_.publish(proto::TopicCmd(settings_.prefix, slot.outcome.agent), 1, false,
                    slot.envelope,
                    [weak = weak_from_this(), ex = ex_, inbox = inbox_, index,
                     attempt](const base::Status& st) {
                      inbox->post(ex, [weak, index, attempt, st] {
                        if (auto run = weak.lock()) run->published(index, attempt, st);
                      });
                    });
  }

  // The connection is gone: deadlines stand still until it is back, and nothing new is sent.
  void linkDown() {
    if (down_) return;
    down_ = true;
    downSince_ = Clock::now();
    for (std::size_t i : open_slots_) slots_[i].outage = true;
    if (events_.connection) events_.connection(false);
  }

  // Back: the wait of every open command is longer by the outage, and a command whose publish
  // the loss cut short goes out again. The agent takes the same envelope at most once (its
  // replay guard drops a repeat), so a command that did arrive does not run twice.
  void linkUp() {
    if (!down_) return;
    down_ = false;
    const auto away = Clock::now() - downSince_;
    for (std::size_t i : open_slots_) {
      Slot& slot = slots_[i];
      slot.deadline += away;
      if (slot.republish) publish(slot, i);
    }
    if (events_.connection) events_.connection(true);
  }

  // The broker stayed away for the whole wait: what the agents did cannot be known.
  void giveUp() {
    for (std::size_t i : std::set<std::size_t>(open_slots_)) lose(slots_[i]);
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
    for (std::size_t i : std::set<std::size_t>(open_slots_)) {
      Slot& slot = slots_[i];
      if (slot.pubPending && now - slot.pubAt >= kPublishLimit) {
        fail(slot, "the command could not be published: no acknowledgement from the broker");
        continue;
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
      open_slots_.erase(static_cast<std::size_t>(&slot - slots_.data()));
      router_.remove(slot.outcome.id);
    }
    slot.pubPending = false;
    ++done_;
    if (!slot.outcome.succeeded()) ++failed_;
    if (events_.*event) (events_.*event)(slot.outcome);
    if (events_.progress) events_.progress(done_, failed_);
  }

  asio::any_io_executor ex_;
  asio::steady_timer timer_;
  asio::steady_timer cancelTimer_;
  bool lookingAtCancel_ = false;
  bool armed_ = false;  // the timer waits for armedAt_
  Clock::time_point armedAt_;
  mqtt::Client& client_;
  ResultRouter& router_;
  std::shared_ptr<Inbox> inbox_;
  const proto::Command cmd_;
  const FanoutSettings settings_;
  const FanoutEvents events_;
  Done finish_;
  std::uint64_t watch_ = 0;
  bool watching_ = false;
  bool finished_ = false;
  bool silent_ = false;  // aborted: no event any more
  std::vector<Slot> slots_;  // never resized after the first send: byId_ points into it
  std::set<std::size_t> open_slots_;  // indices of the open ones
  std::unordered_map<std::string, Slot*> byId_;
  std::size_t open_ = 0, done_ = 0, failed_ = 0;
  std::size_t next_ = 0;  // the next slot to send
  bool recorderFailed_ = false;
  bool down_ = false;  // the connection is lost
  Clock::time_point downSince_;
  const std::string runId_ = settings_.run.empty() ? base::randHex(8) : settings_.run;
};

// The agents once each, in the order given.
std::vector<std::string> uniqueAgents(const std::vector<std::string>& agents) {
  std::vector<std::string> unique;
  std::set<std::string> seen;
  for (const std::string& a : agents) {
    if (seen.insert(a).second) unique.push_back(a);
  }
  return unique;
}

base::Status checkOrdered(mqtt::Client& client) {
  if (client.deliversInOrder()) return {};
  return base::Error(
      "the client must deliver messages in order, or output may come after its end");
}

}  // namespace

base::Result<std::vector<AgentOutcome>> fanOut(mqtt::Client& client, const proto::Command& cmd,
                                               const std::vector<std::string>& agents,
                                               const FanoutSettings& settings,
                                               const FanoutEvents& events) {
  if (auto s = checkOrdered(client); !s) return s.error();
  const std::vector<std::string> unique = uniqueAgents(agents);
  // A router of its own when none is shared: one run on the client, as the command line has it.
  std::optional<ResultRouter> own;
  ResultRouter* router = settings.router;
  if (router == nullptr) router = &own.emplace(client, settings.prefix);
  if (auto s = router->listen(unique); !s) return s.error();
  // The run's own loop, on this thread: it returns when the run is over.
  asio::io_context loop(1);
  auto busy = asio::make_work_guard(loop);  // run_one waits while the run waits
  std::optional<base::Result<std::vector<AgentOutcome>>> outcome;
  {
    auto run = std::make_shared<Run>(
        loop.get_executor(), client, *router, std::make_shared<Inbox>(std::make_shared<Gate>()),
        cmd, settings, events,
        [&outcome](base::Result<std::vector<AgentOutcome>> r) { outcome = std::move(r); });
    asio::post(loop, [&run, &unique] { run->start(unique); });
    while (!outcome) {
      loop.run_one();
    }
  }
  // What was posted for the run and not yet taken goes with the loop.
  return std::move(*outcome);
}

struct FanoutEngine::Impl {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::map<Run*, std::shared_ptr<Run>> runs;  // under way; on the engine's thread only
  std::mutex mu;
  bool stopped = false;
  std::thread thread;  // last: it starts once the rest is there
};

FanoutEngine::FanoutEngine() : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

FanoutEngine::~FanoutEngine() { stop(); }

bool FanoutEngine::post(std::function<void()> work) {
  std::lock_guard lock(impl_->mu);
  if (impl_->stopped) return false;
  asio::post(impl_->io, std::move(work));
  return true;
}

void FanoutEngine::start(mqtt::Client& client, proto::Command cmd,
                         std::vector<std::string> agents, FanoutSettings settings,
                         FanoutEvents events, Done done) {
  Impl* impl = impl_.get();
  auto begin = [impl, &client, cmd = std::move(cmd), agents = std::move(agents),
                settings = std::move(settings), events = std::move(events),
                done = std::move(done)]() mutable {
    if (auto s = checkOrdered(client); !s) {
      done(s.error());
      return;
    }
    const std::vector<std::string> unique = uniqueAgents(agents);
    // The router shared by the runs on the client, or one of the run's own.
    std::shared_ptr<ResultRouter> own;
    ResultRouter* router = settings.router;
    if (router == nullptr) {
      own = std::make_shared<ResultRouter>(client, settings.prefix);
      router = own.get();
    }
    // Waits for the broker when a subscription is needed; meanwhile the gate does not hold the
    // client's delivery task, which may have the broker's answer behind it.
    impl->gate->holdOff(true);
    base::Status listening = router->listen(unique);
    impl->gate->holdOff(false);
    if (!listening) {
      done(listening.error());
      return;
    }
    auto key = std::make_shared<Run*>(nullptr);
    auto run = std::make_shared<Run>(
        impl->io.get_executor(), client, *router, std::make_shared<Inbox>(impl->gate), cmd,
        settings, events,
        [impl, key, own, done = std::move(done)](base::Result<std::vector<AgentOutcome>> r) {
          impl->runs.erase(*key);  // the step that ends the run holds it until it returns
          done(std::move(r));
        });
    *key = run.get();
    impl->runs.emplace(run.get(), run);
    run->start(unique);
  };
  if (!post(std::move(begin))) return;
}

void FanoutEngine::stop() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  Impl* impl = impl_.get();
  asio::post(impl->io, [impl] {
    std::map<Run*, std::shared_ptr<Run>> runs;
    runs.swap(impl->runs);
    for (const auto& [key, run] : runs) run->abort();
    impl->work.reset();
  });
  impl->thread.join();
}

}  // namespace control
