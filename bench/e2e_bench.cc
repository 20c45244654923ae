// Signed commands end to end, all in one run against one local mosquitto (tcp, TCP_NODELAY):
// the agent binary logged in unattended, and a control side on our MQTT client in this process.
//
//   round trip of a signed `true` (publish -> final result), p50/p99 over 1,000 commands,
//     and of a signed empty command (error result, no process),
//     next to its floor: a bare MQTT round trip through the same broker (control -> echo client
//     -> control, QoS 1 both ways) plus a bare posix_spawn+wait of the `true` the agent finds on
//     PATH plus one OpenSSL Ed25519 verify of a payload of the command's size, warm (the median
//     of a loop of them): none of the three is the agent's own code;
//   1 MiB of command output delivered to the control side, next to 1 MiB moved through the
//     broker as raw 16 KiB messages;
//   200 commands at once, all complete, and the agent's threads (/proc/PID/task) meanwhile;
//   the agent's resident memory (VmRSS) idle and while the 200 commands run.
//
// Envelopes are signed before the clock starts: signing is the control side's work. Prints a
// table; asserts nothing.
//
// `e2e_bench --transfers N` measures only the 1 MiB transfers, N of each, for looking at that
// path under a profiler.
#include <openssl/evp.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "agent_process.h"
#include "broker_fixture.h"
#include "mqtt/client.h"
#include "pki.h"
#include "proto/proto.h"
#include "signer.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kRoundTrips = 1000;
constexpr int kBurst = 200;
constexpr std::size_t kMiB = 1048576;
constexpr std::size_t kRawMessage = 16384;
constexpr int kTransfers = 10;  // runs of each 1 MiB transfer; the median is shown

// The first executable `true` on PATH, as the agent finds it, or /bin/true.
std::string trueOnPath() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/true";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "/bin/true";
}

// A bare OpenSSL Ed25519 verify with a key of its own: the cost of checking one signature over
// bytes of a given length, with nothing of the agent's parsing around it.
class BareVerify {
 public:
  explicit BareVerify(std::string_view message) : message_(message) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    unsigned char raw[32];
    std::size_t rawLen = sizeof raw;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    sig_.resize(64);
    std::size_t sigLen = sig_.size();
    ok_ = key != nullptr && ctx != nullptr &&
          EVP_PKEY_get_raw_public_key(key, raw, &rawLen) == 1 &&
          EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
          EVP_DigestSign(ctx, sig_.data(), &sigLen,
                         reinterpret_cast<const unsigned char*>(message_.data()),
                         message_.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    // The verifying side holds the public key as the agent does: 32 raw bytes.
    if (ok_) pub_ = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw, rawLen);
    ok_ = ok_ && pub_ != nullptr;
  }
  ~BareVerify() { EVP_PKEY_free(pub_); }
  BareVerify(const BareVerify&) = delete;
  BareVerify& operator=(const BareVerify&) = delete;

  bool once() const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool good = ok_ && ctx != nullptr &&
                      EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pub_) == 1 &&
                      EVP_DigestVerify(ctx, sig_.data(), sig_.size(),
                                       reinterpret_cast<const unsigned char*>(message_.data()),
                                       message_.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return good;
  }
  // The median time of one verify over a warm loop of n, in ms, or -1.
  double warm(int n) const {
    std::vector<double> times;
    for (int i = 0; i < n; ++i) {
      const auto start = std::chrono::steady_clock::now();
      if (!once()) return -1;
      times.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
  }

 private:
  std::string message_;
  std::vector<unsigned char> sig_;
  EVP_PKEY* pub_ = nullptr;
  bool ok_ = false;
};

// The number given after --transfers, or 0 when there is none.
int transfersOnly(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--transfers") return std::max(1, std::atoi(argv[i + 1]));
  }
  return 0;
}

// The word after the count of --transfers (lines, line or raw: only that kind), or "".
std::string transferKind(int argc, char** argv) {
  for (int i = 1; i + 2 < argc; ++i) {
    if (std::string_view(argv[i]) == "--transfers") return argv[i + 2];
  }
  return "";
}

// What one thread has used so far: time on a CPU, and how often it left it of its own accord
// (waiting) or was put off it.
struct ThreadUse {
  double cpuMs = 0;
  long voluntary = 0;
  long involuntary = 0;
  long faults = 0;  // minor page faults
};

std::map<long, ThreadUse> threadUse(pid_t pid) {
  std::map<long, ThreadUse> use;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
       !ec && it != end; it.increment(ec)) {
    const long tid = std::stol(it->path().filename().string());
    ThreadUse u;
    std::ifstream sched(it->path() / "schedstat");
    double ns = 0;
    if (sched >> ns) u.cpuMs = ns / 1e6;
    std::ifstream stat(it->path() / "stat");
    std::string statLine;
    std::getline(stat, statLine);
    // The fields after the command name, which ends with the last ')': state is the first,
    // minflt the eighth.
    if (const auto close = statLine.rfind(')'); close != std::string::npos) {
      std::istringstream fields(statLine.substr(close + 2));
      std::string field;
      for (int f = 1; f <= 8 && fields >> field; ++f) {
        if (f == 8) u.faults = std::stol(field);
      }
    }
    std::ifstream status(it->path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) u.voluntary = std::stol(line.substr(24));
      if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        u.involuntary = std::stol(line.substr(27));
      }
    }
    use[tid] = u;
  }
  return use;
}

// Prints, per thread of each process, what it used between before and after, per transfer.
void printUse(const char* name, const std::map<long, ThreadUse>& before,
              const std::map<long, ThreadUse>& after, int transfers) {
  double total = 0;
  for (const auto& [tid, a] : after) {
    const auto b = before.find(tid);
    const ThreadUse z;
    const ThreadUse& from = b == before.end() ? z : b->second;
    const double cpu = (a.cpuMs - from.cpuMs) / transfers;
    total += cpu;
    if (cpu < 0.005) continue;
    std::printf(
        "  %-10s tid %-7ld %7.3f ms cpu  %6.1f waits  %6.1f preempted  %6.1f faults  per "
        "transfer\n",
        name, tid, cpu, static_cast<double>(a.voluntary - from.voluntary) / transfers,
        static_cast<double>(a.involuntary - from.involuntary) / transfers,
        static_cast<double>(a.faults - from.faults) / transfers);
  }
  std::printf("  %-10s total   %7.3f ms cpu per transfer\n", name, total);
}
const std::string kAgent = "bench-pc";

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// The number of threads of a process, or -1.
long threadCount(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

// VmRSS of a process in KiB, or -1.
long vmRSS(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Final results (and output bytes) by command ID, and the echo replies of the floor.
class Tracker {
 public:
  struct Final {
    bool done = false;
    std::int64_t exit = 0;
    bool truncated = false;
    std::string err;
    std::size_t bytes = 0;  // output bytes received in chunk results
  };

  void onResult(const std::string& payload) {
    base::Result<proto::Result> r = proto::ReadResult(payload);
    if (!r) return;
    std::lock_guard lock(mu_);
    Final& f = byId_[r->ID];
    f.bytes += r->Data.size();
    if (r->Done) {
      f.done = true;
      f.exit = r->Exit;
      f.truncated = r->Truncated;
      f.err = r->Err;
      ++finals_;
    }
    if (r->Done || f.done) cv_.notify_all();
  }
  void onBytes(std::size_t n) {
    std::lock_guard lock(mu_);
    rawBytes_ += n;
    ++rawMessages_;
    cv_.notify_all();
  }

  // Waits for the final result of id and for at least bytes of its output: each message is
  // handled on a task of its own, so the final result can overtake the last chunks.
  bool waitFinal(const std::string& id, std::size_t bytes, std::chrono::milliseconds timeout,
                 Final* out) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] {
          const Final& f = byId_[id];
          return f.done && f.bytes >= bytes;
        })) {
      return false;
    }
    *out = byId_[id];
    return true;
  }
  bool waitFinals(int n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return finals_ >= n; });
  }
  int finals() {
    std::lock_guard lock(mu_);
    return finals_;
  }
  Final final(const std::string& id) {
    std::lock_guard lock(mu_);
    return byId_[id];
  }
  // Waits until the raw counters reach bytes / messages.
  bool waitRaw(std::size_t bytes, std::size_t messages, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout,
                        [&] { return rawBytes_ >= bytes && rawMessages_ >= messages; });
  }
  void resetRaw() {
    std::lock_guard lock(mu_);
    rawBytes_ = 0;
    rawMessages_ = 0;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::string, Final> byId_;
  int finals_ = 0;
  std::size_t rawBytes_ = 0;
  std::size_t rawMessages_ = 0;
};

std::shared_ptr<mqtt::Client> connectClient(const itest::Mosquitto& broker, const char* id) {
  mqtt::Options o;
  o.broker = broker.url(itest::Transport::tcp);
  o.clientId = id;
  auto c = std::make_shared<mqtt::Client>(std::move(o));
  auto t = c->connect();
  if (!t->waitFor(15s) || !t->result().ok()) return nullptr;
  return c;
}

bool subscribed(const std::shared_ptr<mqtt::Token>& t) {
  return t->waitFor(15s) && t->result().ok();
}

struct Row {
  std::string what;
  std::string figure;
  std::string against;
  std::string target;
};

// v with the given number of decimals, followed by unit.
std::string fixed(double v, int decimals, const char* unit = "") {
  std::ostringstream out;
  out << std::fixed << std::setprecision(decimals) << v << unit;
  return out.str();
}

}  // namespace

int main(int argc, char** args) {
  const int onlyTransfers = transfersOnly(argc, args);
  const int roundTrips = onlyTransfers > 0 ? 0 : kRoundTrips;
  const int transfers = onlyTransfers > 0 ? onlyTransfers : kTransfers;
  const std::string kind = transferKind(argc, args);
  itest::Mosquitto broker;
  itest::Signer signer;
  itest::ProcessOptions po;
  po.env = itest::agentEnv(broker, itest::Transport::tcp, signer);
  po.env["TOVA_USER"] = kAgent;
  po.env["TOVA_PASS"] = "pw";
  itest::ChildProcess agent(itest::agentPath(), po);
  if (!agent.waitForLine("verbunden und bereit", 15s)) {
    std::fprintf(stderr, "agent not ready:\n%s\n", agent.describe().c_str());
    return 1;
  }
  // The echo of the commands' output is read as a console reads it, and kept nowhere: keeping a
  // copy of tens of megabytes would time the reader's memory growing, not the agent.
  agent.discard();

  Tracker tracker;
  auto control = connectClient(broker, "bench-control");
  auto echoer = connectClient(broker, "bench-echo");
  if (!control || !echoer) {
    std::fprintf(stderr, "control side could not connect\n");
    return 1;
  }
  std::mutex pongMu;
  std::condition_variable pongCv;
  std::string lastPong;
  if (!subscribed(control->subscribe(
          proto::TopicRes("tova", kAgent), 1,
          [&](mqtt::Client&, const mqtt::Message& m) { tracker.onResult(m.payload); })) ||
      !subscribed(control->subscribe("bench/pong", 1,
                                     [&](mqtt::Client&, const mqtt::Message& m) {
                                       std::lock_guard lock(pongMu);
                                       lastPong = m.payload;
                                       pongCv.notify_all();
                                     })) ||
      !subscribed(control->subscribe(
          "bench/raw", 1,
          [&](mqtt::Client&, const mqtt::Message& m) { tracker.onBytes(m.payload.size()); })) ||
      !subscribed(echoer->subscribe("bench/ping", 1, [](mqtt::Client& c, const mqtt::Message& m) {
        c.publish("bench/pong", 1, false, m.payload);
      }))) {
    std::fprintf(stderr, "subscriptions failed\n");
    return 1;
  }
  const std::string cmdTopic = proto::TopicCmd("tova", kAgent);
  const long rssIdle = vmRSS(agent.pid());

  int failed = 0;
  int counter = 0;
  const auto signedCommand = [&](std::vector<std::string> argv, std::string* id) {
    proto::Command cmd = itest::newCommand(kAgent, std::move(argv));
    cmd.ID = "b" + std::to_string(++counter);
    *id = cmd.ID;
    return signer.envelope(cmd);
  };
  // Publishes a signed command and waits for its final result; the time, or -1 on failure.
  const auto roundTrip = [&](std::vector<std::string> argv, std::size_t bytes,
                             Tracker::Final* out) {
    std::string id;
    std::string env = signedCommand(std::move(argv), &id);
    const auto start = Clock::now();
    control->publish(cmdTopic, 1, false, std::move(env));
    Tracker::Final f;
    if (!tracker.waitFinal(id, bytes, 30s, &f)) return -1.0;
    const double took = ms(Clock::now() - start);
    if (out != nullptr) *out = f;
    return took;
  };

  // Warm-up of every path.
  for (int i = 0; i < 20; ++i) {
    Tracker::Final f;
    if (roundTrip({"true"}, 0, &f) < 0 || f.exit != 0) ++failed;
  }

  // Signed `true` one after the other, and its floor: a bare MQTT round trip, control -> broker
  // -> echo client -> broker -> control, and a bare posix_spawn+wait of /bin/true. The three are
  // interleaved so that each sees the machine in the same state.
  std::vector<double> cmdTimes;
  std::vector<double> mqttTimes;
  std::vector<double> spawnTimes;
  std::vector<double> verifyTimes;
  std::string verifyId;
  {
    // The payload the agent verifies for such a command: its JSON, signed as it is.
    proto::Command sampleCmd = itest::newCommand(kAgent, {"true"});
    sampleCmd.ID = "b" + std::to_string(counter + 1);
    verifyId = proto::WriteCommand(sampleCmd);
  }
  const BareVerify bareVerify(verifyId);
  const std::string truePath = trueOnPath();
  for (int i = 0; i < roundTrips; ++i) {
    Tracker::Final f;
    const double t = roundTrip({"true"}, 0, &f);
    if (t < 0 || f.exit != 0 || !f.err.empty()) {
      ++failed;
    } else {
      cmdTimes.push_back(t);
    }

    const std::string token = "ping-" + std::to_string(i);
    const auto pingStart = Clock::now();
    control->publish("bench/ping", 1, false, token);
    {
      std::unique_lock lock(pongMu);
      if (pongCv.wait_for(lock, 10s, [&] { return lastPong == token; })) {
        mqttTimes.push_back(ms(Clock::now() - pingStart));
      }
    }

    std::string prog = truePath;
    char* argv[] = {prog.data(), nullptr};
    pid_t pid = 0;
    const auto spawnStart = Clock::now();
    if (posix_spawn(&pid, prog.c_str(), nullptr, nullptr, argv, environ) == 0) {
      int status = 0;
      waitpid(pid, &status, 0);
      spawnTimes.push_back(ms(Clock::now() - spawnStart));
    }

    if (i % 10 == 0) {
      if (const double v = bareVerify.warm(20); v >= 0) verifyTimes.push_back(v);
    }
  }

  // A signed command without a process (empty argv, answered with an error result): what the
  // agent adds besides starting and waiting for the process.
  std::vector<double> emptyTimes;
  for (int i = 0; i < roundTrips / 4; ++i) {
    Tracker::Final f;
    const double t = roundTrip({}, 0, &f);
    if (t >= 0 && f.err == "leerer befehl") emptyTimes.push_back(t);
  }

  // 1 MiB of output shown by cat: a file of 64-byte lines, and one without a line feed (one echo
  // line), which sets the console's share apart.
  itest::TempDir tmp;
  const auto mibFile = [&](const char* name, std::size_t lineLength) {
    std::string data;
    data.reserve(kMiB);
    while (data.size() < kMiB) {
      data += std::string(lineLength - 1, 'x');
      data += '\n';
    }
    data.resize(kMiB);
    const std::string path = (tmp.path() / name).string();
    itest::writeFile(path, data);
    return path;
  };
  // One 1 MiB output delivered; its time, or -1 on failure.
  const auto deliverMiB = [&](const std::string& file) {
    Tracker::Final f;
    const double t = roundTrip({"cat", file}, kMiB, &f);
    return t < 0 || f.exit != 0 || f.bytes != kMiB || f.truncated ? -1.0 : t;
  };
  // The same amount through the broker as raw 16 KiB messages, echo client -> broker -> control.
  const std::string chunk(kRawMessage, 'x');
  const auto rawMiB = [&] {
    tracker.resetRaw();
    const auto start = Clock::now();
    for (std::size_t sent = 0; sent < kMiB; sent += kRawMessage) {
      echoer->publish("bench/raw", 1, false, chunk);
    }
    return tracker.waitRaw(kMiB, kMiB / kRawMessage, 30s) ? ms(Clock::now() - start) : -1.0;
  };
  const std::string linesFile = mibFile("lines.txt", 64);
  const std::string oneLineFile = mibFile("one-line.txt", kMiB + 1);
  // Interleaved, as the round trips are, so that the three see the machine in the same state.
  std::vector<double> mibTimes;
  std::vector<double> mibOneLineTimes;
  std::vector<double> rawTimes;
  const auto useBefore =
      std::array{threadUse(getpid()), threadUse(agent.pid()), threadUse(broker.pid())};
  for (int i = 0; i < transfers; ++i) {
    if (kind.empty() || kind == "lines") {
      if (const double t = deliverMiB(linesFile); t >= 0) {
        mibTimes.push_back(t);
      } else {
        ++failed;
      }
    }
    if (kind.empty() || kind == "line") {
      if (const double t = deliverMiB(oneLineFile); t >= 0) {
        mibOneLineTimes.push_back(t);
      } else {
        ++failed;
      }
    }
    if (kind.empty() || kind == "raw") {
      if (const double t = rawMiB(); t >= 0) rawTimes.push_back(t);
    }
  }
  if (!kind.empty()) {
    const auto useAfter =
        std::array{threadUse(getpid()), threadUse(agent.pid()), threadUse(broker.pid())};
    const std::vector<double>& times = kind == "lines"  ? mibTimes
                                       : kind == "line" ? mibOneLineTimes
                                                        : rawTimes;
    std::printf("%s: median %.2f ms, p10 %.2f, p90 %.2f\n", kind.c_str(), percentile(times, 0.5),
                percentile(times, 0.1), percentile(times, 0.9));
    const char* names[] = {"bench", "agent", "mosquitto"};
    for (std::size_t p = 0; p < 3; ++p) printUse(names[p], useBefore[p], useAfter[p], transfers);
  }
  if (onlyTransfers > 0) {
    const double raw = percentile(rawTimes, 0.5);
    if (kind.empty())
      std::printf(
          "1 MiB, 64-byte lines: median %.2f ms (%.2fx raw), one line: %.2f ms (%.2fx raw), "
          "raw 16 KiB x 64: %.2f ms; %d failed\n",
          percentile(mibTimes, 0.5), percentile(mibTimes, 0.5) / raw,
          percentile(mibOneLineTimes, 0.5), percentile(mibOneLineTimes, 0.5) / raw, raw, failed);
    control->disconnect(500ms);
    echoer->disconnect(500ms);
    agent.sendSignal(SIGINT);
    agent.waitExit(10s);
    return 0;
  }

  // 200 at once; each sleeps a second so that all of them run together.
  const int before = tracker.finals();
  std::vector<std::string> ids(kBurst);
  std::vector<std::string> envelopes;
  for (int i = 0; i < kBurst; ++i)
    envelopes.push_back(signedCommand({"sleep", "1"}, &ids[static_cast<std::size_t>(i)]));
  std::atomic<bool> sampling{true};
  long rssPeak = rssIdle;
  const long threadsIdle = threadCount(agent.pid());
  long threadsPeak = threadsIdle;
  std::thread sampler([&] {
    while (sampling) {
      rssPeak = std::max(rssPeak, vmRSS(agent.pid()));
      threadsPeak = std::max(threadsPeak, threadCount(agent.pid()));
      std::this_thread::sleep_for(20ms);
    }
  });
  const auto burstStart = Clock::now();
  for (std::string& e : envelopes) control->publish(cmdTopic, 1, false, std::move(e));
  const bool allDone = tracker.waitFinals(before + kBurst, 60s);
  const double burstTook = ms(Clock::now() - burstStart);
  sampling = false;
  sampler.join();
  int burstFailed = 0;
  for (const std::string& id : ids) {
    const Tracker::Final f = tracker.final(id);
    if (!f.done || f.exit != 0 || !f.err.empty()) ++burstFailed;
  }
  failed += burstFailed;
  const long rssAfter = vmRSS(agent.pid());

  const double cmdP50 = percentile(cmdTimes, 0.5);
  const double cmdP99 = percentile(cmdTimes, 0.99);
  const double floorP50 =
      percentile(mqttTimes, 0.5) + percentile(spawnTimes, 0.5) + percentile(verifyTimes, 0.5);
  const double floorP99 =
      percentile(mqttTimes, 0.99) + percentile(spawnTimes, 0.99) + percentile(verifyTimes, 0.99);
  const double mib = percentile(mibTimes, 0.5);
  const double raw = percentile(rawTimes, 0.5);

  const double mibOneLine = percentile(mibOneLineTimes, 0.5);
  const double mqttP50 = percentile(mqttTimes, 0.5);
  const double spawnP50 = percentile(spawnTimes, 0.5);
  std::vector<Row> rows = {
      {"signed `true` round trip p50", fixed(cmdP50, 3, " ms"),
       "floor " + fixed(floorP50, 3, " ms (") + fixed(cmdP50 / floorP50, 2, "x)"), "<= 1.15x floor"},
      {"signed `true` round trip p99", fixed(cmdP99, 3, " ms"),
       "floor " + fixed(floorP99, 3, " ms (") + fixed(cmdP99 / floorP99, 2, "x)"),
       "<= 2x floor p99"},
      {"  signed empty command p50 (no process)", fixed(percentile(emptyTimes, 0.5), 3, " ms"), "",
       ""},
      {"  floor: MQTT round trip p50/p99",
       fixed(mqttP50, 3) + " / " + fixed(percentile(mqttTimes, 0.99), 3, " ms"), "", ""},
      {"  floor: posix_spawn+wait " + truePath + " p50/p99",
       fixed(spawnP50, 3) + " / " + fixed(percentile(spawnTimes, 0.99), 3, " ms"), "", ""},
      {"  floor: OpenSSL Ed25519 verify, warm, p50/p99",
       fixed(percentile(verifyTimes, 0.5), 3) + " / " +
           fixed(percentile(verifyTimes, 0.99), 3, " ms"),
       "", ""},
      {"1 MiB output, 64-byte lines (median)", fixed(mib, 2, " ms"),
       "raw 16 KiB x 64: " + fixed(raw, 2, " ms (") + fixed(mib / raw, 2, "x)"), "<= 2x raw"},
      {"1 MiB output, one line (median)", fixed(mibOneLine, 2, " ms"),
       fixed(mibOneLine / raw, 2, "x raw"), "<= 1.5x raw"},
      {"200 commands at once (sleep 1)",
       fixed(burstTook, 0, " ms") + (allDone ? ", all done" : ", NOT all done"),
       fixed(burstFailed, 0, " failed"), "all complete, 0 failed"},
      {"agent threads, 200 running (peak)", fixed(static_cast<double>(threadsPeak), 0),
       "idle: " + fixed(static_cast<double>(threadsIdle), 0), "<= 16"},
      {"agent VmRSS idle", fixed(static_cast<double>(rssIdle), 0, " KiB"), "", "< 8192 KiB"},
      {"agent VmRSS peak, 200 running", fixed(static_cast<double>(rssPeak), 0, " KiB"),
       "after: " + fixed(static_cast<double>(rssAfter), 0, " KiB"), "< 16384 KiB"},
      {"failed commands (all parts)", fixed(failed, 0), "", "0"},
  };
  std::printf("%-48s %-26s %-34s %s\n", "measure", "figure", "against", "target");
  for (const Row& r : rows) {
    std::printf("%-48s %-26s %-34s %s\n", r.what.c_str(), r.figure.c_str(), r.against.c_str(),
                r.target.c_str());
  }
  std::printf("(%zu/%d round trips, %zu/%d MiB transfers, %zu/%d raw transfers measured)\n",
              cmdTimes.size(), kRoundTrips, mibTimes.size(), kTransfers, rawTimes.size(),
              kTransfers);

  control->disconnect(500ms);
  echoer->disconnect(500ms);
  agent.sendSignal(SIGINT);
  agent.waitExit(10s);
  return 0;
}
