// Errors are values: a text and, when the error wraps another, that cause.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace base {

class Error {
 public:
  explicit Error(std::string text);
  Error(std::string text, Error cause);

  const std::string& text() const { return rep_->text; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return rep_->cause ? &*rep_->cause : nullptr; }

  // Identity: copies of one error are the same error; two errors with equal texts are not.
  bool same(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep {
    std::string text;
    std::shared_ptr<const Error> cause;
  };
  std::shared_ptr<const Rep> rep_;
};

// True when err is target or wraps it at any depth (compared by identity, as with sentinels).
bool is(const Error& err, const Error& target);

// A new error whose text is format with every "%w" replaced by inner's text; inner is its cause.
Error wrap(std::string_view format, const Error& inner);

}  // namespace base
