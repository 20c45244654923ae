// The agent program with test hooks around the real one (agentMain): a console write that
// contains kStuck never returns, and one that contains kHeld returns only after kHeldFor, as
// a console window does while the person has text selected in it; the console writer in front
// of that console keeps little echo text (kEchoBound), so that a held write makes it drop; and a
// static object whose destructor reports on standard error that static destructors ran.
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/echo.h"
#include "agent/session.h"
#include "base/console.h"
#include "platform/console.h"
#include "platform/signals.h"
#include "platform/sysinfo.h"

namespace {

constexpr std::string_view kStuck = "BLEIBT-HAENGEN";
constexpr std::string_view kHeld = "BLEIBT-KURZ";
constexpr auto kHeldFor = std::chrono::seconds(8);
constexpr std::size_t kEchoBound = 64 * 1024;

class StuckSink final : public base::ConsoleSink {
 public:
  explicit StuckSink(base::ConsoleSink* next) : next_(next) {}
  void write(std::string_view bytes) override {
    if (bytes.find(kStuck) != std::string_view::npos) {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    if (bytes.find(kHeld) != std::string_view::npos) std::this_thread::sleep_for(kHeldFor);
    next_->write(bytes);
  }

 private:
  base::ConsoleSink* next_;
};

struct ReportStaticEnd {
  ~ReportStaticEnd() {
    static constexpr std::string_view kLine = "STATIC DESTRUCTORS RAN\n";
    [[maybe_unused]] const ssize_t n = ::write(2, kLine.data(), kLine.size());
  }
} reportStaticEnd;

}  // namespace

int main(int argc, char** argv) {
  platform::prepareSignals();
  platform::installConsole();
  static StuckSink sink(base::setConsoleSink(nullptr));
  base::setConsoleSink(&sink);
  tova::queueConsole({.stall = std::chrono::seconds(2), .echoBytes = kEchoBound});
  return tova::agentMain(platform::programArguments(argc, argv));
}
