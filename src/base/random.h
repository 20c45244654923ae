#pragma once

#include <cstddef>
#include <string>

namespace base {

// 2n lower-case hexadecimal digits of n bytes from the cryptographic random source.
std::string randHex(std::size_t n);

// Fills buf with bytes from the cryptographic random source.
void randomBytes(unsigned char* buf, std::size_t n);

}  // namespace base
