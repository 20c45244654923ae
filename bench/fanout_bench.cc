// One command on many agents: N real tova-agent processes (default 200, or the first argument)
// logged in to one local mosquitto (tcp, TCP_NODELAY), and `tova-ctl run --all -- true` as an
// operator types it, timed from its start to its exit (connect, finding the agents online,
// 200 signed envelopes, every final result, the summary table). Next to it, measured in the
// same run: `tova-ctl run AGENT -- true` on one agent, and `tova-ctl status` (connecting and
// finding the agents, the fixed part of a run on all). Three runs of each; the median and the
// spread are shown. Also: results lost (agents without exit 0 in the table) and the agents'
// resident memory in all; and for output of 64 KiB and 1 MiB per agent (into --out files), the
// time, tova-ctl's peak resident memory and its most threads at once. Each time runs from just
// before tova-ctl is started to the moment it exits, seen through a pidfd as it happens. Prints
// tables; asserts nothing.
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "broker_fixture.h"
#include "pki.h"
#include "signer.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kRuns = 3;

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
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

std::string fixed(double v, int decimals, const char* unit = "") {
  std::ostringstream out;
  out << std::fixed << std::setprecision(decimals) << v << unit;
  return out.str();
}

struct Timed {
  double ms = -1;
  int code = -1;
  std::string out, err;
};

// A figure of /proc/PID/status ("VmHWM:", "Threads:"), or -1.
long procStatus(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

struct Peak {
  long rssKiB = -1;
  long threads = -1;
};

Timed runCtl(const std::map<std::string, std::string>& env, std::vector<std::string> args,
             Peak* peak = nullptr) {
  Timed t;
  const auto start = Clock::now();
  itest::ChildProcess ctl(TOVA_CTL_PATH, {.args = std::move(args), .env = env});
  // Readable the moment the process ends (it is reaped below); meanwhile its memory and threads
  // are sampled every millisecond when asked for.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, ctl.pid(), 0));
  Clock::time_point end{};
  while (pidfd >= 0 && Clock::now() - start < 120s) {
    if (peak != nullptr) {
      peak->rssKiB = std::max(peak->rssKiB, procStatus(ctl.pid(), "VmHWM:"));
      peak->threads = std::max(peak->threads, procStatus(ctl.pid(), "Threads:"));
    }
    pollfd p{pidfd, POLLIN, 0};
    if (poll(&p, 1, peak != nullptr ? 1 : 1000) > 0) {
      end = Clock::now();
      break;
    }
  }
  if (pidfd >= 0) close(pidfd);
  const std::optional<int> code = ctl.waitExit(120s);
  if (end == Clock::time_point{}) end = Clock::now();  // no pidfd: as the wait saw it
  t.ms = ms(end - start);
  t.code = code.value_or(-1);
  t.out = ctl.text(itest::Stream::out);
  t.err = ctl.text(itest::Stream::err);
  return t;
}

// Rows of the summary table whose EXIT column says 0.
int exitedZero(const std::string& table) {
  std::istringstream in(table);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream cols(line);
    std::string agent, exit;
    if (cols >> agent >> exit && agent != "AGENT" && exit == "0") ++n;
  }
  return n;
}

// Median and spread (max - min) of three or more figures.
std::pair<double, double> medianSpread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.back() - v.front()};
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 200;
  // Each agent holds a connection at the broker, and the test support reads two pipes of each.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  // max_connections is unlimited by default (the file limit above); the queue per client is not:
  // a fan-out's results all go to tova-ctl, as the README says.
  itest::Mosquitto broker(itest::BrokerOptions{.extraConfig = "max_queued_messages 0\n"});
  itest::TempDir keys;
  {
    itest::ChildProcess keygen(TOVA_CTL_PATH, {.args = {"keygen", keys.path().string()}});
    if (keygen.waitExit(10s) != 0) {
      std::fprintf(stderr, "keygen failed:\n%s\n", keygen.describe().c_str());
      return 1;
    }
  }
  itest::Signer unused;
  std::vector<std::unique_ptr<itest::ChildProcess>> agents;
  const auto startAgents = Clock::now();
  for (int i = 0; i < n; ++i) {
    itest::ProcessOptions po;
    po.env = itest::agentEnv(broker, itest::Transport::tcp, unused);
    po.env["TOVA_SIGN_PUB"] = (keys.path() / "tova-ctl.pub").string();
    char name[32];
    std::snprintf(name, sizeof name, "bench-%03d", i);
    po.env["TOVA_USER"] = name;
    po.env["TOVA_PASS"] = "pw";
    agents.push_back(std::make_unique<itest::ChildProcess>(itest::agentPath(), po));
  }
  for (auto& a : agents) {
    if (!a->waitForLine("verbunden und bereit", 60s)) {
      std::fprintf(stderr, "agent not ready:\n%s\n", a->describe().c_str());
      return 1;
    }
  }
  std::fprintf(stderr, "%d agents ready after %.0f ms\n", n, ms(Clock::now() - startAgents));

  const std::map<std::string, std::string> env = {
      {"TOVA_CTL_BROKER", broker.url(itest::Transport::tcp)},
      {"TOVA_CTL_KEY", (keys.path() / "tova-ctl.key").string()},
  };
  std::vector<double> fan, single, status;
  int lost = 0;
  int fanRuns = 0;
  for (int run = 0; run < kRuns; ++run) {
    Timed one = runCtl(env, {"run", "bench-000", "--", "true"});
    if (one.code != 0) std::fprintf(stderr, "single run: exit %d\n%s", one.code, one.err.c_str());
    single.push_back(one.ms);
    status.push_back(runCtl(env, {"status"}).ms);
    Timed all = runCtl(env, {"run", "--all", "--", "true"});
    const int ok = exitedZero(all.out);
    lost += n - ok;
    ++fanRuns;
    if (all.code != 0 || ok != n) {
      std::fprintf(stderr, "fan-out run: exit %d, %d of %d exited 0\n%s", all.code, ok, n,
                   all.err.substr(0, 2000).c_str());
    }
    fan.push_back(all.ms);
  }
  // Output per agent, into --out files: time, tova-ctl's peak memory and threads.
  // Each with the history off, and on (a file of its own per run).
  struct Sized {
    std::string name;
    const char* script;
    bool history;
    std::vector<double> ms;
    Peak peak;
    int lost = 0;
  };
  std::vector<Sized> sized;
  for (bool history : {false, true}) {
    const std::string h = history ? ", history" : "";
    sized.push_back({"true" + h, "true", history, {}, {}, 0});
    sized.push_back({"64 KiB" + h, "head -c 65536 /dev/zero | tr '\\0' a", history, {}, {}, 0});
    sized.push_back({"1 MiB" + h, "head -c 1048576 /dev/zero | tr '\\0' a", history, {}, {}, 0});
  }
  for (Sized& z : sized) {
    for (int run = 0; run < kRuns; ++run) {
      itest::TempDir out;
      std::map<std::string, std::string> runEnv = env;
      runEnv["TOVA_CTL_HISTORY"] =
          z.history ? (out.path() / "history.sqlite").string() : std::string("off");
      Timed t = runCtl(runEnv,
                       {"run", "--all", "--out", (out.path() / "out").string(), "--", "sh", "-c",
                        z.script},
                       &z.peak);
      const int ok = exitedZero(t.out);
      z.lost += n - ok;
      if (t.code != 0 || ok != n) {
        std::fprintf(stderr, "%s: exit %d, %d of %d exited 0\n%s", z.name.c_str(), t.code, ok, n,
                     t.err.substr(0, 2000).c_str());
      }
      z.ms.push_back(t.ms);
    }
  }
  long rss = 0;
  for (auto& a : agents) rss += std::max(0L, vmRSS(a->pid()));

  const auto [fanMs, fanSpread] = medianSpread(fan);
  const auto [oneMs, oneSpread] = medianSpread(single);
  const auto [statusMs, statusSpread] = medianSpread(status);
  std::printf(
      "tova-ctl run --all -- true on %d agents, one mosquitto (tcp), %d runs; median "
      "(spread)\n\n",
      n, kRuns);
  std::printf("%-34s %-20s %-22s %-8s %s\n", "what", "figure", "reference", "ratio", "target");
  std::printf("%-34s %-20s %-22s %-8s %s\n", "run --all -- true, until exit",
              (fixed(fanMs, 0, " ms") + " (" + fixed(fanSpread, 0) + ")").c_str(),
              (fixed(oneMs, 0, " ms") + " (" + fixed(oneSpread, 0) + ") 1 agent").c_str(),
              fixed(fanMs / oneMs, 1, "x").c_str(), "<= 2000 ms for 200");
  std::printf("%-34s %-20s %-22s %-8s %s\n", "of it: connect and find the agents",
              (fixed(statusMs, 0, " ms") + " (" + fixed(statusSpread, 0) + ")").c_str(),
              "tova-ctl status", fixed(statusMs / fanMs, 2, "x").c_str(), "");
  std::printf("%-34s %-20s %-22s %-8s %s\n", "time per agent", fixed(fanMs / n, 2, " ms").c_str(),
              fixed(oneMs, 0, " ms 1 agent alone").c_str(),
              fixed(fanMs / n / oneMs, 3, "x").c_str(), "");
  std::printf("%-34s %-20s %-22s %-8s %s\n", "results lost (no exit 0)",
              (std::to_string(lost) + " of " + std::to_string(n * fanRuns)).c_str(), "-", "-", "0");
  std::printf("%-34s %-20s %-22s %-8s %s\n", "agents' resident memory, in all",
              fixed(static_cast<double>(rss) / 1024.0, 1, " MiB").c_str(),
              fixed(static_cast<double>(rss) / n, 0, " KiB per agent").c_str(), "-", "-");
  std::printf("\nrun --all --out DIR -- sh -c OUTPUT on %d agents, %d runs; median (spread)\n\n",
              n, kRuns);
  // The reference of each row: the same output with the history off (itself for those).
  std::printf("%-18s %-16s %-26s %-8s %-10s %-18s %-14s %s\n", "output", "figure", "reference",
              "ratio", "target", "ctl peak RSS", "ctl threads", "lost");
  for (std::size_t i = 0; i < sized.size(); ++i) {
    const Sized& z = sized[i];
    const Sized& ref = sized[i % 3];
    const auto [m, spread] = medianSpread(z.ms);
    const double refMs = medianSpread(ref.ms).first;
    std::printf("%-18s %-16s %-26s %-8s %-10s %-18s %-14s %s\n", z.name.c_str(),
                (fixed(m, 0, " ms") + " (" + fixed(spread, 0) + ")").c_str(),
                (fixed(refMs, 0, " ms ") + ref.name).c_str(), fixed(m / refMs, 2, "x").c_str(),
                z.history && i % 3 == 2 ? (n >= 1000 ? "<= 1.30x" : "<= 1.10x") : "",
                (fixed(static_cast<double>(z.peak.rssKiB) / 1024.0, 1, " MiB") + " (<= 128)").c_str(),
                (std::to_string(z.peak.threads) + " (<= 12)").c_str(),
                (std::to_string(z.lost) + " of " + std::to_string(n * kRuns)).c_str());
  }
  return 0;
}
