// For tests: takes the console's place while it lives and keeps every write.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/console.h"

namespace base {

class ConsoleRecorder final : public ConsoleSink {
 public:
  ConsoleRecorder() : previous_(setConsoleSink(this)) {}
  ~ConsoleRecorder() override { setConsoleSink(previous_); }
  ConsoleRecorder(const ConsoleRecorder&) = delete;
  ConsoleRecorder& operator=(const ConsoleRecorder&) = delete;

  void write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    writes_.emplace_back(bytes);
  }

  // Every write as it came.
  std::vector<std::string> writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }

  std::string text() const {
    std::string all;
    for (const std::string& w : writes()) all += w;
    return all;
  }

  // The lines written, without the time of day in front of logged ones.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    const std::string all = text();
    std::size_t start = 0;
    for (std::size_t nl = all.find('\n'); nl != std::string::npos; nl = all.find('\n', start)) {
      std::string l = all.substr(start, nl - start);
      if (l.size() >= 10 && l[2] == ':' && l[5] == ':' && l.compare(8, 2, "  ") == 0) {
        l = l.substr(10);
      }
      out.push_back(std::move(l));
      start = nl + 1;
    }
    return out;
  }

 private:
  ConsoleSink* previous_;
  mutable std::mutex mu_;
  std::vector<std::string> writes_;
};

}  // namespace base
