#include "agent/screens.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/console_recorder.h"
#include "platform/sysinfo.h"

namespace tova {
namespace {

const std::string kRule = [] {
  std::string r;
  for (int i = 0; i < 60; ++i) r += "\u2500";
  return r;
}();

using Recorder = base::ConsoleRecorder;

// Input handed out in pieces of at most chunk bytes, then the end.
InputReader fakeInput(std::string input, std::size_t chunk) {
  auto pos = std::make_shared<std::size_t>(0);
  return InputReader([input = std::move(input), chunk, pos](char* buf, std::size_t size) {
    const std::size_t n = std::min({chunk, size, input.size() - *pos});
    std::memcpy(buf, input.data() + *pos, n);
    *pos += n;
    return n;
  });
}

TEST(Vorspann, LinesWithAndWithoutOperator) {
  const auto expected = [](const std::string& who) {
    return std::vector<std::string>{
        kRule + "\n",
        "  FERNHILFE\n",
        kRule + "\n",
        "  Mit dem Sitzungscode bekommt " + who + " Zugriff auf diesen\n",
        "  Rechner -- nur solange dieses Fenster offen ist. Jeder Befehl\n",
        "  und seine Ausgabe erscheinen hier. Den Code bekommen Sie am\n",
        "  Telefon; Fenster schließen bricht jederzeit ab.\n",
        kRule + "\n"};
  };
  {
    Recorder rec;
    vorspann("");
    EXPECT_EQ(rec.writes(), expected("die Gegenstelle"));
  }
  {
    Recorder rec;
    vorspann("Frau Müller");
    EXPECT_EQ(rec.writes(), expected("Frau Müller"));
  }
}

TEST(Banner, LinesWithAndWithoutOperator) {
  config cfg;
  cfg.broker = "wss://broker.example:443/mqtt";
  cfg.agentID = "s-7k3m";
  const std::string platformPart =
      std::string("   (") + platform::osName() + "/" + platform::archName() + ")\n";
  const auto expected = [&](const std::string& op) {
    std::vector<std::string> lines{kRule + "\n", "  KALDORA-SITZUNG AKTIV\n", kRule + "\n"};
    if (!op.empty()) lines.push_back("  Hilfe  : " + op + "\n");
    lines.insert(lines.end(),
                 {"  Broker : wss://broker.example:443/mqtt\n", "  Agent  : s-7k3m" + platformPart,
                  "  Nutzer : anna\n", "\n",
                  "  Solange dieses Fenster offen ist, kann die Gegenstelle Befehle\n",
                  "  ausführen. Jeder Befehl und seine Ausgabe erscheinen hier mit.\n",
                  "  Fenster schließen oder Strg-C beendet die Sitzung sofort.\n", kRule + "\n"});
    return lines;
  };
  {
    Recorder rec;
    banner("", "anna", cfg);
    EXPECT_EQ(rec.writes(), expected(""));
  }
  {
    Recorder rec;
    banner("Frau Müller", "anna", cfg);
    EXPECT_EQ(rec.writes(), expected("Frau Müller"));
  }
}

TEST(Banner, BrokerPasswordIsHidden) {
  const struct {
    const char* url;
    const char* shown;
  } cases[] = {
      {"wss://u:geheim@host:443/mqtt", "wss://u:xxxxx@host:443/mqtt"},
      {"tcp://u@host:1883", "tcp://u@host:1883"},
      {"u:p:q@127.0.0.1:1883", "u:xxxxx@127.0.0.1:1883"},
      {"wss://host/mqtt?a=b@c:d", "wss://host/mqtt?a=b@c:d"},
      {"tcp://127.0.0.1:1883", "tcp://127.0.0.1:1883"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactedBroker(c.url), c.shown) << c.url;
}

const std::string kPrompt = "\n  Sitzungscode: ";

// The prompt driven by typed input: what it shows and what it returns.
TEST(FrageCode, Table) {
  const std::string tooLong(100000, 'A');
  const struct {
    const char* name;
    std::string input;
    std::string shown;   // everything written to the console
    std::string result;  // the code, or the error text
  } cases[] = {
      {"plain", "7K3M9QXR2D4F\n", kPrompt, "7K3M9QXR2D4F"},
      {"groups and lower case", "7k3m-9qxr 2d4f\r\n", kPrompt, "7K3M9QXR2D4F"},
      {"empty lines are silent", "\n   \n\t\r\n7K3M9QXR2D4F\n",
       kPrompt + kPrompt + kPrompt + kPrompt, "7K3M9QXR2D4F"},
      {"wrong entry, then good", "7K3M-9QXR-2D4U\n7K3M9QXR2D4F\n",
       kPrompt + "  Das ist kein Sitzungscode ('U' kommt in keinem Code vor).\n" + kPrompt,
       "7K3M9QXR2D4F"},
      {"wrong length", "7K3M9QXR2D4\n",
       kPrompt + "  Das ist kein Sitzungscode (ein Code hat 12 Zeichen, das waren 11).\n" + kPrompt,
       "keine Eingabe -- ohne Sitzungscode keine Verbindung"},
      {"last line without line feed", "\n7K3M9QXR2D4F", kPrompt + kPrompt, "7K3M9QXR2D4F"},
      {"no input at all", "", kPrompt, "keine Eingabe -- ohne Sitzungscode keine Verbindung"},
      {"only empty lines", "\n\n", kPrompt + kPrompt + kPrompt,
       "keine Eingabe -- ohne Sitzungscode keine Verbindung"},
      {"wrong last line without line feed", "abc",
       kPrompt + "  Das ist kein Sitzungscode (ein Code hat 12 Zeichen, das waren 3).\n",
       "keine Eingabe -- ohne Sitzungscode keine Verbindung"},
      {"NUL byte", std::string("7K3M\0009QXR2D4F\n", 14) + "7K3M9QXR2D4F\n",
       kPrompt + "  Das ist kein Sitzungscode ('\\x00' kommt in keinem Code vor).\n" + kPrompt,
       "7K3M9QXR2D4F"},
      {"invalid UTF-8", "7K3M\xff\n7K3M9QXR2D4F\n",
       kPrompt + "  Das ist kein Sitzungscode ('\xef\xbf\xbd' kommt in keinem Code vor).\n" +
           kPrompt,
       "7K3M9QXR2D4F"},
      {"escape sequence", "\x1b[2J\n7K3M9QXR2D4F\n",
       kPrompt + "  Das ist kein Sitzungscode ('\\x1b' kommt in keinem Code vor).\n" + kPrompt,
       "7K3M9QXR2D4F"},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{5}, InputReader::kBufferSize}) {
      Recorder rec;
      InputReader in = fakeInput(c.input, chunk);
      base::Result<std::string> got = frageCode(in);
      EXPECT_EQ(got.ok() ? *got : got.error().text(), c.result) << c.name << ", chunk " << chunk;
      EXPECT_EQ(rec.text(), c.shown) << c.name << ", chunk " << chunk;
      if (got.ok()) {
        EXPECT_EQ(rec.text().find(*got), std::string::npos) << "code shown: " << c.name;
      }
    }
  }
}

TEST(FrageCode, VeryLongLineGivesOneExplanation) {
  Recorder rec;
  InputReader in = fakeInput(std::string(1 << 20, 'A') + "\n7K3M9QXR2D4F\n", 4096);
  base::Result<std::string> got = frageCode(in);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, "7K3M9QXR2D4F");
  const std::string shown = rec.text();
  std::size_t explanations = 0;
  for (std::size_t p = shown.find("Das ist kein Sitzungscode"); p != std::string::npos;
       p = shown.find("Das ist kein Sitzungscode", p + 1)) {
    ++explanations;
  }
  EXPECT_EQ(explanations, 1u) << shown.substr(0, 300);
  EXPECT_LT(shown.size(), 400u);
}

TEST(FrageCode, TypedAheadInputStaysForTheNextPrompt) {
  Recorder rec;
  InputReader in = fakeInput("7K3M9QXR2D4F\nABCDEFGHJKMN\n", InputReader::kBufferSize);
  base::Result<std::string> first = frageCode(in);
  base::Result<std::string> second = frageCode(in);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(*first, "7K3M9QXR2D4F");
  EXPECT_EQ(*second, "ABCDEFGHJKMN");
  base::Result<std::string> third = frageCode(in);
  EXPECT_FALSE(third.ok());
}

}  // namespace
}  // namespace tova
