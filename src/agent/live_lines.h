// What the person sees of the control side's live actions on a running session: a stop, the
// input typed into a command, a file fetched or written, binary output. Each line is in the style
// of the command lines ("» [tag] ..."), with everything from outside rendered; the log time is
// added by logln.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tova {

// The bytes of an operator's name shown at most; a longer one is cut and marked.
inline constexpr std::size_t kMaxByShown = 64;

// The line of an accepted command: "» [tag] ARGV", or with the operator's name (blanks at both
// ends removed) "» [tag] von NAME: ARGV". The name is rendered as a line of output is, a tab as
// "^I" too, and cut to kMaxByShown bytes.
std::string commandLine(std::string_view tag, std::string_view by, const std::vector<std::string>& argv);

// "■ [tag] abgebrochen von der Gegenstelle"
std::string stopLine(std::string_view tag);

// Input for showing: each line of typed text rendered (a last line without line feed included),
// or "N Bytes (keine Textzeilen)" for input that is no text.
std::vector<std::string> inputTexts(std::string_view bytes);

// One line per line of typed text ("⌨ [tag] text", a last line without line feed included), or
// the byte count of input that is no text; then "⌨ [tag] Eingabe beendet" when eof holds.
std::vector<std::string> inputLines(std::string_view tag, std::string_view bytes, bool eof);

// "⇧ [tag] Datei an die Gegenstelle: PATH (N Bytes)"
std::string sentFileLine(std::string_view tag, std::string_view path, std::int64_t n);
// "⇩ [tag] Datei von der Gegenstelle: PATH (N Bytes)"
std::string receivedFileLine(std::string_view tag, std::string_view path, std::int64_t n);

// Binary output in place of its echo: "          tag │ N Bytes Ausgabe (binär)".
std::string binaryOutputLine(std::string_view tag, std::int64_t n);

// Lower-case hex SHA-256 of bytes.
std::string sha256Hex(std::string_view bytes);

}  // namespace tova
