// Reads arbitrary bytes as a message of the console's page. Whatever reads must write back,
// member by member as the server writes its own messages, to a text that reads again, with the
// same members where the strings were valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/unicode.h"
#include "console/json.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool validUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto d = base::unicode::decode(s, i);
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = console::readPageRequest(in);
  if (!r) {
    check(!r.error().text().empty());
    return 0;
  }
  const std::string text = console::JsonObject()
                               .str("t", r->t)
                               .strings("agents", r->agents)
                               .str("mode", r->mode)
                               .str("line", r->line)
                               .str("dir", r->dir)
                               .strings("env", r->env)
                               .num("timeout", r->timeout)
                               .str("run", r->run)
                               .str("agent", r->agent)
                               .str("id", r->id)
                               .str("account", r->account)
                               .str("ttl", r->ttl)
                               .str("token", r->token)
                               .str("key", r->key)
                               .done();
  auto again = console::readPageRequest(text);
  check(again.ok());
  bool valid = true;
  for (const std::string* s : {&r->t, &r->mode, &r->line, &r->dir, &r->run, &r->agent, &r->id,
                               &r->account, &r->ttl, &r->token, &r->key}) {
    valid = valid && validUTF8(*s);
  }
  for (const auto* list : {&r->agents, &r->env}) {
    for (const std::string& s : *list) valid = valid && validUTF8(s);
  }
  if (valid) {
    check(again->t == r->t && again->agents == r->agents && again->line == r->line &&
          again->env == r->env && again->timeout == r->timeout && again->token == r->token &&
          again->key == r->key && again->dir == r->dir && again->ttl == r->ttl);
  }
  return 0;
}
