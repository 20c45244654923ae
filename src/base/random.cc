#include "base/random.h"

#include <openssl/rand.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace base {

void randomBytes(unsigned char* buf, std::size_t n) {
  while (n > 0) {
    const int chunk = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    // The operating system's random source failing leaves nothing safe to go on with.
    if (RAND_bytes(buf, chunk) != 1) {
      std::fputs("FEHLER: keine Zufallszahlen vom Betriebssystem\n", stderr);
      std::abort();
    }
    buf += chunk;
    n -= static_cast<std::size_t>(chunk);
  }
}

std::string randHex(std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::vector<unsigned char> bytes(n);
  randomBytes(bytes.data(), n);
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

}  // namespace base
