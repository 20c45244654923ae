// The console's HTTP and WebSocket server (Boost.Beast). It serves the page's files, trades the
// printed one-time token for a session cookie and carries the page's messages (see hub.h) over
// one WebSocket per open page. Who may use it is decided in access.h.
//
// One thread, owned by the server, runs its io_context: the sockets, the hub and its timers live
// on it, so the console's state needs no lock. The MQTT client keeps its own io thread (it makes
// and runs its own event loop); its handlers only post what arrives to this io_context.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <string>

#include "base/result.h"
#include "console/hub.h"

namespace console {

struct ServerOptions {
  std::string address = "127.0.0.1";
  unsigned short port = 0;  // 0: a free port
  std::string token;        // one-time token of the printed URL
  std::string secret;       // the session cookie's value
};

class Server : public Outlet {
 public:
  // Binds and listens; nothing is served before start.
  static base::Result<std::unique_ptr<Server>> listen(ServerOptions options);
  ~Server() override;  // stop()

  boost::asio::any_io_executor executor();
  unsigned short port() const;
  // The URL to print: http://ADDRESS:PORT/?token=TOKEN.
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

}  // namespace console
