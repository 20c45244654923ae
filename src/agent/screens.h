// What the person in front of the computer sees and types around a session: the preamble, the
// session-code prompt, the session banner and the keep-open wait. Everything goes to the console
// (standard error), one write per line.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "agent/config.h"
#include "base/result.h"

namespace tova {

// A buffered line reader of 4096 bytes over a read function (0 = end of input or error), so
// input typed ahead stays buffered from one prompt to the next.
class InputReader {
 public:
  using ReadFn = std::function<std::size_t(char* buf, std::size_t size)>;
  static constexpr std::size_t kBufferSize = 4096;
  // Longer lines keep their first kMaxLine bytes; the rest up to the line feed is dropped, so
  // an endless line cannot use up the memory.
  static constexpr std::size_t kMaxLine = 65536;

  explicit InputReader(ReadFn read);

  struct Line {
    std::string text;    // up to and including the line feed, if there was one
    bool ended = false;  // the input has ended; text may hold a last line without line feed
  };
  Line readLine();

 private:
  ReadFn read_;
  char buf_[kBufferSize];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool ended_ = false;
};

// The shared input reader over standard input (platform::readInput), made on first use.
InputReader& sharedInput();

// The preamble of an attended start; operatorName empty: "die Gegenstelle".
void vorspann(std::string_view operatorName);

// Asks for a session code until a valid one was entered; the normalised code, or the error
// "keine Eingabe -- ohne Sitzungscode keine Verbindung" at the end of input.
base::Result<std::string> frageCode(InputReader& in);

// The session banner with the broker address (its password, if any, hidden), the agent name,
// the platform and the operating-system account whoami.
void banner(std::string_view operatorName, const std::string& whoami, const config& cfg);

// The broker URL for showing: a password in its user information is replaced by "xxxxx".
std::string redactedBroker(const std::string& url);

// When the agent alone owns its console: "Zum Schließen Enter drücken." and a wait for Enter.
void fensterOffenHalten();

}  // namespace tova
