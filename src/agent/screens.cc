#include "agent/screens.h"

#include <algorithm>
#include <cstring>

#include "agent/echo.h"
#include "base/console.h"
#include "base/unicode.h"
#include "platform/console.h"
#include "platform/sysinfo.h"
#include "proto/proto.h"

namespace tova {
namespace {

std::string ruleLine() {
  std::string line;
  for (int i = 0; i < 60; ++i) line += "─";
  return line;
}

}  // namespace

InputReader::InputReader(ReadFn read) : read_(std::move(read)) {}

InputReader::Line InputReader::readLine() {
  Line line;
  for (;;) {
    if (pos_ == len_) {
      if (ended_) {
        line.ended = true;
        return line;
      }
      pos_ = 0;
      len_ = read_(buf_, sizeof buf_);
      if (len_ == 0) {
        ended_ = true;
        continue;
      }
    }
    const char* start = buf_ + pos_;
    const char* lf = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
    const std::size_t take = lf != nullptr ? static_cast<std::size_t>(lf - start) + 1 : len_ - pos_;
    if (line.text.size() < kMaxLine) {
      line.text.append(start, std::min(take, kMaxLine - line.text.size()));
    }
    pos_ += take;
    if (lf != nullptr) return line;
  }
}

InputReader& sharedInput() {
  // What was written before is on the screen before a read begins.
  static InputReader reader([](char* buf, std::size_t size) {
    consoleWritten();
    return platform::readInput(buf, size);
  });
  return reader;
}

void vorspann(std::string_view operatorName) {
  const std::string rule = ruleLine();
  base::println("%s", rule);
  base::println("  FERNHILFE");
  base::println("%s", rule);
  base::println("  Mit dem Sitzungscode bekommt %s Zugriff auf diesen",
                operatorName.empty() ? std::string_view("die Gegenstelle") : operatorName);
  base::println("  Rechner -- nur solange dieses Fenster offen ist. Jeder Befehl");
  base::println("  und seine Ausgabe erscheinen hier. Den Code bekommen Sie am");
  base::println("  Telefon; Fenster schließen bricht jederzeit ab.");
  base::println("%s", rule);
}

base::Result<std::string> frageCode(InputReader& in) {
  for (;;) {
    base::writeConsole("\n  Sitzungscode: ");
    const InputReader::Line line = in.readLine();
    const std::string_view text = base::unicode::trimWhiteSpace(line.text);
    if (!text.empty()) {
      base::Result<std::string> code = proto::NormalizeCode(text);
      if (code) return code;
      base::writeConsole(base::format("  Das ist kein Sitzungscode (%v).\n", code.error()));
    }
    if (line.ended) return base::Error("keine Eingabe -- ohne Sitzungscode keine Verbindung");
  }
}

std::string redactedBroker(const std::string& url) {
  const std::size_t scheme = url.find("://");
  const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const std::size_t end = url.find_first_of("/?#", start);
  const std::string_view authority = std::string_view(url).substr(
      start, end == std::string::npos ? std::string::npos : end - start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return url;
  const std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return url;
  std::string out = url.substr(0, start + colon + 1);
  out += "xxxxx";
  out += url.substr(start + at);
  return out;
}

void banner(std::string_view operatorName, const std::string& whoami, const config& cfg) {
  const std::string rule = ruleLine();
  base::println("%s", rule);
  base::println("  KALDORA-SITZUNG AKTIV");
  base::println("%s", rule);
  if (!operatorName.empty()) base::println("  Hilfe  : %s", operatorName);
  base::println("  Broker : %s", redactedBroker(cfg.broker));
  base::println("  Agent  : %s   (%s/%s)", cfg.agentID, platform::osName(), platform::archName());
  base::println("  Nutzer : %s", whoami);
  base::println("");
  base::println("  Solange dieses Fenster offen ist, kann die Gegenstelle Befehle");
  base::println("  ausführen. Jeder Befehl und seine Ausgabe erscheinen hier mit.");
  base::println("  Fenster schließen oder Strg-C beendet die Sitzung sofort.");
  base::println("%s", rule);
}

void fensterOffenHalten() {
  if (platform::consoleProcessCount() != 1) return;
  base::writeConsole("\n  Zum Schließen Enter drücken.");
  consoleWritten();
  platform::waitForEnter();
}

}  // namespace tova
