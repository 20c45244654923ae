#include "fake_broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace itest {
namespace {

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

std::optional<mqtt::codec::Frame> FakeConnection::read(std::chrono::milliseconds timeout) {
  auto until = Clock::now() + timeout;
  for (;;) {
    auto f = reader_.next();
    if (!f.ok()) return std::nullopt;
    if (f->has_value()) {
      received_.push_back(**f);
      return std::move(**f);
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, remainingMs(until)) <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    reader_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
  }
}

std::optional<mqtt::codec::Frame> FakeConnection::readType(std::uint8_t type,
                                                           std::chrono::milliseconds timeout) {
  auto until = Clock::now() + timeout;
  for (;;) {
    auto f = read(std::chrono::milliseconds(remainingMs(until)));
    if (!f || (f->header >> 4) == type) return f;
  }
}

std::optional<std::string> FakeConnection::readHttpHead(std::chrono::milliseconds timeout) {
  auto until = Clock::now() + timeout;
  std::string head;
  // One byte at a time, so nothing after the head is taken from the socket.
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, remainingMs(until)) <= 0) return std::nullopt;
    char c = 0;
    if (::recv(fd_, &c, 1, 0) != 1) return std::nullopt;
    head.push_back(c);
  }
  return head;
}

std::optional<std::string> FakeConnection::readBytes(std::size_t n,
                                                     std::chrono::milliseconds timeout) {
  auto until = Clock::now() + timeout;
  std::string out;
  while (out.size() < n) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, remainingMs(until)) <= 0) return std::nullopt;
    char buf[4096];
    ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

void FakeConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool FakeConnection::waitClosed(std::chrono::milliseconds timeout) {
  auto until = Clock::now() + timeout;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, remainingMs(until)) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;
    reader_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
    for (;;) {
      auto f = reader_.next();
      if (!f.ok() || !f->has_value()) break;
      received_.push_back(std::move(**f));
    }
  }
}

int connectLevel(const mqtt::codec::Frame& connect) {
  const std::string& b = connect.body;
  if ((connect.header >> 4) != mqtt::codec::kConnect || b.size() < 2) return -1;
  std::size_t nameLen = static_cast<std::size_t>(static_cast<std::uint8_t>(b[0])) * 256 +
                        static_cast<std::uint8_t>(b[1]);
  if (b.size() <= 2 + nameLen) return -1;
  return static_cast<std::uint8_t>(b[2 + nameLen]);
}

std::uint16_t packetId(const mqtt::codec::Frame& frame) {
  const std::string& b = frame.body;
  std::size_t at = 0;
  if ((frame.header >> 4) == mqtt::codec::kPublish && b.size() >= 2) {
    at = 2 + static_cast<std::size_t>(static_cast<std::uint8_t>(b[0])) * 256 +
         static_cast<std::uint8_t>(b[1]);
  }
  if (b.size() < at + 2) return 0;
  return static_cast<std::uint16_t>((static_cast<std::uint8_t>(b[at]) << 8) |
                                    static_cast<std::uint8_t>(b[at + 1]));
}

FakeBroker::FakeBroker(std::vector<Script> scripts) : scripts_(std::move(scripts)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("fake broker: socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listenFd_, 8) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("fake broker: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  if (::pipe2(stopPipe_, O_CLOEXEC) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("fake broker: pipe");
  }
  thread_ = std::thread([this] { serve(); });
}

FakeBroker::~FakeBroker() {
  char stop = 1;
  (void)!::write(stopPipe_[1], &stop, 1);
  thread_.join();
  ::close(listenFd_);
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
}

void FakeBroker::serve() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) return;
    if (p[1].revents != 0) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::size_t index = 0;
    {
      std::lock_guard lock(mu_);
      index = static_cast<std::size_t>(accepted_++);
    }
    if (index < scripts_.size()) {
      FakeConnection conn(fd);
      scripts_[index](conn);
    }
    ::close(fd);
    {
      std::lock_guard lock(mu_);
      ++done_;
    }
    cv_.notify_all();
  }
}

bool FakeBroker::waitScriptsDone(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return done_ >= n; });
}

int FakeBroker::accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

}  // namespace itest
