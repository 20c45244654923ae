// The live actions measured through a local mosquitto with the real agent: put and get of a
// 100 MiB file by tova-ctl over tcp and wss, beside the raw MQTT throughput of our client (1 MiB
// QoS 1 messages from one client to another through the same broker) in the same run, target
// at least 0.5x of it; and the round trip of one shell line ("echo x" typed, its output back)
// beside that of a signed command running "echo x", target at most 1.2x. The same file is copied
// with scp to a throwaway sshd on 127.0.0.1 (over a master connection that is up before it is
// timed) in the same run; the row says why where sshd is missing. Prints tables; asserts nothing.
// TOVA_BENCH_RAW=1 measures only raw MQTT with the publisher or the subscriber over WebSocket:
// mosquitto 2.0.11 hands large messages to WebSocket subscribers at about one per second.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <map>
#include <optional>
#include <mutex>
#include <thread>
#include <random>
#include <string>
#include <vector>

#include "agent_process.h"
#include "broker_fixture.h"
#include "control/live.h"
#include "ctl/keys.h"
#include "mqtt/client.h"
#include <openssl/ssl.h>
#include "signer.h"
#include "sshd.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using itest::ChildProcess;
using itest::Transport;

constexpr std::size_t kFileBytes = 100u << 20;
constexpr int kRoundTrips = 30;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double mbps(std::size_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / seconds(d);
}


// 100 messages of 1 MiB, QoS 1, from one client to another through the broker (the subscriber
// over subOver when given): the time from the first publish to the last message received, or to
// the end of a 20 s wait.
double rawMqtt(const itest::Mosquitto& broker, Transport t, std::optional<Transport> subOver = {}) {
  auto make = [&](const std::string& id, Transport over) {
    mqtt::Options o;
    o.broker = broker.url(over);
    o.clientId = id;
    o.maxIncomingPacketBytes = 4u << 20;
    if (over == Transport::wss || over == Transport::tls) {
      std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
      SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
      SSL_CTX_load_verify_locations(ctx.get(), broker.caFile().c_str(), nullptr);
      o.tls = ctx;
    }
    auto c = std::make_shared<mqtt::Client>(std::move(o));
    auto tok = c->connect();
    tok->wait();
    return c;
  };
  auto sub = make("bench-sub", subOver.value_or(t));
  auto pub = make("bench-pub", t);
  std::mutex mu;
  std::condition_variable cv;
  int got = 0;
  auto s = sub->subscribe("bench/raw", 1, [&](mqtt::Client&, const mqtt::Message&) {
    std::lock_guard lock(mu);
    ++got;
    cv.notify_all();
  });
  s->wait();
  const std::string payload(1u << 20, 'r');
  const auto t0 = Clock::now();
  for (int i = 0; i < 100; ++i) pub->publish("bench/raw", 1, false, payload);
  {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 20s, [&] { return got == 100; });
  }
  const auto d = Clock::now() - t0;
  pub->disconnect(500ms);
  sub->disconnect(500ms);
  // What arrived within the wait: a stalled broker shows as the rate it managed.
  return mbps(static_cast<std::size_t>(got) << 20, d);
}

double ctlTransfer(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  const auto t0 = Clock::now();
  ChildProcess p(TOVA_CTL_PATH, {.args = args, .env = env});
  const auto code = p.waitExit(600s);
  const auto d = Clock::now() - t0;
  if (code != 0) {
    std::printf("  %s failed: %s\n", args[0].c_str(), p.describe().c_str());
    return 0;
  }
  return mbps(kFileBytes, d);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main() {
  itest::Mosquitto broker;
  itest::TempDir dir;
  if (auto st = ctl::generateKeyPair(dir.path().string()); !st) {
    std::printf("keygen: %s\n", st.error().text().c_str());
    return 1;
  }
  itest::Signer unused;
  auto env = itest::agentEnv(broker, Transport::tcp, unused);
  env["TOVA_SIGN_PUB"] = (dir.path() / "tova-ctl.pub").string();
  env["TOVA_USER"] = "pc-bench";
  ChildProcess agent(itest::agentPath(), {.env = env});
  if (!agent.waitForLine("verbunden und bereit", 15s)) {
    std::printf("agent: %s\n", agent.describe().c_str());
    return 1;
  }
  agent.discard();
  const fs::path local = dir.path() / "file.bin";
  {
    std::mt19937_64 gen(1);
    std::string bytes(kFileBytes, '\0');
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      const std::uint64_t v = gen();
      std::memcpy(bytes.data() + i, &v, 8);
    }
    std::ofstream(local, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  // The reference of ssh: the same file to a throwaway sshd on loopback.
  bench::Sshd sshd;
  auto scp = [&]() -> double {
    if (!sshd.reason().empty()) return 0;
    const auto t0 = Clock::now();
    ChildProcess p("/usr/bin/scp", {.args = sshd.scp(local.string(), (dir.path() / "scp.bin").string()),
                                    .env = {{"PATH", "/usr/bin:/bin"}}});
    if (p.waitExit(600s) != 0) {
      std::printf("  scp failed: %s\n", p.describe().c_str());
      return 0;
    }
    return mbps(kFileBytes, Clock::now() - t0);
  };

  // TOVA_BENCH_RAW: raw MQTT with only one side over WebSocket, each way.
  if (std::getenv("TOVA_BENCH_RAW") != nullptr) {
    for (auto [t, sub] : std::vector<std::pair<Transport, Transport>>{{Transport::ws, Transport::tcp}, {Transport::tcp, Transport::ws}}) {
      const auto t0 = Clock::now();
      const double raw = rawMqtt(broker, t, sub);
      std::printf("raw pub %s sub %s %.1f MB/s (%.1f s)\n", itest::transportName(t), itest::transportName(sub), raw, seconds(Clock::now() - t0));
      std::fflush(stdout);
    }
    return 0;
  }
  // TOVA_BENCH_PERF=SECONDS: a put and a get over tcp after a pause of SECONDS, after "ready"
  // (for a profiler started then).
  if (const char* only = std::getenv("TOVA_BENCH_PERF")) {
    const std::map<std::string, std::string> e = {
        {"TOVA_CTL_BROKER", broker.url(Transport::tcp)},
        {"TOVA_CTL_KEY", (dir.path() / "tova-ctl.key").string()},
        {"TOVA_CTL_HISTORY", "off"}};
    const fs::path remote = dir.path() / "remote.bin";
    ctlTransfer({"put", "pc-bench", local.string(), remote.string()}, e);
    std::printf("ready %d\n", static_cast<int>(agent.pid()));
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(only)));
    const double put = ctlTransfer({"put", "pc-bench", local.string(), remote.string()}, e);
    fs::remove(dir.path() / "back.bin");
    const double get = ctlTransfer({"get", "pc-bench", remote.string(), (dir.path() / "back.bin").string()}, e);
    std::printf("put %.1f MB/s, get %.1f MB/s\n", put, get);
    return 0;
  }
  std::printf("100 MiB through a local mosquitto (MB/s; target: put and get at least 0.5x raw)\n");
  std::printf("%-5s %10s %10s %10s %10s %9s %9s %9s %9s\n", "over", "raw MQTT", "scp", "put", "get",
              "put/raw", "get/raw", "put/scp", "get/scp");
  for (Transport t : {Transport::tcp, Transport::wss}) {
    const std::map<std::string, std::string> ctlEnv = {
        {"TOVA_CTL_BROKER", broker.url(t)},
        {"TOVA_CTL_CA", broker.caFile().string()},
        {"TOVA_CTL_KEY", (dir.path() / "tova-ctl.key").string()},
        {"TOVA_CTL_HISTORY", "off"},
    };
    const double raw = rawMqtt(broker, t);
    const fs::path remote = dir.path() / "remote.bin";
    const fs::path back = dir.path() / "back.bin";
    fs::remove(back);
    const double put = ctlTransfer({"put", "pc-bench", local.string(), remote.string()}, ctlEnv);
    const double get = ctlTransfer({"get", "pc-bench", remote.string(), back.string()}, ctlEnv);
    const double sc = scp();
    std::printf("%-5s %10.1f %10.1f %10.1f %10.1f %8.2fx %8.2fx %8.2fx %8.2fx\n",
                t == Transport::tcp ? "tcp" : "wss", raw, sc, put, get, put / raw, get / raw,
                sc > 0 ? put / sc : 0.0, sc > 0 ? get / sc : 0.0);
  }
  if (!sshd.reason().empty()) std::printf("scp not measured: %s\n", sshd.reason().c_str());
  std::printf("\n");

  // Round trips on one link: a signed command running echo, and a line typed into a shell.
  auto key = ctl::SigningKey::load((dir.path() / "tova-ctl.key").string());
  mqtt::Options o;
  o.broker = broker.url(Transport::tcp);
  o.clientId = "bench-live";
  o.orderedDelivery = true;
  o.maxIncomingPacketBytes = 4u << 20;
  auto client = std::make_shared<mqtt::Client>(std::move(o));
  client->connect()->wait();
  control::LiveSettings ls;
  ls.sign = [&](std::string_view m) { return key->sign(m); };
  auto link = control::LiveLink::open(*client, "pc-bench", ls);
  if (!link) {
    std::printf("link: %s\n", link.error().text().c_str());
    return 1;
  }
  std::vector<double> command, line;
  for (int i = 0; i < kRoundTrips; ++i) {
    proto::Command c;
    c.Argv = {"echo", "x"};
    const auto t0 = Clock::now();
    auto r = (*link)->call(c, 10s);
    if (r) command.push_back(seconds(Clock::now() - t0) * 1e3);
  }
  std::mutex mu;
  std::condition_variable cv;
  std::string out;
  proto::Command sh;
  sh.Argv = {"sh"};
  sh.StdinOpen = true;
  auto shell = (*link)->send(sh, [&](const proto::Result& r) {
    std::lock_guard lock(mu);
    out += r.Data;
    cv.notify_all();
  });
  std::this_thread::sleep_for(300ms);
  for (int i = 0; i < kRoundTrips && shell; ++i) {
    {
      std::lock_guard lock(mu);
      out.clear();
    }
    proto::Command in;
    in.Input = *shell;
    in.Seq = i + 1;
    in.Stdin = "echo x\n";
    const auto t0 = Clock::now();
    if (!(*link)->send(in)) break;
    std::unique_lock lock(mu);
    if (cv.wait_for(lock, 10s, [&] { return out == "x\n"; })) {
      line.push_back(seconds(Clock::now() - t0) * 1e3);
    }
  }
  const double cm = median(command), lm = median(line);
  std::printf("round trip, median of %d (ms; target: shell line at most 1.2x the command)\n", kRoundTrips);
  std::printf("%-22s %8s\n%-22s %8.2f\n%-22s %8.2f\n%-22s %7.2fx\n", "", "ms", "signed command echo x",
              cm, "shell line echo x", lm, "ratio", lm / cm);
  link->reset();
  client->disconnect(500ms);
  return 0;
}
