// Small helpers shared by the POSIX sources of the platform layer: errno texts and an owned
// file descriptor.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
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

// The full name in a GECOS field: its first comma-separated part with blanks at both ends
// removed, "&" standing for the login name with its first letter in upper case.
inline std::string gecosFullName(std::string_view gecos, std::string_view login) {
  std::string_view field = gecos.substr(0, gecos.find(','));
  while (!field.empty() && field.front() == ' ') field.remove_prefix(1);
  while (!field.empty() && field.back() == ' ') field.remove_suffix(1);
  std::string name;
  for (const char ch : field) {
    if (ch != '&') {
      name += ch;
    } else if (!login.empty()) {
      const char first = login[0];
      name += first >= 'a' && first <= 'z' ? static_cast<char>(first - 'a' + 'A') : first;
      name.append(login.substr(1));
    }
  }
  return name;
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
