// format: the message formats of the console and of error texts, with the verbs
//   %s text unchanged, %d decimal integer, %v an error's text or a plain value,
//   %q Go-style quoted text (or a quoted single character for char32_t), %w a wrapped error's
//   text, %% a percent sign.
// errorf: the same, and the error given for %w becomes the cause of the result.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace base {

class FormatArg {
 public:
  enum class Kind { kText, kSigned, kUnsigned, kRune, kError };

  FormatArg(std::string_view s) : kind_(Kind::kText), text_(s) {}       // NOLINT
  FormatArg(const std::string& s) : kind_(Kind::kText), text_(s) {}     // NOLINT
  FormatArg(const char* s) : kind_(Kind::kText), text_(s) {}            // NOLINT
  FormatArg(char32_t r) : kind_(Kind::kRune), rune_(r) {}               // NOLINT
  FormatArg(const Error& e) : kind_(Kind::kError), error_(&e) {}        // NOLINT
  FormatArg(bool) = delete;
  template <std::signed_integral I>
  FormatArg(I i) : kind_(Kind::kSigned), signed_(i) {}                  // NOLINT
  template <std::unsigned_integral U>
    requires(!std::same_as<U, bool> && !std::same_as<U, char32_t>)
  FormatArg(U u) : kind_(Kind::kUnsigned), unsigned_(u) {}              // NOLINT

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  std::int64_t signedValue() const { return signed_; }
  std::uint64_t unsignedValue() const { return unsigned_; }
  char32_t rune() const { return rune_; }
  const Error* error() const { return error_; }

 private:
  Kind kind_;
  std::string_view text_;
  std::int64_t signed_ = 0;
  std::uint64_t unsigned_ = 0;
  char32_t rune_ = 0;
  const Error* error_ = nullptr;
};

// Formats fmt with args; a verb without an argument, or an argument of the wrong kind, is
// written as "%!" and the verb letter, so a mistake shows instead of crashing.
std::string formatArgs(std::string_view fmt, std::initializer_list<FormatArg> args);

template <class... Args>
std::string format(std::string_view fmt, const Args&... args) {
  return formatArgs(fmt, {FormatArg(args)...});
}

// The first error argument consumed by %w becomes the cause.
Error errorfArgs(std::string_view fmt, std::initializer_list<FormatArg> args);

template <class... Args>
Error errorf(std::string_view fmt, const Args&... args) {
  return errorfArgs(fmt, {FormatArg(args)...});
}

}  // namespace base
