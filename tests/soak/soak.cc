// The fault suite: the agent binary against a real mosquitto that is restarted, frozen, cut off
// behind a dropped link, flooded with output, driven with thousands of commands and shared by
// many agents. A control side built on our MQTT client signs the commands, sends one the instant
// an agent announces itself online, drops repeated results and counts what never came.
//
// Usage: tova-soak [--short] [--only=1,2,...]
//   --short  the small form of every scenario (for the test suite, a few minutes at most)
//   --only   run only the scenarios with these numbers
// Exit code: 0 when nothing was lost and every check held, 1 otherwise.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "base/random.h"
#include "broker_fixture.h"
#include "mqtt/client.h"
#include "proto/proto.h"
#include "signer.h"

namespace soak {
namespace {

using namespace std::chrono_literals;
using itest::ChildProcess;
using itest::Duration;
using itest::Mosquitto;
using itest::Signer;
using itest::Transport;
using Clock = std::chrono::steady_clock;

const std::string kPrefix = "tova";
const std::string kReady = "verbunden und bereit -- warte auf Befehle (Strg-C beendet die Sitzung)";
const std::string kLostLine = "Verbindung verloren";
constexpr std::int64_t kCap = 1048576;  // the agent's output cap per command
// Built with a sanitizer, like the agent of the same build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
// The agent's keep-alive and ping time-out: a silent broker is noticed at the latest this long
// after the agent last sent something.
constexpr auto kSilentDetectBound = 20s + 10s;

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string fixed(double v, int digits = 1) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

// ---- What /proc tells about a process.

struct ProcFigures {
  long fds = -1;
  long threads = -1;
  long rssKiB = -1;
  long hwmKiB = -1;  // peak resident size
};

long countEntries(const std::filesystem::path& dir) {
  std::error_code ec;
  long n = 0;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

ProcFigures procFigures(pid_t pid) {
  ProcFigures f;
  const std::filesystem::path dir = "/proc/" + std::to_string(pid);
  f.fds = countEntries(dir / "fd");
  f.threads = countEntries(dir / "task");
  std::ifstream status(dir / "status");
  std::string line;
  while (std::getline(status, line)) {
    auto value = [&](const char* key) -> std::optional<long> {
      if (line.rfind(key, 0) != 0) return std::nullopt;
      return std::stol(line.substr(std::strlen(key)));
    };
    if (auto v = value("VmRSS:")) f.rssKiB = *v;
    if (auto v = value("VmHWM:")) f.hwmKiB = *v;
  }
  return f;
}

// ---- Results as the control side counts them.

// What a command must deliver.
struct Expect {
  std::optional<std::string> out = {};     // the whole standard output, when known
  std::optional<std::string> err = {};     // the whole standard error, when known
  std::optional<std::int64_t> bytes = {};  // the bytes of all chunks together, when known
  std::int64_t exit = 0;
  bool truncated = false;
};

struct Tally {
  std::int64_t sent = 0;
  std::int64_t finals = 0;
  std::int64_t missingFinals = 0;
  std::int64_t chunks = 0;      // distinct chunks
  std::int64_t duplicates = 0;  // repeated (id, seq) dropped, finals included
  std::int64_t gaps = 0;        // chunk numbers missing below the highest one received
  std::int64_t wrong = 0;       // final result or output other than expected
  // Results for no command this side sent, or unreadable, on the whole ledger: never expected.
  std::int64_t stray = 0;
  std::vector<std::string> notes;

  bool lost() const { return missingFinals != 0 || gaps != 0 || wrong != 0 || stray != 0; }
  void note(std::string text) {
    if (notes.size() < 3) notes.push_back(std::move(text));
  }
};

// Every result the control side receives, by command ID. A result repeated with the same
// (id, seq) — the agent sends again what the broker had not acknowledged before a reconnect —
// is counted once and otherwise dropped.
class Ledger {
 public:
  void expect(const std::string& id, Expect e) {
    std::lock_guard lock(mu_);
    entries_[id].expect = std::move(e);
  }

  void add(const std::string& payload) {
    base::Result<proto::Result> r = proto::ReadResult(payload);
    {
      std::lock_guard lock(mu_);
      if (!r) {
        ++unreadable_;
        return;
      }
      auto it = entries_.find(r->ID);
      if (it == entries_.end()) {
        ++stray_;
        return;
      }
      Entry& e = it->second;
      if (r->Done) {
        if (e.final) {
          ++e.duplicates;
          return;
        }
        e.final = std::move(*r);
      } else {
        const std::int64_t seq = r->Seq;
        if (!e.chunks.emplace(seq, std::move(*r)).second) {
          ++e.duplicates;
          return;
        }
      }
    }
    cv_.notify_all();
  }

  // True when every one of ids has its final result within timeout.
  bool waitFinals(const std::vector<std::string>& ids, Duration timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      for (const std::string& id : ids) {
        auto it = entries_.find(id);
        if (it == entries_.end() || !it->second.final) return false;
      }
      return true;
    });
  }

  Tally tally(const std::vector<std::string>& ids) const {
    std::lock_guard lock(mu_);
    Tally t;
    t.stray = stray_ + unreadable_;
    for (const std::string& id : ids) {
      ++t.sent;
      auto it = entries_.find(id);
      if (it == entries_.end()) {
        ++t.missingFinals;
        continue;
      }
      const Entry& e = it->second;
      t.duplicates += e.duplicates;
      t.chunks += static_cast<std::int64_t>(e.chunks.size());
      if (!e.chunks.empty()) {
        const std::int64_t missing =
            e.chunks.rbegin()->first + 1 - static_cast<std::int64_t>(e.chunks.size());
        if (missing != 0) t.note(id + ": " + std::to_string(missing) + " chunk number(s) missing");
        t.gaps += missing;
      }
      if (!e.final) {
        ++t.missingFinals;
        t.note(id + ": no final result (" + std::to_string(e.chunks.size()) + " chunks came)");
        continue;
      }
      ++t.finals;
      std::string out, err;
      std::int64_t bytes = 0;
      for (const auto& [seq, c] : e.chunks) {
        (c.Stream == "stderr" ? err : out) += c.Data;
        bytes += static_cast<std::int64_t>(c.Data.size());
      }
      const proto::Result& f = *e.final;
      std::string why;
      if (!f.Err.empty()) why = "error result";
      if (f.Exit != e.expect.exit) why = "exit " + std::to_string(f.Exit);
      if (f.Truncated != e.expect.truncated) why = f.Truncated ? "truncated" : "not truncated";
      if (e.expect.out && out != *e.expect.out) {
        why = "stdout has " + std::to_string(out.size()) + " of " +
              std::to_string(e.expect.out->size()) + " bytes or differs";
      }
      if (e.expect.err && err != *e.expect.err) {
        why = "stderr has " + std::to_string(err.size()) + " of " +
              std::to_string(e.expect.err->size()) + " bytes or differs";
      }
      if (e.expect.bytes && bytes != *e.expect.bytes) {
        why = std::to_string(bytes) + " of " + std::to_string(*e.expect.bytes) + " bytes";
      }
      if (!why.empty()) {
        ++t.wrong;
        t.note(id + ": " + why);
      }
    }
    return t;
  }

  // The bytes of all chunks of id, and when its final result came.
  std::int64_t bytesOf(const std::string& id) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    std::int64_t n = 0;
    if (it != entries_.end()) {
      for (const auto& [seq, c] : it->second.chunks) n += static_cast<std::int64_t>(c.Data.size());
    }
    return n;
  }

 private:
  struct Entry {
    Expect expect;
    std::map<std::int64_t, proto::Result> chunks;
    std::optional<proto::Result> final;
    std::int64_t duplicates = 0;
  };
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Entry> entries_;
  std::int64_t stray_ = 0;
  std::int64_t unreadable_ = 0;
};

// A command as the control side issues it, with what it must deliver registered in the ledger.
proto::Command command(Ledger& ledger, const std::string& agent, std::vector<std::string> argv,
                       Expect e, std::int64_t timeoutS = 0) {
  proto::Command c = itest::newCommand(agent, std::move(argv));
  c.TimeoutS = timeoutS;
  ledger.expect(c.ID, std::move(e));
  return c;
}

// ---- The control side.

// One connection to the broker's tcp listener with a session that the broker keeps (and, with
// persistence on, keeps over its restarts), so that results published while this side reconnects
// wait for it. It reconnects by itself at once after a loss. On every "online" status that an
// agent publishes while this side listens (not a retained one), it sends that agent a probe
// command from the status handler itself: the quickest a control side can react.
class Control {
 public:
  Control(const Mosquitto& broker, const Signer& signer, std::shared_ptr<Ledger> ledger)
      : shared_(std::make_shared<Shared>()) {
    shared_->signer = &signer;
    shared_->ledger = std::move(ledger);
    mqtt::Options o;
    o.broker = broker.url(Transport::tcp);
    o.clientId = "soak-ctl-" + base::randHex(4);
    o.cleanSession = false;
    // Longer than a frozen broker is kept frozen: this side must not give up the connection
    // and, with it, the results the broker holds for it.
    o.keepAlive = 90s;
    o.pingTimeout = 60s;
    o.connectTimeout = 5s;
    o.dialTimeout = 5s;
    o.orderedDelivery = true;
    std::weak_ptr<Shared> weak = shared_;
    o.onConnectionLost = [weak](mqtt::Client&, const base::Error&) {
      if (auto s = weak.lock()) {
        std::lock_guard lock(s->mu);
        s->lost = true;
        s->cv.notify_all();
      }
    };
    client_ = std::make_shared<mqtt::Client>(std::move(o));
    shared_->client = client_.get();
    if (!connectAndSubscribe()) throw std::runtime_error("control side: cannot connect");
    reconnector_ = std::thread([this] { reconnectLoop(); });
  }

  ~Control() {
    {
      std::lock_guard lock(shared_->mu);
      shared_->stopping = true;
      shared_->cv.notify_all();
    }
    reconnector_.join();
    client_->disconnect(500ms);
  }
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // Publishes the signed command and waits for the broker's PUBACK, across reconnects of this
  // side; throws when the broker never took it.
  void send(const proto::Command& c) {
    const std::string env = shared_->signer->envelope(c);
    const auto end = Clock::now() + 30s;
    while (Clock::now() < end) {
      auto t = client_->publish(proto::TopicCmd(kPrefix, c.Agent), 1, false, env);
      if (t->waitFor(10s) && t->result()) return;
      std::this_thread::sleep_for(100ms);
    }
    throw std::runtime_error("control side: the broker did not take command " + c.ID);
  }

  // Waits until agent has announced itself online n times since this side listens.
  bool waitOnline(const std::string& agent, int n, Duration timeout) {
    std::unique_lock lock(shared_->mu);
    return shared_->cv.wait_for(lock, timeout, [&] { return shared_->online[agent] >= n; });
  }
  Clock::time_point lastOnline(const std::string& agent) {
    std::lock_guard lock(shared_->mu);
    return shared_->onlineAt[agent];
  }
  int onlineCount(const std::string& agent) {
    std::lock_guard lock(shared_->mu);
    return shared_->online[agent];
  }
  // The probes sent at "online" so far, and how many of them the broker refused to take.
  std::vector<std::string> probes() {
    std::lock_guard lock(shared_->mu);
    return shared_->probes;
  }
  std::int64_t probeSendFailures() {
    std::lock_guard lock(shared_->mu);
    std::int64_t n = 0;
    for (auto& t : shared_->probeTokens) n += t->waitFor(0ms) && !t->result() ? 1 : 0;
    return n;
  }
  Ledger& ledger() { return *shared_->ledger; }

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool lost = false;
    bool stopping = false;
    std::map<std::string, int> online;
    std::map<std::string, Clock::time_point> onlineAt;  // the latest "online" of each agent
    std::vector<std::string> probes;
    std::vector<std::shared_ptr<mqtt::Token>> probeTokens;
    const Signer* signer = nullptr;
    std::shared_ptr<Ledger> ledger;
    mqtt::Client* client = nullptr;
  };

  bool connectAndSubscribe() {
    auto t = client_->connect();
    if (!t->waitFor(10s) || !t->result()) return false;
    std::shared_ptr<Shared> s = shared_;
    auto res = client_->subscribe(
        kPrefix + "/+/res", 1,
        [s](mqtt::Client&, const mqtt::Message& m) { s->ledger->add(m.payload); });
    auto status = client_->subscribe(
        kPrefix + "/+/status", 1,
        [s](mqtt::Client& client, const mqtt::Message& m) { onStatus(*s, client, m); });
    return res->waitFor(10s) && res->result() && status->waitFor(10s) && status->result();
  }

  static void onStatus(Shared& s, mqtt::Client& client, const mqtt::Message& m) {
    if (m.retained) return;  // an old announcement, not an agent that just connected
    base::Result<proto::Status> st = proto::ReadStatus(m.payload);
    if (!st || st->State != "online") return;
    const std::string& agent = st->Agent;
    const std::string text = "probe at online " + base::randHex(4);
    proto::Command c = command(*s.ledger, agent, {"echo", text}, Expect{.out = text + "\n"});
    auto token = client.publish(proto::TopicCmd(kPrefix, agent), 1, false, s.signer->envelope(c));
    std::lock_guard lock(s.mu);
    s.probes.push_back(c.ID);
    s.probeTokens.push_back(std::move(token));
    ++s.online[agent];
    s.onlineAt[agent] = Clock::now();
    s.cv.notify_all();
  }

  void reconnectLoop() {
    std::unique_lock lock(shared_->mu);
    for (;;) {
      shared_->cv.wait(lock, [&] { return shared_->stopping || shared_->lost; });
      if (shared_->stopping) return;
      lock.unlock();
      const bool ok = connectAndSubscribe();
      lock.lock();
      if (ok) {
        shared_->lost = false;
      } else {
        shared_->cv.wait_for(lock, 100ms, [&] { return shared_->stopping; });
      }
    }
  }

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<mqtt::Client> client_;
  std::thread reconnector_;
};

// ---- Agents.

// An agent logged in unattended as name over broker (its URL overridden by url when given);
// wrapper runs it inside something else (ip netns exec ...).
// The environment comes from itest::agentEnv, which also writes the signer's key file: agents
// started together share one environment, so that none reads the file while it is rewritten.
std::unique_ptr<ChildProcess> launchAgent(std::map<std::string, std::string> env,
                                          const std::string& name, const std::string& url = "",
                                          std::vector<std::string> wrapper = {}) {
  itest::ProcessOptions o;
  o.env = std::move(env);
  o.env["TOVA_USER"] = name;
  o.env["TOVA_PASS"] = "pw-" + name;
  if (!url.empty()) o.env["TOVA_BROKER"] = url;
  std::filesystem::path program = itest::agentPath();
  if (!wrapper.empty()) {
    program = wrapper.front();
    o.args.assign(wrapper.begin() + 1, wrapper.end());
    o.args.push_back(itest::agentPath().string());
  }
  return std::make_unique<ChildProcess>(program, std::move(o));
}

void awaitReady(ChildProcess& agent, Duration timeout = 20s) {
  if (!agent.waitForLine(kReady, timeout)) {
    throw std::runtime_error("the agent did not get ready:\n" + agent.describe().substr(0, 4000));
  }
}

std::unique_ptr<ChildProcess> startAgent(const Mosquitto& broker, Transport t, const Signer& signer,
                                         const std::string& name) {
  auto a = launchAgent(itest::agentEnv(broker, t, signer), name);
  awaitReady(*a);
  return a;
}

// ---- The table.

struct Row {
  std::string scenario;
  std::string name;
  Tally tally;
  std::string figures;
  std::vector<std::string> failures;  // checks other than losses that did not hold
  bool skipped = false;

  bool failed() const { return !skipped && (tally.lost() || !failures.empty()); }
};

std::vector<Row> g_rows;

void report(Row row) {
  std::cout << "[" << row.scenario << "] " << row.name << ": ";
  if (row.skipped) {
    std::cout << "skipped -- " << row.figures << "\n";
  } else {
    const Tally& t = row.tally;
    std::cout << (row.failed() ? "FAILED" : "ok") << "; sent " << t.sent << ", finals " << t.finals
              << ", missing " << t.missingFinals << ", gaps " << t.gaps << ", wrong " << t.wrong
              << ", chunks " << t.chunks << ", duplicates dropped " << t.duplicates;
    if (t.stray != 0) std::cout << ", STRAY RESULTS " << t.stray;
    if (!row.figures.empty()) std::cout << "; " << row.figures;
    std::cout << "\n";
    for (const std::string& n : t.notes) std::cout << "    " << n << "\n";
    for (const std::string& f : row.failures) std::cout << "    " << f << "\n";
  }
  std::cout.flush();
  g_rows.push_back(std::move(row));
}

void printTable() {
  std::printf("\n%-4s %-44s %6s %6s %5s %5s %5s %7s %5s  %s\n", "scen", "case", "sent", "finals",
              "miss", "gaps", "wrong", "chunks", "dups", "result / figures");
  for (const Row& r : g_rows) {
    if (r.skipped) {
      std::printf("%-4s %-44s %6s %6s %5s %5s %5s %7s %5s  skipped: %s\n", r.scenario.c_str(),
                  r.name.c_str(), "-", "-", "-", "-", "-", "-", "-", r.figures.c_str());
      continue;
    }
    const Tally& t = r.tally;
    std::printf("%-4s %-44s %6lld %6lld %5lld %5lld %5lld %7lld %5lld  %s%s%s\n",
                r.scenario.c_str(), r.name.c_str(), static_cast<long long>(t.sent),
                static_cast<long long>(t.finals), static_cast<long long>(t.missingFinals),
                static_cast<long long>(t.gaps), static_cast<long long>(t.wrong),
                static_cast<long long>(t.chunks), static_cast<long long>(t.duplicates),
                r.failed() ? "FAILED" : "ok", r.figures.empty() ? "" : "; ", r.figures.c_str());
  }
  std::fflush(stdout);
}

// ---- Helpers for the network namespace of scenario 2.

struct RunResult {
  int code = -1;
  std::string err;
};

RunResult runTool(std::vector<std::string> argv) {
  itest::ProcessOptions o;
  o.args.assign(argv.begin() + 1, argv.end());
  o.env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
  ChildProcess p(argv.front(), std::move(o));
  RunResult r;
  r.code = p.waitExit(10s).value_or(-1);
  r.err = p.text(itest::Stream::err);
  while (!r.err.empty() && r.err.back() == '\n') r.err.pop_back();
  return r;
}

constexpr const char* kIp = "/usr/sbin/ip";
constexpr const char* kNsPrefix = "tova-soak-";

// Name of the namespace of this run, for the signal handler.
char g_nsName[64] = "";

// Removes the namespace of this run when the program is interrupted; async-signal-safe.
void onFatalSignal(int sig) {
  if (g_nsName[0] != '\0') {
    const pid_t pid = ::fork();
    if (pid == 0) {
      char* const argv[] = {const_cast<char*>("ip"), const_cast<char*>("netns"),
                            const_cast<char*>("del"), g_nsName, nullptr};
      ::execv(kIp, argv);
      ::_exit(127);
    }
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Namespaces left behind by runs that were killed outright (their process is gone).
void removeStaleNamespaces() {
  if (::geteuid() != 0 || !std::filesystem::exists("/run/netns")) return;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/run/netns", ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(kNsPrefix, 0) != 0) continue;
    const pid_t pid = static_cast<pid_t>(std::atol(name.c_str() + std::strlen(kNsPrefix)));
    if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) runTool({kIp, "netns", "del", name});
  }
}

// A network namespace "tova-soak-<pid>" joined to this one by a veth pair: 169.254.N.1 here,
// 169.254.N.2 inside. Removed (with the pair) when the object goes.
class NetNs {
 public:
  NetNs() {
    const std::string pid = std::to_string(::getpid());
    name_ = kNsPrefix + pid;
    outer_ = "tsk" + pid + "a";
    inner_ = "tsk" + pid + "b";
    const std::string net = "169.254." + std::to_string(::getpid() % 250 + 1) + ".";
    outerIp_ = net + "1";
    innerIp_ = net + "2";
    std::snprintf(g_nsName, sizeof g_nsName, "%s", name_.c_str());
    check({kIp, "netns", "add", name_});
    created_ = true;
    check({kIp, "link", "add", outer_, "type", "veth", "peer", "name", inner_, "netns", name_});
    check({kIp, "addr", "add", outerIp_ + "/30", "dev", outer_});
    check({kIp, "link", "set", outer_, "up"});
    check({kIp, "netns", "exec", name_, kIp, "addr", "add", innerIp_ + "/30", "dev", inner_});
    check({kIp, "netns", "exec", name_, kIp, "link", "set", inner_, "up"});
    check({kIp, "netns", "exec", name_, kIp, "link", "set", "lo", "up"});
  }
  ~NetNs() {
    if (!created_) return;
    runTool({kIp, "link", "del", outer_});
    runTool({kIp, "netns", "del", name_});
    g_nsName[0] = '\0';
  }
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;

  const std::string& name() const { return name_; }
  const std::string& outerIp() const { return outerIp_; }
  void setLink(bool up) { check({kIp, "link", "set", outer_, up ? "up" : "down"}); }

 private:
  void check(std::vector<std::string> argv) {
    RunResult r = runTool(argv);
    if (r.code != 0) {
      std::string cmd;
      for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
      if (created_) {
        runTool({kIp, "link", "del", outer_});
        runTool({kIp, "netns", "del", name_});
        created_ = false;
        g_nsName[0] = '\0';
      }
      throw std::runtime_error(cmd + ": " +
                               (r.err.empty() ? "exit " + std::to_string(r.code) : r.err));
    }
  }

  std::string name_, outer_, inner_, outerIp_, innerIp_;
  bool created_ = false;
};

// Passes TCP connections made to listenIp on to 127.0.0.1:targetPort: the broker's listeners bind
// loopback only, which the namespace cannot reach. With pace, it is also a slow link: it cuts
// what the client sends into MQTT packets and passes them on one at a time, pace apart.
class Forwarder {
 public:
  Forwarder(const std::string& listenIp, int targetPort, Duration pace = 0ms)
      : target_(targetPort), pace_(pace) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, listenIp.c_str(), &a.sin_addr);
    socklen_t len = sizeof a;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::pipe(wake_) != 0) {
      if (listen_ >= 0) ::close(listen_);
      throw std::runtime_error(std::string("forwarder: ") + std::strerror(errno));
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~Forwarder() {
    stopping_ = true;
    const char b = 0;
    [[maybe_unused]] auto n = ::write(wake_[1], &b, 1);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : copiers_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  int port() const { return port_; }

 private:
  void acceptLoop() {
    for (;;) {
      pollfd p[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
      if (stopping_) return;
      if ((p[0].revents & POLLIN) == 0) continue;
      const int in = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (in < 0) continue;
      const int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(target_));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (out < 0 || ::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(in);
        if (out >= 0) ::close(out);
        continue;
      }
      const int one = 1;
      ::setsockopt(out, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(in, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mu_);
      fds_.push_back(in);
      fds_.push_back(out);
      copiers_.emplace_back([this, in, out] { copy(in, out, pace_); });
      copiers_.emplace_back([this, in, out] { copy(out, in, 0ms); });
    }
  }

  // Length of the first whole MQTT packet in buf, or 0 while it is incomplete.
  static std::size_t packetLength(const std::string& buf) {
    std::size_t remaining = 0;
    for (std::size_t i = 1, shift = 0; i < buf.size() && i <= 4; ++i, shift += 7) {
      const auto byte = static_cast<unsigned char>(buf[i]);
      remaining |= static_cast<std::size_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) {
        const std::size_t total = 1 + i + remaining;
        return buf.size() >= total ? total : 0;
      }
    }
    return 0;
  }

  static bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t w = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (w <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(w));
    }
    return true;
  }

  void copy(int from, int to, Duration pace) {
    char chunk[65536];
    std::string pending;
    for (bool open = true; open && !stopping_;) {
      const ssize_t n = ::read(from, chunk, sizeof chunk);
      if (n <= 0) break;
      if (pace == 0ms) {
        open = writeAll(to, std::string_view(chunk, static_cast<std::size_t>(n)));
        continue;
      }
      pending.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t len; open && !stopping_ && (len = packetLength(pending)) != 0;) {
        std::this_thread::sleep_for(pace);
        open = writeAll(to, std::string_view(pending).substr(0, len));
        pending.erase(0, len);
      }
    }
    // One direction ended: so does the other, as with a real connection.
    ::shutdown(from, SHUT_RDWR);
    ::shutdown(to, SHUT_RDWR);
  }

  int target_;
  Duration pace_;
  int listen_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> copiers_;
};

// ---- Scenarios.

struct Mode {
  bool shortForm = false;
};

// A command that writes "line 0" ... "line n-1", one every 0.1 s, and the output it must deliver.
std::vector<std::string> tickerArgv(int n) {
  return {"sh", "-c",
          "i=0; while [ $i -lt " + std::to_string(n) +
              " ]; do echo line $i; i=$((i+1)); sleep 0.1; done"};
}
std::string tickerOutput(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

// 1: the broker restarts (SIGTERM, start again on the same ports) while the agent is idle, while
// a command streams output, and while a command ends; and at every reconnect the control side
// sends a command the instant "online" arrives. With pace, the agent reaches the broker's tcp
// listener over a slow link that passes its packets one at a time, pace apart: what it sends
// right after its "online" status comes that much later.
void restarts(Transport t, Duration pace) {
  const std::string scen = "1";
  const std::string tname =
      std::string(itest::transportName(t)) + (pace > 0ms ? ", slow link" : "");
  Mosquitto broker({.persistence = true});
  Signer signer;
  auto ledger = std::make_shared<Ledger>();
  Control control(broker, signer, ledger);
  const std::string name =
      "soak-restart-" + std::string(itest::transportName(t)) + (pace > 0ms ? "-slow" : "");
  std::unique_ptr<Forwarder> slowLink;
  std::unique_ptr<ChildProcess> agent;
  if (pace > 0ms) {
    slowLink = std::make_unique<Forwarder>("127.0.0.1", broker.port(t), pace);
    agent = launchAgent(itest::agentEnv(broker, t, signer), name,
                        "tcp://127.0.0.1:" + std::to_string(slowLink->port()));
    awaitReady(*agent);
  } else {
    agent = startAgent(broker, t, signer, name);
  }
  if (!control.waitOnline(name, 1, 10s)) throw std::runtime_error("no online status");

  struct Moment {
    std::string name;
    std::vector<std::string> argv;  // empty: idle
    Expect expect;
    Duration stopAfter;  // from sending the command to stopping the broker
    Duration outage;
  };
  const std::vector<Moment> moments = {
      {"idle", {}, {}, 0ms, 1000ms},
      {"streaming, stop at 0.3 s", tickerArgv(30), {.out = tickerOutput(30)}, 300ms, 1000ms},
      {"streaming, stop at 1.5 s", tickerArgv(30), {.out = tickerOutput(30)}, 1500ms, 1000ms},
      {"ends during the outage",
       {"sh", "-c", "echo before; sleep 1; echo after"},
       {.out = "before\nafter\n"},
       300ms,
       1500ms},
  };
  std::vector<std::string> ids;
  std::vector<std::string> failures;
  std::string figures;
  for (const Moment& m : moments) {
    // The probe sent at the last "online" ends before the broker goes again: what it measures is
    // the start of a connection, not a command that ends in an outage.
    ledger->waitFinals(control.probes(), 5s);
    const int onlineBefore = control.onlineCount(name);
    std::string id;
    if (!m.argv.empty()) {
      proto::Command c = command(*ledger, name, m.argv, m.expect);
      id = c.ID;
      ids.push_back(id);
      control.send(c);
      // The command must have started before the broker goes, or the broker (not the agent)
      // loses it with the agent's clean session.
      if (!agent->waitForLine("» [" + id.substr(0, 4), 10s)) {
        failures.push_back(m.name + ": the command did not start");
      }
    }
    std::this_thread::sleep_for(m.stopAfter);
    const auto down = Clock::now();
    broker.stop();
    std::this_thread::sleep_for(m.outage);
    broker.start();
    const bool back = control.waitOnline(name, onlineBefore + 1, 40s);
    const double reconnect = std::chrono::duration<double>(control.lastOnline(name) - down).count();
    if (!back) failures.push_back(m.name + ": the agent did not come back online in 40 s");
    bool done = true;
    if (!id.empty()) done = ledger->waitFinals({id}, 10s);
    figures += (figures.empty() ? "" : ", ") + m.name + ": online again after " + fixed(reconnect) +
               " s" + (done ? "" : ", no final result");
  }
  std::vector<std::string> probes = control.probes();
  ledger->waitFinals(probes, 10s);

  Row r{scen, "restarts " + tname + ": commands", ledger->tally(ids), figures, failures};
  report(std::move(r));
  Row p{scen, "restarts " + tname + ": sent at \"online\"", ledger->tally(probes), "", {}};
  if (const auto n = control.probeSendFailures(); n != 0) {
    p.failures.push_back(std::to_string(n) + " probe(s) not taken by the broker");
  }
  report(std::move(p));
}

// 2: the broker goes silent while a command runs: (a) frozen by SIGSTOP, (b) behind a dropped
// link in a network namespace. Both happen at the same time, so the full keep-alive wait is
// spent once.
void silentLoss(const Mode& mode) {
  const std::string scen = "2";
  struct Case {
    std::string name;
    std::unique_ptr<Mosquitto> broker;
    std::unique_ptr<Signer> signer;
    std::shared_ptr<Ledger> ledger;
    std::unique_ptr<Control> control;
    std::unique_ptr<NetNs> ns;
    std::unique_ptr<Forwarder> forwarder;
    std::unique_ptr<ChildProcess> agent;
    std::string agentName;
    std::string id;
    std::function<void()> cut, restore;
    bool cutDone = false, restored = false;
    std::optional<double> detected;  // seconds from the cut to the agent's loss line
    std::optional<double> online;    // seconds from the cut to "online" again
    std::vector<std::string> failures;
    Clock::time_point cutAt;
  };
  std::vector<std::unique_ptr<Case>> cases;

  auto frozen = std::make_unique<Case>();
  frozen->name = "broker frozen (SIGSTOP)";
  frozen->broker = std::make_unique<Mosquitto>();
  Case* f = frozen.get();
  frozen->cut = [f] { ::kill(f->broker->pid(), SIGSTOP); };
  frozen->restore = [f] { ::kill(f->broker->pid(), SIGCONT); };
  cases.push_back(std::move(frozen));

  std::string nsSkip;
  if (::geteuid() != 0) {
    nsSkip = "not root";
  } else {
    auto dropped = std::make_unique<Case>();
    dropped->name = "link dropped (network namespace)";
    dropped->broker = std::make_unique<Mosquitto>();
    try {
      dropped->ns = std::make_unique<NetNs>();
      dropped->forwarder = std::make_unique<Forwarder>(dropped->ns->outerIp(),
                                                       dropped->broker->port(Transport::tcp));
      Case* d = dropped.get();
      dropped->cut = [d] { d->ns->setLink(false); };
      dropped->restore = [d] { d->ns->setLink(true); };
      cases.push_back(std::move(dropped));
    } catch (const std::exception& e) {
      nsSkip = std::string("ip netns does not work here: ") + e.what();
    }
  }

  for (auto& c : cases) {
    c->signer = std::make_unique<Signer>();
    c->ledger = std::make_shared<Ledger>();
    c->control = std::make_unique<Control>(*c->broker, *c->signer, c->ledger);
    c->agentName = c->ns ? "soak-netns" : "soak-frozen";
    if (c->ns) {
      c->agent =
          launchAgent(itest::agentEnv(*c->broker, Transport::tcp, *c->signer), c->agentName,
                      "tcp://" + c->ns->outerIp() + ":" + std::to_string(c->forwarder->port()),
                      {kIp, "netns", "exec", c->ns->name()});
    } else {
      c->agent = launchAgent(itest::agentEnv(*c->broker, Transport::tcp, *c->signer), c->agentName);
    }
    awaitReady(*c->agent);
    if (!c->control->waitOnline(c->agentName, 1, 10s)) throw std::runtime_error("no online status");
  }
  // The command writes for 4 s; the silence begins after 1 s of it.
  constexpr int kTicks = 40;
  for (auto& c : cases) {
    proto::Command cmd =
        command(*c->ledger, c->agentName, tickerArgv(kTicks), {.out = tickerOutput(kTicks)});
    c->id = cmd.ID;
    c->control->send(cmd);
  }
  std::this_thread::sleep_for(1s);
  for (auto& c : cases) {
    c->cutAt = Clock::now();
    c->cut();
    c->cutDone = true;
  }
  // Whatever happens below, nothing stays frozen or cut off.
  struct Restorer {
    std::vector<std::unique_ptr<Case>>& cs;
    ~Restorer() {
      for (auto& c : cs) {
        if (c->cutDone && !c->restored) {
          try {
            c->restore();
          } catch (...) {
          }
        }
      }
    }
  } restorer{cases};

  // Output until 3 s after the cut, then the keep-alive and the ping time-out, and some slack.
  const auto bound = 3s + kSilentDetectBound + 3s;
  const auto end = Clock::now() + bound + 10s;
  for (bool waiting = true; waiting && Clock::now() < end;) {
    waiting = false;
    for (auto& c : cases) {
      if (c->restored) continue;
      if (c->agent->waitForLine(kLostLine, 50ms)) {
        c->detected = secondsSince(c->cutAt);
        c->restore();
        c->restored = true;
      } else {
        waiting = true;
      }
    }
  }
  for (auto& c : cases) {
    if (!c->restored) {
      c->restore();
      c->restored = true;
      c->failures.push_back("the agent did not notice the silence in " +
                            fixed(std::chrono::duration<double>(bound + 10s).count(), 0) + " s");
    } else if (*c->detected > std::chrono::duration<double>(bound).count()) {
      c->failures.push_back("noticed after " + fixed(*c->detected) + " s, later than " +
                            fixed(std::chrono::duration<double>(bound).count(), 0) + " s");
    }
  }
  for (auto& c : cases) {
    const bool back = c->control->waitOnline(c->agentName, 2, 40s);
    c->online =
        std::chrono::duration<double>(c->control->lastOnline(c->agentName) - c->cutAt).count();
    if (!back) c->failures.push_back("not online again within 40 s of its return");
    c->ledger->waitFinals({c->id}, 10s);
    std::vector<std::string> probes = c->control->probes();
    c->ledger->waitFinals(probes, 10s);
    std::vector<std::string> ids = probes;
    ids.push_back(c->id);
    std::string figures = "noticed after " + (c->detected ? fixed(*c->detected) : "-") +
                          " s, online again after " + fixed(*c->online) + " s";
    report(Row{scen, c->name, c->ledger->tally(ids), figures, c->failures});
  }
  if (!nsSkip.empty()) {
    Row r{scen, "link dropped (network namespace)", {}, nsSkip, {}};
    r.skipped = true;
    report(std::move(r));
  }
  (void)mode;
}

// 3: floods of output; the agent must read everything, publish the first 1 MiB and stay small.
void floods(const Mode& mode) {
  const std::string scen = "3";
  const std::int64_t size = mode.shortForm ? 64LL << 20 : 1LL << 30;
  const std::string n = std::to_string(size);
  const std::string half = std::to_string(size / 2);
  struct Case {
    std::string name;
    std::string script;
    bool ascii;  // the cut lands exactly on the cap
  };
  const std::vector<Case> cases = {
      {"lines", "yes 'the quick brown fox jumps over the lazy dog 0123456789' | head -c " + n,
       true},
      {"no line feeds", "head -c " + n + " /dev/zero | tr '\\0' x", true},
      {"binary", "head -c " + n + " /dev/urandom", false},
      {"both streams",
       "head -c " + half + " /dev/zero | tr '\\0' o & head -c " + half +
           " /dev/zero | tr '\\0' e >&2; wait",
       true},
  };
  Mosquitto broker;
  Signer signer;
  auto ledger = std::make_shared<Ledger>();
  Control control(broker, signer, ledger);
  int k = 0;
  for (const Case& c : cases) {
    const std::string name = "soak-flood-" + std::to_string(++k);
    auto agent = startAgent(broker, Transport::tcp, signer, name);
    const ProcFigures before = procFigures(agent->pid());
    Expect e{.truncated = true};
    if (c.ascii) e.bytes = kCap;
    proto::Command cmd = command(*ledger, name, {"sh", "-c", c.script}, e, 900);
    const auto start = Clock::now();
    control.send(cmd);
    const bool done = ledger->waitFinals({cmd.ID}, mode.shortForm ? 60s : 600s);
    const double took = secondsSince(start);
    const ProcFigures after = procFigures(agent->pid());
    std::vector<std::string> failures;
    if (!done) failures.push_back("no final result in time");
    // Far below the flood: the agent must not hold what it drops. A sanitizer build keeps freed
    // memory in quarantine, so its peak says nothing about that.
    if (!kSanitized && after.hwmKiB - before.rssKiB > 32 * 1024) {
      failures.push_back("peak memory more than 32 MiB above the idle agent's");
    }
    const std::string figures = std::to_string(size >> 20) + " MiB in " + fixed(took) + " s, " +
                                std::to_string(ledger->bytesOf(cmd.ID)) +
                                " bytes came, agent VmHWM " + std::to_string(after.hwmKiB / 1024) +
                                " MiB (idle RSS " + std::to_string(before.rssKiB / 1024) + " MiB)";
    report(Row{scen, "flood " + c.name, ledger->tally({cmd.ID}), figures, failures});
  }
}

// 4: thousands of commands, one after the other and in bursts; nothing may grow with them.
void manyCommands(const Mode& mode) {
  const std::string scen = "4";
  const int sequential = mode.shortForm ? 300 : 10000;
  const int bursts = mode.shortForm ? 1 : 50;
  constexpr int kBurst = 200;
  Mosquitto broker;
  Signer signer;
  auto ledger = std::make_shared<Ledger>();
  Control control(broker, signer, ledger);
  const std::string name = "soak-many";
  auto agent = startAgent(broker, Transport::tcp, signer, name);
  auto echo = [&](const std::string& text) {
    return command(*ledger, name, {"echo", text}, {.out = text + "\n"});
  };
  // One command first, so that what the first command sets up once is in the starting figures.
  {
    proto::Command c = echo("warm-up");
    control.send(c);
    ledger->waitFinals({c.ID}, 10s);
  }
  auto settled = [&] {
    std::this_thread::sleep_for(1s);
    return procFigures(agent->pid());
  };
  auto describe = [](const ProcFigures& a, const ProcFigures& b) {
    return "fds " + std::to_string(a.fds) + "->" + std::to_string(b.fds) + ", threads " +
           std::to_string(a.threads) + "->" + std::to_string(b.threads) + ", RSS " +
           std::to_string(a.rssKiB / 1024) + "->" + std::to_string(b.rssKiB / 1024) + " MiB";
  };
  auto growth = [](const ProcFigures& a, const ProcFigures& b) {
    std::vector<std::string> f;
    if (b.fds > a.fds)
      f.push_back("open files grew from " + std::to_string(a.fds) + " to " + std::to_string(b.fds));
    if (b.threads > a.threads)
      f.push_back("threads grew from " + std::to_string(a.threads) + " to " +
                  std::to_string(b.threads));
    return f;
  };

  ProcFigures start = settled();
  std::vector<std::string> ids;
  auto t0 = Clock::now();
  std::vector<std::string> failures;
  for (int i = 0; i < sequential; ++i) {
    proto::Command c = echo("seq " + std::to_string(i));
    ids.push_back(c.ID);
    control.send(c);
    if (!ledger->waitFinals({c.ID}, 10s)) {
      failures.push_back("command " + std::to_string(i) + " had no final result in 10 s");
      break;
    }
  }
  double took = secondsSince(t0);
  ProcFigures end = settled();
  for (auto& f : growth(start, end)) failures.push_back(f);
  report(Row{scen, std::to_string(sequential) + " commands in sequence", ledger->tally(ids),
             fixed(took) + " s (" + fixed(took * 1000 / sequential, 2) + " ms each), " +
                 describe(start, end),
             failures});

  start = end;
  ids.clear();
  failures.clear();
  t0 = Clock::now();
  double slowest = 0;
  for (int b = 0; b < bursts; ++b) {
    const auto bt = Clock::now();
    std::vector<std::string> burst;
    for (int i = 0; i < kBurst; ++i) {
      proto::Command c = echo("burst " + std::to_string(b) + "." + std::to_string(i));
      burst.push_back(c.ID);
      control.send(c);
    }
    if (!ledger->waitFinals(burst, 60s)) {
      failures.push_back("burst " + std::to_string(b) + " incomplete after 60 s");
    }
    slowest = std::max(slowest, secondsSince(bt));
    ids.insert(ids.end(), burst.begin(), burst.end());
  }
  took = secondsSince(t0);
  end = settled();
  for (auto& f : growth(start, end)) failures.push_back(f);
  report(Row{scen, std::to_string(bursts) + " burst(s) of " + std::to_string(kBurst),
             ledger->tally(ids),
             fixed(took) + " s, slowest burst " + fixed(slowest, 2) + " s, " + describe(start, end),
             failures});
}

// 5: many agents on one broker, one command to each at once.
void manyAgents(const Mode& mode) {
  const std::string scen = "5";
  const int n = mode.shortForm ? 10 : 100;
  Mosquitto broker;
  Signer signer;
  auto ledger = std::make_shared<Ledger>();
  Control control(broker, signer, ledger);
  std::vector<std::unique_ptr<ChildProcess>> agents;
  std::vector<std::string> names;
  const auto env = itest::agentEnv(broker, Transport::tcp, signer);
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    names.push_back("soak-fleet-" + std::to_string(i));
    agents.push_back(launchAgent(env, names.back()));
  }
  for (auto& a : agents) awaitReady(*a, 60s);
  const double startTook = secondsSince(t0);
  std::vector<std::string> ids;
  std::vector<proto::Command> cmds;
  for (const std::string& name : names) {
    cmds.push_back(
        command(*ledger, name, {"echo", "hello " + name}, {.out = "hello " + name + "\n"}));
    ids.push_back(cmds.back().ID);
  }
  const auto t1 = Clock::now();
  for (const auto& c : cmds) control.send(c);
  const bool all = ledger->waitFinals(ids, 60s);
  const double took = secondsSince(t1);
  std::vector<std::string> failures;
  if (!all) failures.push_back("not every final result within 60 s");
  std::vector<std::string> probes = control.probes();
  ledger->waitFinals(probes, 15s);
  report(Row{scen, std::to_string(n) + " agents: one command to each", ledger->tally(ids),
             "agents ready after " + fixed(startTook) + " s, all results " + fixed(took, 2) +
                 " s after the first send",
             failures});
  report(
      Row{scen, std::to_string(n) + " agents: sent at \"online\"", ledger->tally(probes), "", {}});
}

int run(int argc, char** argv) {
  Mode mode;
  std::set<int> only;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--short") {
      mode.shortForm = true;
    } else if (a.rfind("--only=", 0) == 0) {
      std::stringstream ss(a.substr(7));
      for (std::string part; std::getline(ss, part, ',');) only.insert(std::stoi(part));
    } else {
      std::cerr << "usage: tova-soak [--short] [--only=1,2,...]\n";
      return 2;
    }
  }
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, onFatalSignal);
  removeStaleNamespaces();

  struct Scenario {
    int number;
    const char* title;
    std::function<void()> body;
  };
  const std::vector<Scenario> scenarios = {
      {1, "broker restarts (tcp)", [&] { restarts(Transport::tcp, 0ms); }},
      {1, "broker restarts (wss)", [&] { restarts(Transport::wss, 0ms); }},
      {1, "broker restarts (tcp, slow link)", [&] { restarts(Transport::tcp, 100ms); }},
      {2, "silent loss", [&] { silentLoss(mode); }},
      {3, "output floods", [&] { floods(mode); }},
      {4, "many commands", [&] { manyCommands(mode); }},
      {5, "many agents", [&] { manyAgents(mode); }},
  };
  const auto t0 = Clock::now();
  for (const Scenario& s : scenarios) {
    if (!only.empty() && only.count(s.number) == 0) continue;
    std::cout << "=== " << s.number << ": " << s.title << (mode.shortForm ? " (short)" : "")
              << "\n";
    std::cout.flush();
    const auto st = Clock::now();
    try {
      s.body();
    } catch (const std::exception& e) {
      Row r{std::to_string(s.number), s.title, {}, "", {std::string("error: ") + e.what()}};
      report(std::move(r));
    }
    std::cout << "=== " << s.number << " done in " << fixed(secondsSince(st)) << " s\n";
  }
  printTable();
  bool failed = false;
  for (const Row& r : g_rows) failed = failed || r.failed();
  std::printf("%s in %.0f s\n",
              failed ? "FAILED: something was lost or a check did not hold" : "all delivered",
              secondsSince(t0));
  return failed ? 1 : 0;
}

}  // namespace
}  // namespace soak

int main(int argc, char** argv) {
  return soak::run(argc, argv);
}
