// Throughput of our MQTT client against Eclipse Paho C (async), both publishing to the same
// local mosquitto in the same run: 10,000 QoS 1 messages of 16 KiB and of 100 bytes over tcp
// and wss, timed until the last PUBACK (best of three runs each). Also the time of one connect
// over wss. Prints a table; asserts nothing.
#include <MQTTAsync.h>
#include <openssl/ssl.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "broker_fixture.h"
#include "mqtt/client.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kMessages = 10'000;
constexpr int kRounds = 3;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::shared_ptr<SSL_CTX> testContext(const itest::Mosquitto& broker) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_load_verify_locations(ctx.get(), broker.caFile().c_str(), nullptr);
  return ctx;
}

// Our client: publish all, then wait for every token. Returns seconds, or a negative value.
double runOurs(const itest::Mosquitto& broker, itest::Transport t, std::size_t size) {
  mqtt::Options o;
  o.broker = broker.url(t);
  o.clientId = "bench-ours";
  if (t == itest::Transport::wss) o.tls = testContext(broker);
  auto client = std::make_shared<mqtt::Client>(o);
  auto c = client->connect();
  if (!c->waitFor(std::chrono::seconds(15)) || !c->result().ok()) return -1;
  std::string payload(size, 'x');
  std::vector<std::shared_ptr<mqtt::Token>> tokens;
  tokens.reserve(kMessages);
  auto start = Clock::now();
  for (int i = 0; i < kMessages; ++i) tokens.push_back(client->publish("bench/ours", 1, false, payload));
  bool ok = true;
  for (auto& tok : tokens) {
    tok->wait();
    ok = ok && tok->result().ok();
  }
  double took = seconds(Clock::now() - start);
  client->disconnect(std::chrono::milliseconds(500));
  return ok ? took : -1;
}

double connectOurs(const itest::Mosquitto& broker) {
  mqtt::Options o;
  o.broker = broker.url(itest::Transport::wss);
  o.clientId = "bench-connect";
  o.tls = testContext(broker);
  auto client = std::make_shared<mqtt::Client>(o);
  auto start = Clock::now();
  auto c = client->connect();
  c->wait();
  double took = seconds(Clock::now() - start);
  bool ok = c->result().ok();
  client->disconnect(std::chrono::milliseconds(500));
  return ok ? took : -1;
}

// Paho C's asynchronous client, with its in-flight window opened to the whole run.
struct PahoRun {
  std::mutex mu;
  std::condition_variable cv;
  int acked = 0;
  int failed = 0;
  bool connected = false;
  bool connectFailed = false;
};

double runPaho(const itest::Mosquitto& broker, itest::Transport t, std::size_t size,
               double* connectSeconds = nullptr) {
  PahoRun run;
  MQTTAsync client = nullptr;
  MQTTAsync_createOptions createOpts = MQTTAsync_createOptions_initializer;
  createOpts.MQTTVersion = MQTTVERSION_3_1_1;
  createOpts.maxBufferedMessages = kMessages;
  std::string url = broker.url(t);
  if (MQTTAsync_createWithOptions(&client, url.c_str(), "bench-paho", MQTTCLIENT_PERSISTENCE_NONE,
                                  nullptr, &createOpts) != MQTTASYNC_SUCCESS) {
    return -1;
  }
  MQTTAsync_connectOptions conn = MQTTAsync_connectOptions_initializer;
  conn.keepAliveInterval = 20;
  conn.cleansession = 1;
  conn.maxInflight = kMessages;
  conn.MQTTVersion = MQTTVERSION_3_1_1;
  MQTTAsync_SSLOptions ssl = MQTTAsync_SSLOptions_initializer;
  std::string ca = broker.caFile().string();
  if (t == itest::Transport::wss) {
    ssl.trustStore = ca.c_str();
    ssl.enableServerCertAuth = 1;
    ssl.sslVersion = MQTT_SSL_VERSION_TLS_1_2;
    conn.ssl = &ssl;
  }
  conn.context = &run;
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
  auto connectStart = Clock::now();
  double result = -1;
  if (MQTTAsync_connect(client, &conn) == MQTTASYNC_SUCCESS) {
    std::unique_lock lock(run.mu);
    run.cv.wait_for(lock, std::chrono::seconds(15), [&] { return run.connected || run.connectFailed; });
  }
  if (connectSeconds != nullptr) *connectSeconds = seconds(Clock::now() - connectStart);
  if (run.connected) {
    std::string payload(size, 'x');
    MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
    opts.context = &run;
    opts.onSuccess = [](void* ctx, MQTTAsync_successData*) {
      auto* r = static_cast<PahoRun*>(ctx);
      std::lock_guard lock(r->mu);
      ++r->acked;
      r->cv.notify_all();
    };
    opts.onFailure = [](void* ctx, MQTTAsync_failureData*) {
      auto* r = static_cast<PahoRun*>(ctx);
      std::lock_guard lock(r->mu);
      ++r->failed;
      r->cv.notify_all();
    };
    auto start = Clock::now();
    bool sent = true;
    for (int i = 0; i < kMessages && sent; ++i) {
      sent = MQTTAsync_send(client, "bench/paho", static_cast<int>(payload.size()), payload.data(),
                            1, 0, &opts) == MQTTASYNC_SUCCESS;
    }
    std::unique_lock lock(run.mu);
    if (sent) {
      run.cv.wait_for(lock, std::chrono::seconds(120),
                      [&] { return run.acked + run.failed >= kMessages; });
    }
    if (sent && run.acked == kMessages) result = seconds(Clock::now() - start);
    lock.unlock();
    MQTTAsync_disconnectOptions disc = MQTTAsync_disconnectOptions_initializer;
    disc.timeout = 500;
    MQTTAsync_disconnect(client, &disc);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  MQTTAsync_destroy(&client);
  return result;
}

}  // namespace

int main() {
  itest::Mosquitto broker;
  std::printf("%d QoS 1 publishes, until the last PUBACK; local mosquitto; best of %d\n",
              kMessages, kRounds);
  std::printf("%-4s %8s %14s %14s %14s %8s\n", "", "size", "ours msg/s", "paho msg/s", "ours MB/s",
              "ratio");
  for (itest::Transport t : {itest::Transport::tcp, itest::Transport::wss}) {
    for (std::size_t size : {std::size_t{16 * 1024}, std::size_t{100}}) {
      // The best of three alternating runs of each, so a busy machine distorts less.
      double ours = -1;
      double paho = -1;
      for (int round = 0; round < kRounds; ++round) {
        double o = runOurs(broker, t, size);
        double p = runPaho(broker, t, size);
        if (o > 0 && (ours < 0 || o < ours)) ours = o;
        if (p > 0 && (paho < 0 || p < paho)) paho = p;
      }
      double oursRate = ours > 0 ? kMessages / ours : 0;
      double pahoRate = paho > 0 ? kMessages / paho : 0;
      std::printf("%-4s %8zu %14.0f %14.0f %14.1f %8.2f\n", itest::transportName(t), size,
                  oursRate, pahoRate, oursRate * static_cast<double>(size) / 1e6,
                  pahoRate > 0 ? oursRate / pahoRate : 0.0);
    }
  }
  double pahoConnect = 0;
  (void)runPaho(broker, itest::Transport::wss, 100, &pahoConnect);
  std::printf("one connect over wss: ours %.1f ms, paho %.1f ms\n", connectOurs(broker) * 1e3,
              pahoConnect * 1e3);
  return 0;
}
