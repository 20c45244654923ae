#include "platform/secret_input.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/format.h"

namespace platform {

const base::Error kErrNoTerminal("no terminal to read the password from");

namespace {

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

base::Status readSecretLine(std::string_view prompt, const std::function<bool(char)>& push,
                            const std::function<void()>& pop) {
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return kErrNoTerminal;
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) {
    ::close(fd);
    return kErrNoTerminal;
  }
  termios quiet = saved;
  // No echo; and no signals, so that Ctrl-C comes here as a byte and the echo is turned back on
  // before the program ends, rather than leaving the terminal blind.
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ISIG | ICANON);
  quiet.c_cc[VMIN] = 1;
  quiet.c_cc[VTIME] = 0;
  writeAll(fd, prompt);
  if (::tcsetattr(fd, TCSAFLUSH, &quiet) != 0) {
    ::close(fd);
    return base::errorf("terminal: %s", std::strerror(errno));
  }
  base::Status result;
  // The bytes of each character typed so far, so that a backspace takes back a whole UTF-8
  // character.
  std::vector<unsigned char> lengths;
  const auto takeBack = [&] {
    for (unsigned char k = lengths.back(); k > 0; --k) pop();
    lengths.pop_back();
  };
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      result = base::Error("the terminal closed");
      break;
    }
    if (c == '\n' || c == '\r') break;
    if (c == 3 || (c == 4 && lengths.empty())) {  // Ctrl-C; Ctrl-D on an empty line
      result = base::Error("cancelled");
      break;
    }
    if (c == 4) continue;
    if (c == 127 || c == 8) {  // backspace
      if (!lengths.empty()) takeBack();
      continue;
    }
    if (c == 21) {  // Ctrl-U: the line anew
      while (!lengths.empty()) takeBack();
      continue;
    }
    if (!push(c)) {
      result = base::Error("the password is too long");
      break;
    }
    const bool continuation = (static_cast<unsigned char>(c) & 0xC0) == 0x80;
    if (continuation && !lengths.empty() && lengths.back() < 4) {
      ++lengths.back();
    } else {
      lengths.push_back(1);
    }
    c = 0;
  }
  ::tcsetattr(fd, TCSAFLUSH, &saved);
  writeAll(fd, "\n");
  ::close(fd);
  return result;
}

}  // namespace platform
