// Command output made safe for a terminal. Line feeds and tabs stay; a carriage return right
// before a line feed is dropped, as the agent's echo does; every other control character,
// invisible character and invalid byte is shown as base::zeigeZeile shows it, so that output
// cannot set the window title, clear the screen or move the cursor.
#pragma once

#include <string>
#include <string_view>

namespace control {

// One output stream's text, fed in pieces that may end anywhere: a carriage return or an
// incomplete UTF-8 sequence at the end of a piece waits (at most three bytes) for the next one.
class TerminalText {
 public:
  // The rendering of everything fed so far that can be shown now.
  std::string feed(std::string_view bytes);
  // The rendering of what still waits; a carriage return there shows as "^M".
  std::string finish();

 private:
  std::string held_;
};

}  // namespace control
