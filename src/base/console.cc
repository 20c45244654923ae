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
  // std::localtime shares one buffer; the lock keeps concurrent loggers apart. It also looks at
  // the machine's zone file each time (a stat of /etc/localtime), which a command's start and
  // end lines would pay on their way: the text is made once a second and kept.
  static std::mutex mu;
  static std::time_t shownSecond = -1;
  static char shown[16] = "00:00:00";
  const std::time_t now = std::time(nullptr);
  std::lock_guard lock(mu);
  if (now != shownSecond) {
    shownSecond = now;
    if (const std::tm* tm = std::localtime(&now)) {
      std::strftime(shown, sizeof shown, "%H:%M:%S", tm);
    } else {
      std::snprintf(shown, sizeof shown, "00:00:00");
    }
  }
  return shown;
}

}  // namespace base
