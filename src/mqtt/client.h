// MQTT 3.1.1 client (with one fall-back to 3.1) over tcp, tls, ws, wss and unix sockets.
// One io thread per client runs the event loop; every public operation is thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/result.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace mqtt {

// Refusals of a CONNECT, by CONNACK return code; compare with base::is.
extern const base::Error kErrUnacceptableProtocolVersion;  // 1 "unacceptable protocol version"
extern const base::Error kErrIdentifierRejected;           // 2 "identifier rejected"
extern const base::Error kErrServerUnavailable;            // 3 "server Unavailable"
extern const base::Error kErrBadUserNameOrPassword;        // 4 "bad user name or password"
extern const base::Error kErrNotAuthorized;                // 5 "not Authorized"

struct Message {
  std::string topic;
  std::string payload;
  int qos = 0;
  bool retained = false;
};

class Client;

// A completion that can be waited for.
class Token {
 public:
  virtual ~Token() = default;
  virtual void wait() = 0;
  // True when the operation completed within timeout. A timeout of zero only looks.
  virtual bool waitFor(std::chrono::milliseconds timeout) = 0;
  // True once the operation completed; never waits.
  virtual bool done() const = 0;
  // After completion: the outcome (before it, an error "operation not completed").
  virtual base::Status result() const = 0;
  // Subscribe only, after completion: the broker's SUBACK return code (0, 1, 2 or 0x80).
  virtual std::optional<std::uint8_t> subackCode() const = 0;
};

using MessageHandler = std::function<void(Client&, const Message&)>;

struct Will {
  std::string topic;
  std::string payload;
  int qos = 0;
  bool retained = false;
};

struct Options {
  std::string broker;  // URL; the scheme selects the transport
  std::string clientId;
  bool cleanSession = true;
  std::chrono::seconds keepAlive{20};
  std::chrono::seconds pingTimeout{10};
  // From the start of a try to its CONNACK, lookup, dial, proxy, TLS and WebSocket handshakes
  // included; the one repetition with 3.1 is a new try with a limit of its own.
  std::chrono::seconds connectTimeout{15};
  std::chrono::seconds dialTimeout{15};  // lookup and TCP connect of each TCP leg
  // For the TLS schemes: SNI and the URL's host checked against the certificate unless the
  // context has verification off. Null: system roots, verification on, TLS 1.2 at least.
  std::shared_ptr<ssl_ctx_st> tls;
  std::optional<Will> will;
  std::string user;      // sent only when not empty
  std::string password;  // sent only when not empty, and only with a user name
  // Run on a task of its own after every accepted connect, before connect's token completes.
  std::function<void(Client&)> onConnect;
  // Called once per lost connection, after the client stopped using it; never after disconnect.
  std::function<void(Client&, const base::Error&)> onConnectionLost;
  // Off: each received message goes to its handlers on the next free handler thread, so messages
  // can overtake each other. On: one handler thread at a time hands them over one after the
  // other, in the order in which the broker sent them (for one topic the order in which they were
  // published).
  bool orderedDelivery = false;
  // The threads that run received messages' handlers, at most. One starts when a message comes
  // and none of them is free, and ends when it has had no work for a quarter of a second; their
  // number does not grow with the number of messages. A handler that waits for another message's
  // handler to run holds one of them meanwhile.
  std::size_t handlerThreads = 4;
  // The largest packet taken from the broker, fixed header included. A longer one ends the
  // connection as lost ("packet of N bytes exceeds the limit of M bytes") as soon as its fixed
  // header is in, before its body is read into memory. The default is well above the largest
  // command envelope.
  std::size_t maxIncomingPacketBytes = 1024 * 1024;
  // Set: a received message longer than maxIncomingPacketBytes costs only itself. Its bytes are
  // passed over as they arrive (nothing of its payload is kept), a QoS 1 one is acknowledged,
  // the connection stays, and this is called on the io thread with its topic and its size in
  // bytes (it must not block). Other packets that long still end the connection.
  std::function<void(const std::string& topic, std::size_t bytes)> onOversized;
  // Received messages whose handlers have not yet returned (running, or waiting for a handler
  // thread), at most. When that many are in flight the client stops reading from the broker until
  // one returns: nothing is dropped, and a flood of messages cannot queue without bound.
  std::size_t maxMessagesInFlight = 64;
  // Set: after a lost connection the client connects again by itself, first at once, then
  // after `first`, doubling up to `max` between tries, until it is back or disconnect is called.
  // On every such reconnect it subscribes again to each topic filter it had (with the same
  // handlers and QoS) before anything else goes out on the new connection. Unset: a lost
  // connection stays lost until connect is called again, and nothing is subscribed again.
  struct Reconnect {
    std::chrono::milliseconds first{500};
    std::chrono::milliseconds max{5000};
  };
  std::optional<Reconnect> reconnect;
};

// Made with std::make_shared; a handler given a Client& may keep it alive with shared_from_this().
// The last reference may be dropped on any thread, handler threads, tasks and the io thread
// included. Threads: one io thread, the handler threads, and a task of its own for each call of
// onConnect and onConnectionLost.
class Client : public std::enable_shared_from_this<Client> {
 public:
  explicit Client(Options options);  // no network traffic yet
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects (again); errors: the CONNACK refusals above, "network Error : <reason>",
  // "no servers defined to connect to".
  std::shared_ptr<Token> connect();
  // QoS 0 or 1. Fails at once while not connected; nothing is kept for a later connection. A
  // QoS 1 token completes on PUBACK and fails when the connection is lost first.
  std::shared_ptr<Token> publish(std::string topic, int qos, bool retained, std::string payload);
  // The same; done(outcome) is called once the token completes, on the thread that completes it
  // (the io thread, or this one when it fails at once), so it must return quickly.
  std::shared_ptr<Token> publish(std::string topic, int qos, bool retained, std::string payload,
                                 std::function<void(const base::Status&)> done);
  // QoS 0 or 1. Each received message goes to handler on a handler thread as orderedDelivery
  // says; a QoS 1 message is acknowledged after the handler returns. A SUBACK refusal (0x80)
  // completes without error.
  std::shared_ptr<Token> subscribe(std::string topic, int qos, MessageHandler handler);
  bool isConnected() const;
  // The client's orderedDelivery.
  bool deliversInOrder() const;
  // watcher(false) when a connection is lost (not after disconnect), watcher(true) after every
  // accepted connect; called on the io thread, in order, so it must return quickly and must not
  // wait for the client. Returns an id for unwatch; after unwatch returns, watcher is not
  // called any more unless unwatch runs on the io thread itself.
  std::uint64_t watch(std::function<void(bool up)> watcher);
  void unwatch(std::uint64_t id);
  // Waits at most quiesce for work in flight (unacknowledged publishes, queued packets, received
  // messages whose handlers have not returned), sends DISCONNECT and waits (at most 2 s) for the
  // broker to close before closing. Destroying a connected client instead closes without
  // DISCONNECT (the will applies); it waits for the handlers that run to return, and messages
  // still waiting for a handler thread are not handed over.
  void disconnect(std::chrono::milliseconds quiesce);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace mqtt
