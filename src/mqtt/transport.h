// Byte streams to a broker: TCP, TLS, WebSocket, WebSocket over TLS and Unix sockets, each
// optionally through a proxy from the environment. Used on the client's io thread only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "mqtt/url.h"

struct ssl_ctx_st;

namespace mqtt::detail {

namespace asio = boost::asio;

// The close frame a WebSocket peer sent: its status code (0 when it sent none) and its reason,
// as the peer wrote it (not rendered).
struct PeerClose {
  int code = 0;
  std::string reason;
};

// An open transport. Operations throw boost::system::system_error; at most one read and one
// write are pending at a time. A write sends its buffers together (one WebSocket message).
class Stream {
 public:
  virtual ~Stream() = default;
  virtual asio::awaitable<void> write(const std::vector<asio::const_buffer>& bytes) = 0;
  virtual asio::awaitable<std::size_t> readSome(asio::mutable_buffer buf) = 0;
  // Polite end after the last write: WebSocket close frame, or TCP send shutdown. Never throws.
  virtual asio::awaitable<void> finish() = 0;
  // Abortive close; pending operations end with an error. Idempotent.
  virtual void close() = 0;
  // The close frame the peer sent, once a read has met one; nullopt for other transports.
  virtual std::optional<PeerClose> peerClose() const { return std::nullopt; }
};

// Breaks off whatever step of opening is pending when a deadline passes: each step registers
// how to abort itself. io thread only.
class Aborter {
 public:
  void set(std::function<void()> abort) {
    abort_ = std::move(abort);
    if (fired_ && abort_) abort_();
  }
  void fire() {
    fired_ = true;
    if (abort_) abort_();
  }
  // Breaks off the pending step only (a step's own time limit).
  void abortStep() {
    if (abort_) abort_();
  }
  bool fired() const { return fired_; }

 private:
  std::function<void()> abort_;
  bool fired_ = false;
};

// Opens the transport that url's scheme selects (TCP_NODELAY on every TCP socket, proxy legs
// included). tls: the caller's context for the TLS schemes, null for a default one with the
// system roots and TLS 1.2 at least. The error is the reason only (no "network Error" prefix).
// dialTimeout limits each TCP leg (lookup and connect). The aborter is cleared before returning.
// Texts that a proxy or the broker sent (status reasons) are rendered safe for a console in the
// error.
asio::awaitable<base::Result<std::unique_ptr<Stream>>> openStream(
    const BrokerUrl& url, ssl_ctx_st* tls, const Getenv& env,
    std::chrono::steady_clock::duration dialTimeout, Aborter& aborter);

}  // namespace mqtt::detail
