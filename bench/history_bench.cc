// What recording costs a run: `tova-ctl run` of a command writing 1 MiB, against the agent
// binary through one local mosquitto (tcp), with the history off and with a history file,
// alternating, all in one run. The time is the whole tova-ctl process, start to exit, as the
// operator waits for it. Prints the medians, the spread, their ratio and the target; asserts
// nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "agent_process.h"
#include "broker_fixture.h"
#include "pki.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kRuns = 15;  // of each kind
constexpr std::size_t kMiB = 1048576;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main() {
  itest::Mosquitto broker;
  itest::TempDir dir;
  itest::ChildProcess keygen(TOVA_CTL_PATH, {.args = {"keygen", dir.path().string()}});
  if (keygen.waitExit(10s) != 0) {
    std::fprintf(stderr, "keygen failed:\n%s\n", keygen.describe().c_str());
    return 1;
  }
  itest::ProcessOptions po;
  po.env = {{"TOVA_BROKER", broker.url(itest::Transport::tcp)},
            {"TOVA_USER", "bench-pc"},
            {"TOVA_SIGN_PUB", (dir.path() / "tova-ctl.pub").string()},
            {"PATH", "/usr/bin:/bin"}};
  itest::ChildProcess agent(itest::agentPath(), po);
  if (!agent.waitForLine("verbunden und bereit", 15s)) {
    std::fprintf(stderr, "agent not ready:\n%s\n", agent.describe().c_str());
    return 1;
  }

  const std::string history = (dir.path() / "history.sqlite").string();
  // One MiB exactly: the agent's cap, reached but not exceeded.
  const std::vector<std::string> args = {"run", "bench-pc",           "--",       "head",
                                         "-c",  std::to_string(kMiB), "/dev/zero"};
  const auto once = [&](const std::string& historySetting) -> double {
    std::map<std::string, std::string> env = {
        {"TOVA_CTL_BROKER", broker.url(itest::Transport::tcp)},
        {"TOVA_CTL_KEY", (dir.path() / "tova-ctl.key").string()},
        {"TOVA_CTL_HISTORY", historySetting}};
    const auto start = Clock::now();
    itest::ChildProcess ctl(TOVA_CTL_PATH, {.args = args, .env = env});
    const std::optional<int> code = ctl.waitExit(60s);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (code != 0 || ctl.text(itest::Stream::out).size() != kMiB) {
      std::fprintf(stderr, "run failed:\n%s\n", ctl.describe().c_str());
      return -1;
    }
    return ms;
  };

  once("off");  // warms up the broker, the agent and the file cache
  once(history);
  std::vector<double> off, on;
  for (int i = 0; i < kRuns; ++i) {
    const double a = once("off");
    const double b = once(history);
    if (a < 0 || b < 0) return 1;
    off.push_back(a);
    on.push_back(b);
  }
  const double mOff = median(off), mOn = median(on);
  const auto spread = [](const std::vector<double>& v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f-%.1f", *std::min_element(v.begin(), v.end()),
                  *std::max_element(v.begin(), v.end()));
    return std::string(buf);
  };
  std::printf("%-44s %-12s %-14s %s\n", "measure (median of 15, ms)", "figure", "spread", "");
  std::printf("%-44s %-12.1f %-14s\n", "tova-ctl run, 1 MiB output, history off", mOff,
              spread(off).c_str());
  std::printf("%-44s %-12.1f %-14s\n", "tova-ctl run, 1 MiB output, history file", mOn,
              spread(on).c_str());
  std::printf("%-44s %-12.2f %-14s %s\n", "ratio with/without", mOn / mOff, "", "target <= 1.10x");
  std::printf("(history file after %d recorded runs: %.1f MiB)\n", kRuns + 1,
              static_cast<double>(std::filesystem::file_size(history)) / kMiB);
  return 0;
}
