// The command line as an operator meets it, whole processes timed from start to exit:
//   `tova-ctl run AGENT -- true` on one real agent through a local mosquitto (tcp), beside
//     `ssh` to 127.0.0.1 running `true` over a ControlMaster connection that is already up, to a
//     throwaway sshd of this bench (its own host key and configuration on a free loopback port,
//     started as a child and stopped by its pid; the row is skipped where sshd is missing);
//   `tova-ctl status` with N agents online (default 200, or the first argument; 0 leaves it out),
//     beside its target.
// Each figure is the median of --runs (default 3) rounds of 11 processes; the spread of the
// rounds' medians is shown beside it. The operator's history file is in a home of the bench, as
// it is for a person. Prints a table; asserts nothing.
//
// TOVA_BENCH_WRAP="strace -f -ttt -o FILE" runs one more `tova-ctl run` under that command
// after the table, for looking at where its time goes.
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
#include "sshd.h"

using bench::Sshd;
using bench::run;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kPerRound = 11;

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

std::string fixed(double v, int decimals, const char* unit = "") {
  std::ostringstream out;
  out << std::fixed << std::setprecision(decimals) << v << unit;
  return out.str();
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One whole process, start to exit, in ms; -1 when it failed. Spawned and reaped here with a
// blocking wait: the test support's waitExit looks every 5 ms, too coarse for these figures.
// Its output goes to /dev/null; a failure's is in the file err names, when given.
double timed(const std::filesystem::path& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, std::string* err = nullptr) {
  std::vector<std::string> argStore{program.string()};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (const auto& [k, v] : env) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (std::string& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  const std::string errFile = err != nullptr ? "/tmp/tova-ctl-bench-err." + std::to_string(getpid())
                                             : std::string("/dev/null");
  posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const auto start = Clock::now();
  const int rc = posix_spawn(&pid, argStore[0].c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  const bool ok = rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
                  WEXITSTATUS(status) == 0;
  const double took = ms(Clock::now() - start);
  if (err != nullptr) {
    if (!ok) {
      std::ifstream in(errFile);
      std::ostringstream text;
      text << in.rdbuf();
      *err = program.string() + ": " + text.str();
    }
    std::filesystem::remove(errFile);
  }
  return ok ? took : -1;
}

struct Figure {
  double median = -1;
  double spread = 0;
  int failed = 0;
};

// runs rounds of kPerRound calls of f; the median of the rounds' medians and their spread.
template <class F>
Figure rounds(int runs, F f) {
  Figure fig;
  std::vector<double> medians;
  for (int r = 0; r < runs; ++r) {
    std::vector<double> times;
    for (int i = 0; i < kPerRound; ++i) {
      const double t = f();
      if (t < 0) {
        ++fig.failed;
      } else {
        times.push_back(t);
      }
    }
    if (!times.empty()) medians.push_back(median(times));
  }
  if (medians.empty()) return fig;
  std::sort(medians.begin(), medians.end());
  fig.median = medians[medians.size() / 2];
  fig.spread = medians.back() - medians.front();
  return fig;
}

std::string show(const Figure& f) {
  if (f.median < 0) return "failed";
  return fixed(f.median, 2, " ms") + " (" + fixed(f.spread, 2) + ")";
}

int argAfter(int argc, char** argv, std::string_view flag, int fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == flag) return std::atoi(argv[i + 1]);
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const int agentsForStatus = argc > 1 && argv[1][0] != '-' ? std::atoi(argv[1]) : 200;
  const int runs = std::max(1, argAfter(argc, argv, "--runs", 3));
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  itest::Mosquitto broker;
  itest::TempDir keys;
  itest::TempDir home;
  if (!run(TOVA_CTL_PATH, {"keygen", keys.path().string()})) {
    std::fprintf(stderr, "keygen failed\n");
    return 1;
  }
  itest::Signer unused;
  const auto startAgent = [&](const std::string& name) {
    itest::ProcessOptions po;
    po.env = itest::agentEnv(broker, itest::Transport::tcp, unused);
    po.env["TOVA_SIGN_PUB"] = (keys.path() / "tova-ctl.pub").string();
    po.env["TOVA_USER"] = name;
    po.env["TOVA_PASS"] = "pw";
    return std::make_unique<itest::ChildProcess>(itest::agentPath(), po);
  };
  std::vector<std::unique_ptr<itest::ChildProcess>> agents;
  agents.push_back(startAgent("bench-pc"));
  if (!agents.back()->waitForLine("verbunden und bereit", 15s)) {
    std::fprintf(stderr, "agent not ready:\n%s\n", agents.back()->describe().c_str());
    return 1;
  }
  agents.back()->discard();

  const std::map<std::string, std::string> env = {
      {"TOVA_CTL_BROKER", broker.url(itest::Transport::tcp)},
      {"TOVA_CTL_KEY", (keys.path() / "tova-ctl.key").string()},
      {"HOME", home.path().string()},
      {"PATH", "/usr/bin:/bin"},
  };
  std::string err;
  // Warm-up: the binaries in the page cache, the history file made.
  for (int i = 0; i < 3; ++i) {
    if (timed(TOVA_CTL_PATH, {"run", "bench-pc", "--", "true"}, env, &err) < 0) {
      std::fprintf(stderr, "tova-ctl run failed:\n%s\n", err.c_str());
      return 1;
    }
  }
  Sshd sshd;
  Figure ssh;
  if (sshd.reason().empty()) {
    for (int i = 0; i < 3; ++i) timed("/usr/bin/ssh", sshd.command("true"), env);
  }
  // Interleaved, so that both see the machine in the same state.
  std::vector<double> ctlTimes;
  std::vector<double> sshTimes;
  Figure ctl = rounds(runs, [&] {
    const double t = timed(TOVA_CTL_PATH, {"run", "bench-pc", "--", "true"}, env);
    if (sshd.reason().empty()) sshTimes.push_back(timed("/usr/bin/ssh", sshd.command("true"), env));
    return t;
  });
  if (sshd.reason().empty()) {
    // The ssh times of the same rounds, in the same shape.
    std::size_t next = 0;
    ssh = rounds(runs, [&] { return next < sshTimes.size() ? sshTimes[next++] : -1.0; });
  }
  const Figure historyOff = rounds(runs, [&] {
    return timed(TOVA_CTL_PATH, {"run", "--history", "off", "bench-pc", "--", "true"}, env);
  });
  const Figure version = rounds(runs, [&] { return timed(TOVA_CTL_PATH, {"--help"}, env); });

  Figure status;
  if (agentsForStatus > 0) {
    for (int i = 1; i < agentsForStatus; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "bench-%03d", i);
      agents.push_back(startAgent(name));
    }
    // The first one is ready already, and its output is no longer kept.
    for (std::size_t i = 1; i < agents.size(); ++i) {
      auto& a = agents[i];
      if (!a->waitForLine("verbunden und bereit", 60s)) {
        std::fprintf(stderr, "agent not ready:\n%s\n", a->describe().c_str());
        return 1;
      }
    }
    status = rounds(runs, [&] { return timed(TOVA_CTL_PATH, {"status"}, env); });
  }

  std::printf("whole processes, start to exit; median of %d rounds of %d (spread of the rounds)\n\n",
              runs, kPerRound);
  std::printf("%-44s %-20s %-26s %-8s %s\n", "what", "figure", "reference", "ratio", "target");
  const auto row = [](const std::string& what, const Figure& f, const std::string& ref,
                      double refMs, const std::string& target) {
    const std::string ratio = f.median > 0 && refMs > 0 ? fixed(f.median / refMs, 2, "x") : "-";
    std::printf("%-44s %-20s %-26s %-8s %s\n", what.c_str(), show(f).c_str(), ref.c_str(),
                ratio.c_str(), target.c_str());
  };
  if (sshd.reason().empty()) {
    row("tova-ctl run AGENT -- true", ctl, "ssh ControlMaster " + show(ssh), ssh.median,
        "<= 0.5x ssh");
  } else {
    row("tova-ctl run AGENT -- true", ctl, "ssh: skipped", -1, "<= 0.5x ssh");
    std::printf("  (ssh row skipped: %s)\n", sshd.reason().c_str());
  }
  row("  the same, --history off", historyOff, "run with history " + show(ctl), ctl.median, "");
  row("  tova-ctl --help (start and exit only)", version, "run " + show(ctl), ctl.median, "");
  if (agentsForStatus > 0) {
    row("tova-ctl status, " + std::to_string(agentsForStatus) + " agents", status, "target 50 ms",
        50, "<= 50 ms");
  }
  const int failed = ctl.failed + ssh.failed + historyOff.failed + version.failed + status.failed;
  std::printf("failed processes: %d\n", failed);

  if (const char* wrap = std::getenv("TOVA_BENCH_WRAP"); wrap != nullptr && *wrap != '\0') {
    std::vector<std::string> words;
    std::istringstream in(wrap);
    for (std::string w; in >> w;) words.push_back(w);
    const std::string program = words.front();
    words.erase(words.begin());
    for (const char* a : {TOVA_CTL_PATH, "run", "bench-pc", "--", "true"}) words.emplace_back(a);
    itest::ChildProcess p(program, {.args = words, .env = env});
    p.waitExit(60s);
  }
  for (auto& a : agents) a->sendSignal(SIGINT);
  for (auto& a : agents) a->waitExit(10s);
  return 0;
}
