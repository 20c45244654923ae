// What the MQTT client's integration tests share: a record of what callbacks saw, client
// options for a broker, the wait for a token, the TLS context of the test CA and scoped
// environment variables.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/unicode.h"
#include "broker_fixture.h"
#include "fake_broker.h"
#include "fake_websocket.h"
#include "mqtt/client.h"
#include "mqtt/codec.h"

namespace itest {

using namespace std::chrono_literals;
using mqtt::Client;
namespace codec = mqtt::codec;

class Events {
 public:
  void add(std::string e) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(e));
    }
    cv_.notify_all();
  }
  // Waits until an event starting with prefix is there; returns it.
  std::optional<std::string> waitFor(std::string_view prefix, Duration timeout) {
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& e : events_) {
        if (e.rfind(prefix, 0) == 0) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  int count(std::string_view prefix) {
    std::lock_guard lock(mu_);
    return countLocked(prefix);
  }
  // Waits until n events start with prefix; true when they did within timeout.
  bool waitCount(std::string_view prefix, int n, Duration timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return countLocked(prefix) >= n; });
  }

 private:
  int countLocked(std::string_view prefix) const {
    int n = 0;
    for (const auto& e : events_) n += e.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// The handlers share the events: a handler task may still run after the test has let go of the
// client, which its tasks keep alive.
inline mqtt::Options baseOptions(const std::string& url, std::shared_ptr<Events> events = nullptr) {
  mqtt::Options o;
  o.broker = url;
  o.clientId = "mqtt-test-" + std::to_string(::getpid()) + "-" +
               std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 100000);
  o.connectTimeout = 5s;
  if (events != nullptr) {
    o.onConnect = [events](Client&) { events->add("connect"); };
    o.onConnectionLost = [events](Client&, const base::Error& e) { events->add("lost " + e.text()); };
  }
  return o;
}

inline base::Status waitResult(const std::shared_ptr<mqtt::Token>& t, Duration timeout = 10s) {
  if (!t->waitFor(timeout)) return base::Error("token not completed in time");
  return t->result();
}

inline std::string errorText(const base::Status& st) { return st.ok() ? "ok" : st.error().text(); }

// Lets go of the client once none of its tasks holds it any more (a lost or on-connect task
// still returning from the handler that the test has just heard from), so that it ends here with
// its tasks joined, not on one of them while the test program exits.
inline void letGo(std::shared_ptr<Client>& client) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (client.use_count() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  client.reset();
}

inline void acceptConnect(FakeConnection& c) {
  if (c.readType(codec::kConnect, 5s)) c.send(codec::encodeConnack(false, 0));
}

inline std::shared_ptr<SSL_CTX> testTls(const Mosquitto& broker, bool clientCert) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  EXPECT_EQ(SSL_CTX_load_verify_locations(ctx.get(), broker.caFile().c_str(), nullptr), 1);
  if (clientCert) {
    EXPECT_EQ(SSL_CTX_use_certificate_file(ctx.get(), broker.pki().clientCertFile.c_str(),
                                           SSL_FILETYPE_PEM),
              1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), broker.pki().clientKeyFile.c_str(),
                                          SSL_FILETYPE_PEM),
              1);
  }
  return ctx;
}

inline mqtt::Options brokerOptions(const Mosquitto& broker, Transport t,
                            std::shared_ptr<Events> events) {
  auto o = baseOptions(broker.url(t), events);
  if (t == Transport::tls || t == Transport::wss || t == Transport::mtls) {
    o.tls = testTls(broker, t == Transport::mtls);
  }
  return o;
}

// Sets environment variables for the life of the object (the client reads them when it dials).
class ScopedEnv {
 public:
  explicit ScopedEnv(std::vector<std::pair<std::string, std::string>> vars) {
    for (const auto& [k, v] : vars) {
      const char* old = std::getenv(k.c_str());
      saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(k.c_str(), v.c_str(), 1);
    }
  }
  ~ScopedEnv() {
    for (const auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace itest
