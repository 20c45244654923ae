// Reads arbitrary bytes as HTTP requests to the console, as its server does (the same limits),
// and routes each through the access gate. Whatever the bytes, only a request that names this
// server gets anything but a refusal, only the link key gets a link, and only the server's own
// page origin gets a WebSocket.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "console/access.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static console::Gate gate("fedcba9876543210", std::string(kKey), "127.0.0.1", 8080);
  beast::flat_buffer buffer;
  auto out = buffer.prepare(size);
  if (size > 0) std::memcpy(out.data(), data, size);
  buffer.commit(size);
  // Requests one after the other on one connection, as a keep-alive client sends them.
  for (int n = 0; n < 8 && buffer.size() > 0; ++n) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(8 * 1024);
    parser.body_limit(64 * 1024);
    parser.eager(true);
    beast::error_code ec;
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec || !parser.is_done()) {
      if (ec == http::error::need_more || !ec) {
        parser.put_eof(ec);
        if (ec || !parser.is_done()) return 0;
      } else {
        return 0;
      }
    }
    const auto& req = parser.get();
    console::RequestFacts f;
    f.method = req.method_string();
    f.target = req.target();
    f.host = req[http::field::host];
    f.origin = req[http::field::origin];
    f.authorization = req[http::field::authorization];
    f.upgrade = beast::websocket::is_upgrade(req);
    const console::Decision d = gate.decide(f);
    if (d.kind != console::Decision::kRefuse) {
      check(console::hostNamesUs(f.host, "127.0.0.1", 8080));
      check(f.target.find('?') == std::string_view::npos);
    }
    if (d.kind == console::Decision::kLink) {
      check(f.method == "POST" && f.authorization == "Bearer " + std::string(kKey));
    }
    if (d.kind == console::Decision::kUpgrade) {
      check(f.upgrade && f.target == "/ws");
      check(f.origin.size() == 7 + f.host.size());
    }
    if (d.kind == console::Decision::kServe) check(d.path == f.target && !f.upgrade);
    if (d.kind == console::Decision::kRefuse) {
      check(d.status >= 400 && d.status < 500 && !d.text.empty() && d.text.size() < 200);
    }
    if (!req.keep_alive()) break;
  }
  return 0;
}
