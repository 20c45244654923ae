// Throughput of our MQTT client against Eclipse Paho C (async) at its best, both publishing to
// the same local mosquitto in the same run: 10,000 QoS 1 messages of 16 KiB and of 100 bytes
// over tcp and wss, timed until the last PUBACK. Paho runs with in-flight windows of 16, 64, 256
// and the whole run, and its best of all windows and rounds is the reference of a row; ours is
// its best of the same rounds. Then the round trip of one QoS 1 message (publish to PUBACK, one
// at a time) of both, and the time of one connect over wss. Prints tables; asserts nothing.
#include <MQTTAsync.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "broker_fixture.h"
#include "mqtt/client.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kMessages = 10'000;
constexpr int kDefaultRounds = 3;
constexpr int kWindows[] = {16, 64, 256, kMessages};
constexpr int kRoundTrips = 500;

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

// Our client: publish all, then wait for every token. Returns seconds, or a negative value.
double runOurs(const itest::Mosquitto& broker, itest::Transport t, std::size_t size) {
  auto client = connectOurs(broker, t, "bench-ours");
  if (!client) return -1;
  std::string payload(size, 'x');
  std::vector<std::shared_ptr<mqtt::Token>> tokens;
  tokens.reserve(kMessages);
  auto start = Clock::now();
  for (int i = 0; i < kMessages; ++i)
    tokens.push_back(client->publish("bench/ours", 1, false, payload));
  bool ok = true;
  for (auto& tok : tokens) {
    tok->wait();
    ok = ok && tok->result().ok();
  }
  double took = seconds(Clock::now() - start);
  client->disconnect(std::chrono::milliseconds(500));
  return ok ? took : -1;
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

// Paho C's asynchronous client.
struct PahoRun {
  std::mutex mu;
  std::condition_variable cv;
  int acked = 0;
  int failed = 0;
  bool connected = false;
  bool connectFailed = false;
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

class Paho {
 public:
  Paho(const itest::Mosquitto& broker, itest::Transport t, int window) {
    MQTTAsync_createOptions createOpts = MQTTAsync_createOptions_initializer;
    createOpts.MQTTVersion = MQTTVERSION_3_1_1;
    createOpts.maxBufferedMessages = kMessages;
    std::string url = broker.url(t);
    if (MQTTAsync_createWithOptions(&client_, url.c_str(), "bench-paho",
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
  ~Paho() {
    if (client_ == nullptr) return;
    if (connected()) {
      MQTTAsync_disconnectOptions disc = MQTTAsync_disconnectOptions_initializer;
      disc.timeout = 500;
      MQTTAsync_disconnect(client_, &disc);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    MQTTAsync_destroy(&client_);
  }
  Paho(const Paho&) = delete;
  Paho& operator=(const Paho&) = delete;

  bool connected() {
    std::lock_guard lock(run_.mu);
    return run_.connected;
  }

  // Sends n messages and waits for their PUBACKs; seconds, or a negative value.
  double publish(const std::string& payload, int n) {
    int target = 0;
    {
      std::lock_guard lock(run_.mu);
      target = run_.acked + run_.failed + n;
    }
    MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
    opts.context = &run_;
    opts.onSuccess = pahoDone;
    opts.onFailure = pahoFailed;
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      if (MQTTAsync_send(client_, "bench/paho", static_cast<int>(payload.size()), payload.data(), 1,
                         0, &opts) != MQTTASYNC_SUCCESS) {
        return -1;
      }
    }
    std::unique_lock lock(run_.mu);
    if (!run_.cv.wait_for(lock, std::chrono::seconds(120),
                          [&] { return run_.acked + run_.failed >= target; })) {
      return -1;
    }
    return run_.failed == 0 ? seconds(Clock::now() - start) : -1;
  }

 private:
  MQTTAsync client_ = nullptr;
  PahoRun run_;
};

double runPaho(const itest::Mosquitto& broker, itest::Transport t, std::size_t size, int window) {
  Paho paho(broker, t, window);
  if (!paho.connected()) return -1;
  return paho.publish(std::string(size, 'x'), kMessages);
}

double roundTripPaho(const itest::Mosquitto& broker, itest::Transport t) {
  Paho paho(broker, t, 1);
  if (!paho.connected()) return -1;
  std::string payload(100, 'x');
  std::vector<double> took;
  for (int i = 0; i < kRoundTrips; ++i) {
    double s = paho.publish(payload, 1);
    if (s < 0) return -1;
    took.push_back(s);
  }
  return median(took);
}

double connectTimePaho(const itest::Mosquitto& broker) {
  auto start = Clock::now();
  Paho paho(broker, itest::Transport::wss, 1);
  double took = seconds(Clock::now() - start);
  return paho.connected() ? took : -1;
}

std::string windowName(int w) {
  return w == kMessages ? "all" : std::to_string(w);
}

}  // namespace

// Arguments: the number of rounds (3 unless given); or "ours tcp|wss SIZE" for one run of our
// client alone, to look at with a profiler; or "rtt tcp|wss" for our round trip alone.
int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  itest::Mosquitto broker;
  if (argc == 4 && std::string(argv[1]) == "ours") {
    auto t = std::string(argv[2]) == "wss" ? itest::Transport::wss : itest::Transport::tcp;
    auto size = static_cast<std::size_t>(std::atol(argv[3]));
    double took = runOurs(broker, t, size);
    std::printf("ours %s %zu: %.0f msg/s\n", argv[2], size, took > 0 ? kMessages / took : 0.0);
    return took > 0 ? 0 : 1;
  }
  if (argc == 3 && std::string(argv[1]) == "rtt") {
    auto t = std::string(argv[2]) == "wss" ? itest::Transport::wss : itest::Transport::tcp;
    std::printf("ours %s round trip: %.1f us\n", argv[2], roundTripOurs(broker, t) * 1e6);
    return 0;
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultRounds;
  std::printf(
      "%d QoS 1 publishes, until the last PUBACK; local mosquitto; best of %d rounds;\n"
      "paho: best of its windows 16, 64, 256 and all %d; target: ratio >= 1.00\n",
      kMessages, rounds, kMessages);
  std::printf("%-4s %6s %11s %11s %9s %9s %6s %7s\n", "", "size", "ours msg/s", "paho msg/s",
              "ours MB/s", "paho MB/s", "ratio", "window");
  for (itest::Transport t : {itest::Transport::tcp, itest::Transport::wss}) {
    for (std::size_t size : {std::size_t{16 * 1024}, std::size_t{100}}) {
      // Rounds alternate between the clients, so a busy machine distorts both alike.
      double ours = -1;
      double paho = -1;
      int bestWindow = 0;
      for (int round = 0; round < rounds; ++round) {
        double o = runOurs(broker, t, size);
        if (o > 0 && (ours < 0 || o < ours)) ours = o;
        for (int w : kWindows) {
          double p = runPaho(broker, t, size, w);
          if (p > 0 && (paho < 0 || p < paho)) {
            paho = p;
            bestWindow = w;
          }
        }
      }
      double oursRate = ours > 0 ? kMessages / ours : 0;
      double pahoRate = paho > 0 ? kMessages / paho : 0;
      double mb = static_cast<double>(size) / 1e6;
      std::printf("%-4s %6zu %11.0f %11.0f %9.1f %9.1f %6.2f %7s\n", itest::transportName(t), size,
                  oursRate, pahoRate, oursRate * mb, pahoRate * mb,
                  pahoRate > 0 ? oursRate / pahoRate : 0.0, windowName(bestWindow).c_str());
    }
  }
  std::printf(
      "round trip of one QoS 1 message of 100 bytes, median of %d (target: ours <= "
      "before)\n",
      kRoundTrips);
  for (itest::Transport t : {itest::Transport::tcp, itest::Transport::wss}) {
    double ours = roundTripOurs(broker, t);
    double paho = roundTripPaho(broker, t);
    std::printf("%-4s ours %7.1f us   paho %7.1f us\n", itest::transportName(t), ours * 1e6,
                paho * 1e6);
  }
  double pahoConnect = connectTimePaho(broker);
  std::printf("one connect over wss: ours %.1f ms, paho %.1f ms\n", connectTimeOurs(broker) * 1e3,
              pahoConnect * 1e3);
  return 0;
}
