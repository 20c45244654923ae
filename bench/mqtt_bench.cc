// Throughput of our MQTT client against Eclipse Paho C (async) at its best, both publishing to
// the same local mosquitto in the same run: 10,000 QoS 1 messages of 16 KiB and of 100 bytes
// over tcp and wss, timed until the last PUBACK.
//
// Both clients are fed alike, at windows of 16, 64, 256 and the whole run: the bench keeps at
// most that many messages unacknowledged and hands over the next one as a PUBACK comes back
// (each publish with a copy of its payload of its own); Paho's in-flight limit is the window
// too. A window that has not seen its last PUBACK within kWindowLimit counts as stalled, and its
// client is torn down before the next one starts. A round runs every window of both, the two
// clients taking turns; a client's figure of a round is its best window. The table gives the
// median of the rounds with their spread and the ratio of the medians. Then the round trip of
// one QoS 1 message (publish to PUBACK, one at a time) of both, and the time of one connect over
// wss. Prints tables; asserts nothing.
//
// Why the feed is paced: Paho 1.3 sends a queued publish when a call of the application wakes
// its sending thread, or at the latest a second later; a PUBACK that frees a place in its window
// does not wake it. Handed the whole run at once, with a window smaller than the run, Paho sent
// one window per second once the application had stopped calling it (16 messages a second at
// window 16: the "stall" of earlier versions of this bench). Kept to at most its window
// unacknowledged, every message is handed over while there is room for it and goes out at once.
// Window "all" can still stall on a machine short of CPU (seen with the bench pinned to one
// core, 16 KiB): PUBACKs wait unread in Paho's socket while its receiving thread sleeps between
// polls; the time limit turns that into "stalled" instead of a wait of minutes.
#include <MQTTAsync.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "broker_fixture.h"
#include "mqtt/client.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kMessages = 10'000;
constexpr int kDefaultRounds = 3;
constexpr int kWindows[] = {16, 64, 256, kMessages};
constexpr int kRoundTrips = 500;
// A window that has not seen its last PUBACK by then is stalled; a healthy one takes a second
// or less.
constexpr auto kWindowLimit = std::chrono::seconds(20);

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

std::shared_ptr<SSL_CTX> testContext(const itest::Mosquitto& broker) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_load_verify_locations(ctx.get(), broker.caFile().c_str(), nullptr);
  return ctx;
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

itest::Transport transportArg(const std::string& s) {
  return s == "wss" ? itest::Transport::wss : itest::Transport::tcp;
}

std::string windowName(int w) {
  return w == kMessages ? "all" : std::to_string(w);
}

// One window of one client: finished in seconds, stalled (acked messages had their PUBACK by
// the time limit) or failed.
struct Sample {
  enum Outcome { kDone, kStalled, kFailed } outcome = kFailed;
  double seconds = -1;
  int acked = 0;
};

std::string sampleText(const Sample& s) {
  char buf[64];
  switch (s.outcome) {
    case Sample::kDone:
      std::snprintf(buf, sizeof buf, "%.0f", kMessages / s.seconds);
      break;
    case Sample::kStalled:
      std::snprintf(buf, sizeof buf, "stalled@%d", s.acked);
      break;
    case Sample::kFailed:
      std::snprintf(buf, sizeof buf, "failed");
      break;
  }
  return buf;
}

std::shared_ptr<mqtt::Client> connectOurs(const itest::Mosquitto& broker, itest::Transport t,
                                          const char* id) {
  mqtt::Options o;
  o.broker = broker.url(t);
  o.clientId = id;
  if (t == itest::Transport::wss) o.tls = testContext(broker);
  auto client = std::make_shared<mqtt::Client>(o);
  auto c = client->connect();
  if (!c->waitFor(std::chrono::seconds(15)) || !c->result().ok()) return nullptr;
  return client;
}

// Our client: n publishes with at most window of them unacknowledged (their tokens complete in
// the order of the PUBACKs, which the broker sends in the order of the publishes).
Sample runOurs(const itest::Mosquitto& broker, itest::Transport t, std::size_t size, int window,
               int n = kMessages, Clock::duration limit = kWindowLimit) {
  auto client = connectOurs(broker, t, "bench-ours");
  if (!client) return {};
  std::string payload(size, 'x');
  std::deque<std::shared_ptr<mqtt::Token>> open;
  Sample s;
  bool ok = true;
  auto start = Clock::now();
  auto deadline = start + limit;
  // Waits for the oldest open publish; false when the time limit passed first.
  auto settle = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (!open.front()->waitFor(std::max(left, std::chrono::milliseconds(0)))) return false;
    ok = ok && open.front()->result().ok();
    open.pop_front();
    ++s.acked;
    return true;
  };
  bool stalled = false;
  for (int i = 0; i < n && !stalled; ++i) {
    while (!stalled && open.size() >= static_cast<std::size_t>(window)) stalled = !settle();
    if (!stalled) open.push_back(client->publish("bench/ours", 1, false, payload));
  }
  while (!stalled && !open.empty()) stalled = !settle();
  double took = seconds(Clock::now() - start);
  if (stalled) {
    s.outcome = Sample::kStalled;
    return s;  // the client closes without DISCONNECT as it goes
  }
  client->disconnect(std::chrono::milliseconds(500));
  if (ok) {
    s.outcome = Sample::kDone;
    s.seconds = took;
  }
  return s;
}

// Median seconds from publish to PUBACK of one message at a time.
double roundTripOurs(const itest::Mosquitto& broker, itest::Transport t) {
  auto client = connectOurs(broker, t, "bench-ours-rtt");
  if (!client) return -1;
  std::string payload(100, 'x');
  std::vector<double> took;
  for (int i = 0; i < kRoundTrips; ++i) {
    auto start = Clock::now();
    auto tok = client->publish("bench/ours", 1, false, payload);
    tok->wait();
    if (!tok->result().ok()) return -1;
    took.push_back(seconds(Clock::now() - start));
  }
  client->disconnect(std::chrono::milliseconds(500));
  return median(took);
}

double connectTimeOurs(const itest::Mosquitto& broker) {
  auto start = Clock::now();
  auto client = connectOurs(broker, itest::Transport::wss, "bench-connect");
  double took = seconds(Clock::now() - start);
  if (!client) return -1;
  client->disconnect(std::chrono::milliseconds(500));
  return took;
}

// Paho C's asynchronous client. Its callbacks run on Paho's threads and only count under a
// short lock; the bench calls no Paho function while holding that lock.
struct PahoRun {
  std::mutex mu;
  std::condition_variable cv;
  int acked = 0;
  int failed = 0;
  bool connected = false;
  bool connectFailed = false;
  bool disconnected = false;
};

void pahoDone(void* ctx, MQTTAsync_successData*) {
  auto* r = static_cast<PahoRun*>(ctx);
  std::lock_guard lock(r->mu);
  ++r->acked;
  r->cv.notify_all();
}

void pahoFailed(void* ctx, MQTTAsync_failureData*) {
  auto* r = static_cast<PahoRun*>(ctx);
  std::lock_guard lock(r->mu);
  ++r->failed;
  r->cv.notify_all();
}

void pahoDisconnected(void* ctx) {
  auto* r = static_cast<PahoRun*>(ctx);
  std::lock_guard lock(r->mu);
  r->disconnected = true;
  r->cv.notify_all();
}

class Paho {
 public:
  Paho(const itest::Mosquitto& broker, itest::Transport t, int window, const std::string& id) {
    MQTTAsync_createOptions createOpts = MQTTAsync_createOptions_initializer;
    createOpts.MQTTVersion = MQTTVERSION_3_1_1;
    createOpts.maxBufferedMessages = kMessages;  // room for the whole run at window "all"
    std::string url = broker.url(t);
    if (MQTTAsync_createWithOptions(&client_, url.c_str(), id.c_str(),
                                    MQTTCLIENT_PERSISTENCE_NONE, nullptr,
                                    &createOpts) != MQTTASYNC_SUCCESS) {
      client_ = nullptr;
      return;
    }
    MQTTAsync_connectOptions conn = MQTTAsync_connectOptions_initializer;
    conn.keepAliveInterval = 20;
    conn.cleansession = 1;
    conn.maxInflight = window;
    conn.MQTTVersion = MQTTVERSION_3_1_1;
    MQTTAsync_SSLOptions ssl = MQTTAsync_SSLOptions_initializer;
    std::string ca = broker.caFile().string();
    if (t == itest::Transport::wss) {
      ssl.trustStore = ca.c_str();
      ssl.enableServerCertAuth = 1;
      ssl.sslVersion = MQTT_SSL_VERSION_TLS_1_2;
      conn.ssl = &ssl;
    }
    conn.context = &run_;
    conn.onSuccess = [](void* ctx, MQTTAsync_successData*) {
      auto* r = static_cast<PahoRun*>(ctx);
      std::lock_guard lock(r->mu);
      r->connected = true;
      r->cv.notify_all();
    };
    conn.onFailure = [](void* ctx, MQTTAsync_failureData*) {
      auto* r = static_cast<PahoRun*>(ctx);
      std::lock_guard lock(r->mu);
      r->connectFailed = true;
      r->cv.notify_all();
    };
    if (MQTTAsync_connect(client_, &conn) == MQTTASYNC_SUCCESS) {
      std::unique_lock lock(run_.mu);
      run_.cv.wait_for(lock, std::chrono::seconds(15),
                       [&] { return run_.connected || run_.connectFailed; });
    }
  }
  // A client that finished disconnects and waits for that to complete; a stalled one is
  // destroyed at once, which closes its socket and fails what it still holds on this thread
  // before destroy returns, so nothing of it reaches the next window.
  ~Paho() {
    if (client_ == nullptr) return;
    if (connected() && !stalled_) {
      MQTTAsync_disconnectOptions disc = MQTTAsync_disconnectOptions_initializer;
      disc.timeout = 1000;
      disc.context = &run_;
      disc.onSuccess = [](void* ctx, MQTTAsync_successData*) { pahoDisconnected(ctx); };
      disc.onFailure = [](void* ctx, MQTTAsync_failureData*) { pahoDisconnected(ctx); };
      if (MQTTAsync_disconnect(client_, &disc) == MQTTASYNC_SUCCESS) {
        std::unique_lock lock(run_.mu);
        run_.cv.wait_for(lock, std::chrono::seconds(3), [&] { return run_.disconnected; });
      }
    }
    MQTTAsync_destroy(&client_);
  }
  Paho(const Paho&) = delete;
  Paho& operator=(const Paho&) = delete;

  bool connected() {
    std::lock_guard lock(run_.mu);
    return run_.connected;
  }

  // Sends n messages, at most window of them unacknowledged, and waits for their PUBACKs, all
  // within limit.
  Sample publish(const std::string& payload, int n, int window, Clock::duration limit) {
    int before = 0;
    {
      std::lock_guard lock(run_.mu);
      before = run_.acked + run_.failed;
    }
    MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
    opts.context = &run_;
    opts.onSuccess = pahoDone;
    opts.onFailure = pahoFailed;
    Sample s;
    auto start = Clock::now();
    auto deadline = start + limit;
    auto settled = [&] { return run_.acked + run_.failed - before; };
    bool stalled = false;
    for (int i = 0; i < n; ++i) {
      {
        std::unique_lock lock(run_.mu);
        if (!run_.cv.wait_until(lock, deadline, [&] { return i - settled() < window; })) {
          stalled = true;
          break;
        }
      }
      if (MQTTAsync_send(client_, "bench/paho", static_cast<int>(payload.size()), payload.data(), 1,
                         0, &opts) != MQTTASYNC_SUCCESS) {
        return s;
      }
    }
    std::unique_lock lock(run_.mu);
    stalled = stalled || !run_.cv.wait_until(lock, deadline, [&] { return settled() >= n; });
    s.acked = run_.acked - before;
    if (stalled) {
      stalled_ = true;
      s.outcome = Sample::kStalled;
    } else if (run_.failed == 0) {
      s.outcome = Sample::kDone;
      s.seconds = seconds(Clock::now() - start);
    }
    return s;
  }

 private:
  MQTTAsync client_ = nullptr;
  PahoRun run_;
  bool stalled_ = false;
};

Sample runPaho(const itest::Mosquitto& broker, itest::Transport t, std::size_t size, int window) {
  // A client id of each window's own: a client still closing cannot be taken over by the next.
  Paho paho(broker, t, window, "bench-paho-" + windowName(window));
  if (!paho.connected()) return {};
  return paho.publish(std::string(size, 'x'), kMessages, window, kWindowLimit);
}

double roundTripPaho(const itest::Mosquitto& broker, itest::Transport t) {
  Paho paho(broker, t, 1, "bench-paho-rtt");
  if (!paho.connected()) return -1;
  std::string payload(100, 'x');
  std::vector<double> took;
  for (int i = 0; i < kRoundTrips; ++i) {
    auto s = paho.publish(payload, 1, 1, kWindowLimit);
    if (s.outcome != Sample::kDone) return -1;
    took.push_back(s.seconds);
  }
  return median(took);
}

double connectTimePaho(const itest::Mosquitto& broker) {
  auto start = Clock::now();
  Paho paho(broker, itest::Transport::wss, 1, "bench-paho-connect");
  double took = seconds(Clock::now() - start);
  return paho.connected() ? took : -1;
}

// A client's figure of each round (its best window; 0 when no window finished): median and
// spread, and which window was best.
struct Rates {
  std::vector<double> v;
  std::vector<int> windows;
  void add(const std::vector<Sample>& round) {
    double best = -1;
    int bestWindow = 0;
    for (std::size_t i = 0; i < round.size(); ++i) {
      if (round[i].outcome == Sample::kDone && (best < 0 || round[i].seconds < best)) {
        best = round[i].seconds;
        bestWindow = kWindows[i];
      }
    }
    v.push_back(best > 0 ? kMessages / best : 0.0);
    windows.push_back(bestWindow);
  }
  double med() const { return median(v); }
  std::string text() const {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0f (%.0f-%.0f)", med(), *std::min_element(v.begin(), v.end()),
                  *std::max_element(v.begin(), v.end()));
    return buf;
  }
  std::string windowText() const {
    std::string s;
    for (int w : windows) s += (s.empty() ? "" : ",") + (w == 0 ? "-" : windowName(w));
    return s;
  }
};

}  // namespace

// Arguments: the number of rounds (3 unless given); or "ours tcp|wss SIZE [WINDOW]" for one run
// of our client alone (the whole run at once unless a window is given), to look at with a
// profiler; "paho tcp|wss SIZE WINDOW" for one Paho window alone; or "rtt tcp|wss" for our round
// trip alone.
int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  itest::Mosquitto broker;
  if ((argc == 4 || argc == 5) && std::string(argv[1]) == "ours") {
    auto size = static_cast<std::size_t>(std::atol(argv[3]));
    int window = argc == 5 ? std::atoi(argv[4]) : kMessages;
    auto s = runOurs(broker, transportArg(argv[2]), size, window);
    std::printf("ours %s %zu window %s: %s msg/s\n", argv[2], size, windowName(window).c_str(),
                sampleText(s).c_str());
    return s.outcome == Sample::kDone ? 0 : 1;
  }
  if (argc == 5 && std::string(argv[1]) == "paho") {
    auto size = static_cast<std::size_t>(std::atol(argv[3]));
    int window = std::atoi(argv[4]);
    auto s = runPaho(broker, transportArg(argv[2]), size, window);
    std::printf("paho %s %zu window %s: %s msg/s\n", argv[2], size, windowName(window).c_str(),
                sampleText(s).c_str());
    return s.outcome == Sample::kDone ? 0 : 1;
  }
  if (argc == 3 && std::string(argv[1]) == "rtt") {
    std::printf("ours %s round trip: %.1f us\n", argv[2],
                roundTripOurs(broker, transportArg(argv[2])) * 1e6);
    return 0;
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultRounds;
  std::printf(
      "%d QoS 1 publishes until the last PUBACK, local mosquitto, %d rounds; msg/s at windows "
      "16, 64, 256, all\n(at most that many unacknowledged; Paho's in-flight limit the same); "
      "at most %llds a window, else stalled@acked\n",
      kMessages, rounds, static_cast<long long>(kWindowLimit.count()));
  struct Row {
    itest::Transport t;
    std::size_t size;
    Rates ours, paho;
  };
  std::vector<Row> rows;
  for (itest::Transport t : {itest::Transport::tcp, itest::Transport::wss}) {
    for (std::size_t size : {std::size_t{16 * 1024}, std::size_t{100}}) {
      rows.push_back({t, size, {}, {}});
    }
  }
  std::printf("%-4s %6s %2s  ", "", "size", "r");
  for (int w : kWindows) std::printf(" %8s", ("ours " + windowName(w)).c_str());
  std::printf("  ");
  for (int w : kWindows) std::printf(" %12s", ("paho " + windowName(w)).c_str());
  std::printf("\n");
  for (auto& row : rows) {
    for (int round = 0; round < rounds; ++round) {
      // The clients take turns window by window, and the one that goes first alternates by
      // round, so a change of load falls on both alike.
      std::vector<Sample> ours, paho;
      for (int w : kWindows) {
        if (round % 2 == 0) ours.push_back(runOurs(broker, row.t, row.size, w));
        paho.push_back(runPaho(broker, row.t, row.size, w));
        if (round % 2 == 1) ours.push_back(runOurs(broker, row.t, row.size, w));
      }
      std::printf("%-4s %6zu %2d  ", itest::transportName(row.t), row.size, round + 1);
      for (const auto& s : ours) std::printf(" %8s", sampleText(s).c_str());
      std::printf("  ");
      for (const auto& s : paho) std::printf(" %12s", sampleText(s).c_str());
      std::printf("\n");
      row.ours.add(ours);
      row.paho.add(paho);
    }
  }
  std::printf(
      "\nbest window of each round, median of %d rounds (min-max); target: ratio >= 1.00\n",
      rounds);
  std::printf("%-4s %6s %22s %22s %6s  %s\n", "", "size", "ours msg/s", "paho msg/s", "ratio",
              "best windows ours / paho");
  for (const auto& row : rows) {
    double p = row.paho.med();
    std::printf("%-4s %6zu %22s %22s %6.2f  %s / %s\n", itest::transportName(row.t), row.size,
                row.ours.text().c_str(), row.paho.text().c_str(),
                p > 0 ? row.ours.med() / p : 0.0, row.ours.windowText().c_str(),
                row.paho.windowText().c_str());
  }
  std::printf(
      "\nround trip of one QoS 1 message of 100 bytes, median of %d (target: ours no slower "
      "than before)\n",
      kRoundTrips);
  for (itest::Transport t : {itest::Transport::tcp, itest::Transport::wss}) {
    double ours = roundTripOurs(broker, t);
    double paho = roundTripPaho(broker, t);
    std::printf("%-4s ours %7.1f us   paho %7.1f us   ratio paho/ours %.2f\n",
                itest::transportName(t), ours * 1e6, paho * 1e6, ours > 0 ? paho / ours : 0.0);
  }
  double pahoConnect = connectTimePaho(broker);
  std::printf("one connect over wss: ours %.1f ms, paho %.1f ms\n", connectTimeOurs(broker) * 1e3,
              pahoConnect * 1e3);
  return 0;
}
