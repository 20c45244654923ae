// Small helpers shared by the POSIX sources of the platform layer: errno texts and an owned
// file descriptor.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace platform::posix {

namespace detail {
// strerror_r comes in two flavours (GNU returns the text, XSI fills the buffer).
inline const char* strerrorResult(int rc, const char* buf) { return rc == 0 ? buf : "unknown error"; }
inline const char* strerrorResult(const char* text, const char*) { return text; }
}  // namespace detail

// The system's text for an errno value ("No such file or directory"), safe from any thread.
inline std::string errnoText(int err) {
  char buf[256] = "";
  return detail::strerrorResult(strerror_r(err, buf, sizeof buf), buf);
}

// A file descriptor that is closed when its owner goes away.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it (to close it by hand and see the error).
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace platform::posix
