#include "fake_websocket.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cctype>
#include <cstdint>

namespace itest {
namespace {

std::string header(std::string_view head, std::string_view name) {
  std::string lower;
  for (char c : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string key = "\r\n" + std::string(name) + ":";
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t at = lower.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  std::size_t end = head.find("\r\n", at);
  std::string value(head.substr(at, end - at));
  while (!value.empty() && value.front() == ' ') value.erase(0, 1);
  while (!value.empty() && value.back() == ' ') value.pop_back();
  return value;
}

std::string frame(std::uint8_t opcode, std::string_view payload) {
  std::string f;
  f += static_cast<char>(0x80 | opcode);
  if (payload.size() < 126) {
    f += static_cast<char>(payload.size());
  } else {
    f += static_cast<char>(126);
    f += static_cast<char>((payload.size() >> 8) & 0xff);
    f += static_cast<char>(payload.size() & 0xff);
  }
  f += payload;
  return f;
}

}  // namespace

bool wsAccept(FakeConnection& conn, std::chrono::milliseconds timeout) {
  std::optional<std::string> head = conn.readHttpHead(timeout);
  if (!head) return false;
  const std::string key = header(*head, "Sec-WebSocket-Key");
  if (key.empty()) return false;
  const std::string magic = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(magic.data()), magic.size(), digest);
  unsigned char accept[64] = {};
  EVP_EncodeBlock(accept, digest, SHA_DIGEST_LENGTH);
  conn.send(std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n") +
            "Connection: Upgrade\r\nSec-WebSocket-Protocol: mqtt\r\nSec-WebSocket-Accept: " +
            reinterpret_cast<const char*>(accept) + "\r\n\r\n");
  return true;
}

std::optional<std::string> wsReadFrame(FakeConnection& conn, std::chrono::milliseconds timeout) {
  std::optional<std::string> head = conn.readBytes(2, timeout);
  if (!head) return std::nullopt;
  std::uint64_t len = static_cast<std::uint8_t>((*head)[1]) & 0x7f;
  const bool masked = (static_cast<std::uint8_t>((*head)[1]) & 0x80) != 0;
  if (len == 126 || len == 127) {
    std::optional<std::string> ext = conn.readBytes(len == 126 ? 2 : 8, timeout);
    if (!ext) return std::nullopt;
    len = 0;
    for (char c : *ext) len = (len << 8) | static_cast<std::uint8_t>(c);
  }
  std::string mask(4, '\0');
  if (masked) {
    std::optional<std::string> m = conn.readBytes(4, timeout);
    if (!m) return std::nullopt;
    mask = *m;
  }
  std::optional<std::string> payload = conn.readBytes(static_cast<std::size_t>(len), timeout);
  if (!payload) return std::nullopt;
  for (std::size_t i = 0; i < payload->size(); ++i) (*payload)[i] ^= mask[i % 4];
  return payload;
}

std::string wsCloseFrame(int code, std::string_view reason) {
  std::string body;
  body += static_cast<char>((code >> 8) & 0xff);
  body += static_cast<char>(code & 0xff);
  body += reason;
  return frame(0x8, body);
}

std::string wsBinaryFrame(std::string_view payload) {
  return frame(0x2, payload);
}

}  // namespace itest
