// Safe renderings of text from outside for the console and the terminal: command words and
// output, what agents send to the control side, error texts of brokers and proxies. Control
// characters, invisible characters and invalid UTF-8 become visible escapes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

// One line of process output (without its line feed), escaped character by character, unquoted.
std::string zeigeZeile(std::string_view line);
void zeigeZeile(std::string& out, std::string_view line);

// A word unchanged when it holds nothing that needs quoting, else its double-quoted form.
std::string zeigeWort(std::string_view word);

// Every word rendered by zeigeWort, joined by one blank.
std::string zeigeArgv(const std::vector<std::string>& argv);

// The first max bytes at most of text (cut before a character that would not fit), rendered by
// zeigeZeile or zeigeWort, and when something was cut the mark "…[N bytes]" with the whole
// length: a field that an agent can fill with megabytes reaches no terminal or page whole.
std::string zeigeZeileCut(std::string_view text, std::size_t max);
std::string zeigeWortCut(std::string_view text, std::size_t max);

// A command identifier for log lines: its first 8 bytes (whole when shorter).
std::string_view shortID(std::string_view id);

}  // namespace base
