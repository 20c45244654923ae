// A scripted MQTT broker on a free loopback TCP port, for what a real broker will not do:
// refuse with a chosen CONNACK code, never answer, refuse 3.1.1 but take 3.1, ignore PINGREQ,
// send malformed or oversized packets, answer as a hostile HTTP proxy or WebSocket server. Each
// accepted connection runs the next script on the broker's thread; when the script returns, the
// connection is closed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mqtt/codec.h"

namespace itest {

class FakeConnection {
 public:
  explicit FakeConnection(int fd) : fd_(fd) {}
  // The next packet from the client; nullopt on end of stream, error or timeout.
  std::optional<mqtt::codec::Frame> read(std::chrono::milliseconds timeout);
  // The next packet of the given type, skipping others (a PINGREQ, say).
  std::optional<mqtt::codec::Frame> readType(std::uint8_t type, std::chrono::milliseconds timeout);
  // The head of an HTTP request (a proxy's CONNECT, a WebSocket upgrade) up to its empty line;
  // nullopt on end of stream, error or timeout. For scripts that play an HTTP peer.
  std::optional<std::string> readHttpHead(std::chrono::milliseconds timeout);
  // Exactly n bytes as they come, for scripts that play another framing (WebSocket); nullopt on
  // end of stream, error or timeout.
  std::optional<std::string> readBytes(std::size_t n, std::chrono::milliseconds timeout);
  void send(std::string_view bytes);
  // Waits until the client closes the connection; true when it did within timeout.
  bool waitClosed(std::chrono::milliseconds timeout);
  // Every packet read so far on this connection.
  const std::vector<mqtt::codec::Frame>& received() const { return received_; }

 private:
  int fd_;
  mqtt::codec::FrameReader reader_;
  std::vector<mqtt::codec::Frame> received_;
};

// The protocol level of a CONNECT packet (4 for 3.1.1, 3 for 3.1), or -1.
int connectLevel(const mqtt::codec::Frame& connect);
// The packet identifier of a PUBLISH (QoS 1), SUBSCRIBE or PUBACK.
std::uint16_t packetId(const mqtt::codec::Frame& frame);

class FakeBroker {
 public:
  using Script = std::function<void(FakeConnection&)>;
  // scripts[i] serves the i-th connection; later connections are closed at once.
  explicit FakeBroker(std::vector<Script> scripts);
  ~FakeBroker();
  FakeBroker(const FakeBroker&) = delete;
  FakeBroker& operator=(const FakeBroker&) = delete;

  int port() const { return port_; }
  std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  // Waits until n scripts have returned; true when they did within timeout.
  bool waitScriptsDone(int n, std::chrono::milliseconds timeout);
  int accepted() const;

 private:
  void serve();

  std::vector<Script> scripts_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int accepted_ = 0;
  int done_ = 0;
  std::thread thread_;
};

}  // namespace itest
