// The reader of the dynamic-security plugin's answers against arbitrary bytes on its response
// topic: it never fails other than with an error, a refusal built from what it read is text a
// terminal shows safely, and the accounts of every "data" member read without fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/unicode.h"
#include "control/dynsec.h"

namespace {

namespace uc = base::unicode;

void check(bool ok) {
  if (!ok) std::abort();
}

// Valid UTF-8 without control or invisible characters.
void checkShown(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const uc::Decoded d = uc::decode(text, i);
    check(d.valid && (d.rune == U'\t' || uc::isGraphic(d.rune)));
    i += d.length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto responses = control::readDynsecResponses(in);
  if (!responses) {
    checkShown(responses.error().text());
    return 0;
  }
  for (const control::DynsecResponse& r : *responses) {
    if (r.error) checkShown(control::dynsecRefusal("deleteClient", *r.error).text());
    // "data" is a value that was read, written anew: it reads again alone.
    if (!r.data.empty()) {
      auto accounts = control::readDynsecAccounts(r.data);
      if (!accounts) checkShown(accounts.error().text());
    }
  }
  // The data reader alone, on the whole input.
  auto accounts = control::readDynsecAccounts(in);
  if (!accounts) checkShown(accounts.error().text());
  return 0;
}
