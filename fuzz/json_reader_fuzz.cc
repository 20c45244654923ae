// Reads arbitrary bytes as an Envelope and as a Command, opens them as a message, and decodes
// them as Base64. Whatever reads must write back to a text that reads as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/unicode.h"
#include "proto/proto.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// A point of the curve (the base point), so that verification runs to the end.
const std::string kPub =
    "\x58\x66\x66\x66\x66\x66\x66\x66\x66\x66\x66\x66\x66\x66\x66\x66"
    "\x66\x66\x66\x66\x66\x66\x66\x66\x66\x66\x66\x66\x66\x66\x66\x66";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (base::Result<proto::Envelope> e = proto::ReadEnvelope(in); e.ok()) {
    base::Result<proto::Envelope> again = proto::ReadEnvelope(proto::WriteEnvelope(*e));
    check(again.ok() && *again == *e);
  }
  if (base::Result<proto::Command> c = proto::ReadCommand(in); c.ok()) {
    base::Result<proto::Command> again = proto::ReadCommand(proto::WriteCommand(*c));
    check(again.ok() && *again == *c);
  }
  if (base::Result<proto::Command> c = proto::OpenEnvelope(kPub, in); !c.ok()) {
    check(!c.error().text().empty());
  }
  if (base::Result<std::string> b = proto::DecodeBase64(in); b.ok()) {
    check(proto::DecodeBase64(proto::EncodeBase64(*b)).ok());
  }
  // Any bytes written as a text member read back as themselves, each byte outside
  // well-formed UTF-8 replaced by U+FFFD.
  std::string json = "{\"id\":";
  proto::AppendJSONString(json, in);
  json += '}';
  std::string sanitized;
  for (std::size_t i = 0; i < in.size();) {
    const base::unicode::Decoded d = base::unicode::decode(in, i);
    base::unicode::appendUTF8(sanitized, d.rune);
    i += d.length;
  }
  base::Result<proto::Command> back = proto::ReadCommand(json);
  check(back.ok() && back->ID == sanitized);
  return 0;
}
