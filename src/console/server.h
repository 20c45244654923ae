// The console's HTTP and WebSocket server (Boost.Beast). It serves the page's files, admits a
// page by its link's token or its key (access.h) and carries the page's messages (see hub.h) over
// one WebSocket per admitted page.
//
// Against floods of connections: at most kMaxConnections are open; a connection that has not
// been admitted (every plain HTTP one, a WebSocket before its first message) is closed after
// kWaitForRequest without a request, and it is the first to go when room is needed. When the
// process runs out of file descriptors, accepting pauses briefly and the oldest such connection
// is closed, instead of trying again at once.
//
// One thread, owned by the server, runs its io_context: the sockets, the hub and its timers live
// on it, so the console's state needs no lock. The MQTT client keeps its own io thread (it makes
// and runs its own event loop); its handlers only post what arrives to this io_context.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/result.h"
#include "console/hub.h"

namespace console {

struct ServerOptions {
  std::string address = "127.0.0.1";
  unsigned short port = 0;  // 0: a free port
  std::string token;        // one-time token of the first link
  std::string linkKey;      // what POST /link must present to get a fresh link
};

inline constexpr std::size_t kMaxConnections = 256;
inline constexpr std::chrono::seconds kWaitForRequest{5};

class Server : public Outlet {
 public:
  // Binds and listens; nothing is served before start.
  static base::Result<std::unique_ptr<Server>> listen(ServerOptions options);
  ~Server() override;  // stop()

  boost::asio::any_io_executor executor();
  unsigned short port() const;
  // The address as links name it: "127.0.0.1", "[::1]".
  std::string hostAddress() const;
  // The first link to print: http://ADDRESS:PORT/#token=TOKEN.
  std::string url() const;

  // Starts the server's thread; handler gets the pages and their messages on it.
  void start(std::shared_ptr<PageHandler> handler);
  // Closes every connection and joins the thread; idempotent.
  void stop();

  // Outlet; on the server's thread only.
  void toAll(std::string message) override;
  void toOne(SessionId session, std::string message) override;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Asks the console at host ("127.0.0.1:PORT") for a fresh link, presenting its link key; waits
// at most timeout.
base::Result<std::string> askForLink(const std::string& host, const std::string& linkKey,
                                     std::chrono::milliseconds timeout);

}  // namespace console
