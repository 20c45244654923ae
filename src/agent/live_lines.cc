#include "agent/live_lines.h"

#include <openssl/sha.h>

#include "base/format.h"
#include "base/render.h"
#include "base/unicode.h"

namespace tova {
namespace {

// Text a person could have typed: well-formed UTF-8 without NUL. Its control characters are
// shown rendered, like those of command output.
bool typedText(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const base::unicode::Decoded d = base::unicode::decode(bytes, i);
    if (!d.valid || d.rune == 0) return false;
    i += d.length;
  }
  return true;
}

}  // namespace

std::string commandLine(std::string_view tag, std::string_view by, const std::vector<std::string>& argv) {
  by = base::unicode::trimWhiteSpace(by);
  if (by.empty()) return base::format("\u00bb [%s] %s", tag, base::zeigeArgv(argv));
  std::string name;
  for (const char ch : base::zeigeZeileCut(by, kMaxByShown)) {
    if (ch == '\t') {
      name += "^I";
    } else {
      name += ch;
    }
  }
  return base::format("\u00bb [%s] von %s: %s", tag, name, base::zeigeArgv(argv));
}

std::string stopLine(std::string_view tag) {
  return base::format("\u25a0 [%s] abgebrochen von der Gegenstelle", tag);
}

std::vector<std::string> inputTexts(std::string_view bytes) {
  std::vector<std::string> texts;
  if (!typedText(bytes)) {
    texts.push_back(base::format("%d Bytes (keine Textzeilen)", static_cast<std::int64_t>(bytes.size())));
    return texts;
  }
  while (!bytes.empty()) {
    const std::size_t lf = bytes.find('\n');
    std::string_view line = bytes.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    texts.push_back(base::zeigeZeile(line));
    bytes.remove_prefix(lf == std::string_view::npos ? bytes.size() : lf + 1);
  }
  return texts;
}

std::vector<std::string> inputLines(std::string_view tag, std::string_view bytes, bool eof) {
  std::vector<std::string> lines;
  for (const std::string& text : inputTexts(bytes)) {
    lines.push_back(base::format("\u2328 [%s] %s", tag, text));
  }
  if (eof) lines.push_back(base::format("\u2328 [%s] Eingabe beendet", tag));
  return lines;
}

std::string sentFileLine(std::string_view tag, std::string_view path, std::int64_t n) {
  return base::format("\u21e7 [%s] Datei an die Gegenstelle: %s (%d Bytes)", tag,
                      base::zeigeWort(path), n);
}

std::string receivedFileLine(std::string_view tag, std::string_view path, std::int64_t n) {
  return base::format("\u21e9 [%s] Datei von der Gegenstelle: %s (%d Bytes)", tag,
                      base::zeigeWort(path), n);
}

std::string binaryOutputLine(std::string_view tag, std::int64_t n) {
  return base::format("          %s \u2502 %d Bytes Ausgabe (binär)", tag, n);
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

}  // namespace tova
