// The agent program with two test hooks around the real one (agentMain): a console write that
// contains kStuck never returns, so a command whose output shows it stays stuck in its console
// echo beyond any grace period; and a static object whose destructor reports on standard error
// that static destructors ran.
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/session.h"
#include "base/console.h"
#include "platform/console.h"
#include "platform/signals.h"
#include "platform/sysinfo.h"

namespace {

constexpr std::string_view kStuck = "BLEIBT-HAENGEN";

class StuckSink final : public base::ConsoleSink {
 public:
  explicit StuckSink(base::ConsoleSink* next) : next_(next) {}
  void write(std::string_view bytes) override {
    if (bytes.find(kStuck) != std::string_view::npos) {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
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
  return tova::agentMain(platform::programArguments(argc, argv));
}
