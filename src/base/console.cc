#include "base/console.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace base {
namespace {

class StderrSink final : public ConsoleSink {
 public:
  void write(std::string_view bytes) override {
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    std::fflush(stderr);
  }
};

StderrSink stderrSink;
std::atomic<ConsoleSink*> currentSink{&stderrSink};

}  // namespace

ConsoleSink* setConsoleSink(ConsoleSink* sink) {
  return currentSink.exchange(sink != nullptr ? sink : &stderrSink);
}

void writeConsole(std::string_view bytes) { currentSink.load()->write(bytes); }

std::string timeOfDay() {
  // std::localtime shares one buffer; the lock keeps concurrent loggers apart.
  static std::mutex mu;
  const std::time_t now = std::time(nullptr);
  char buf[16] = "00:00:00";
  std::lock_guard lock(mu);
  if (const std::tm* tm = std::localtime(&now)) std::strftime(buf, sizeof buf, "%H:%M:%S", tm);
  return buf;
}

}  // namespace base
