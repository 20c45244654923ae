// The console: every line is formatted completely and handed to the sink in one piece, so lines
// of different threads never mix. The platform layer installs the real sink at start (one write
// call to standard error, or WriteConsoleW on a Windows console); tests install a recorder.
#pragma once

#include <string>
#include <string_view>

#include "base/format.h"

namespace base {

class ConsoleSink {
 public:
  virtual ~ConsoleSink() = default;
  // Writes bytes as one piece; failures are ignored.
  virtual void write(std::string_view bytes) = 0;
};

// Installs sink (nullptr: the built-in one writing to stderr) and returns the previous one.
ConsoleSink* setConsoleSink(ConsoleSink* sink);

// Writes bytes unchanged, as one piece.
void writeConsole(std::string_view bytes);

// The local time of day as HH:MM:SS.
std::string timeOfDay();

// A printed line: text and a line feed, in one write.
template <class... Args>
void println(std::string_view fmt, const Args&... args) {
  std::string line = format(fmt, args...);
  line += '\n';
  writeConsole(line);
}

// A logged line: "%s  %s\n" with the time of day and the formatted message, in one write.
template <class... Args>
void logln(std::string_view fmt, const Args&... args) {
  std::string line = timeOfDay();
  line += "  ";
  line += format(fmt, args...);
  line += '\n';
  writeConsole(line);
}

}  // namespace base
