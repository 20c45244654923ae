// The agent program end to end against a real mosquitto: start-up failures, logins, the status
// messages, signals, the subscription refusal, reconnects, the attended start with session codes
// and the keep-open wait.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "broker_fixture.h"
#include "pki.h"
#include "signer.h"

namespace itest {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 15s;
const std::string kReady = "verbunden und bereit -- warte auf Befehle (Strg-C beendet die Sitzung)";
const std::vector<std::string> kPreamble = {
    kRule,
    "  FERNHILFE",
    kRule,
    "  Mit dem Sitzungscode bekommt die Gegenstelle Zugriff auf diesen",
    "  Rechner -- nur solange dieses Fenster offen ist. Jeder Befehl",
    "  und seine Ausgabe erscheinen hier. Den Code bekommen Sie am",
    "  Telefon; Fenster schließen bricht jederzeit ab.",
    kRule};

// The good session code of the attended tests, its account, and a well-formed code without one.
constexpr const char* kCode = "7K3M9QXR2D4F";
constexpr const char* kCodeAccount = "s-7k3m";
constexpr const char* kUnknownCode = "ABCDEFGHJKMN";

std::string pemOf(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PUBKEY(bio.get(), key);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// The public key of a fresh key pair of the given type, as PEM.
std::string publicKeyPEM(const char* type) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      std::string(type) == "EC" ? EVP_EC_gen("P-256") : EVP_PKEY_Q_keygen(nullptr, nullptr, type),
      EVP_PKEY_free);
  return pemOf(key.get());
}

// True when text at pos holds a time of day and two blanks: "HH:MM:SS  ".
bool timeAt(const std::string& text, std::size_t pos) {
  if (text.size() < pos + 10) return false;
  for (std::size_t k = 0; k < 8; ++k) {
    const char c = text[pos + k];
    if (k % 3 == 2 ? c != ':' : !std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return text.compare(pos + 8, 2, "  ") == 0;
}

// A console line without the time of day of a logged line; a logged line written behind the
// code prompt keeps the prompt.
std::string withoutTime(const std::string& line) {
  const std::string prompt = "  Sitzungscode: ";
  const std::size_t at = line.rfind(prompt, 0) == 0 ? prompt.size() : 0;
  if (!timeAt(line, at)) return line;
  return line.substr(0, at) + line.substr(at + 10);
}

std::vector<std::string> consoleLines(const ChildProcess& p) {
  std::vector<std::string> out;
  for (const std::string& l : p.lines()) out.push_back(withoutTime(l));
  return out;
}

// The text of a member of a flat status message as written: a string with its quotes, or a
// number; empty when missing.
std::string member(const std::string& json, const std::string& key) {
  const std::string tag = "\"" + key + "\":";
  const std::size_t at = json.find(tag);
  if (at == std::string::npos) return "";
  const std::size_t start = at + tag.size();
  return json.substr(start, json.find_first_of(",}", start) - start);
}

std::string unquoted(const std::string& s) {
  return s.size() >= 2 ? s.substr(1, s.size() - 2) : "";
}

bool isNumber(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int occurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

int countLines(const ChildProcess& p, const std::string& line) {
  int n = 0;
  for (const std::string& l : consoleLines(p)) n += l == line ? 1 : 0;
  return n;
}

// True when want appears in lines in this order, each line whole (others may come between).
::testing::AssertionResult inOrder(const ChildProcess& p, const std::vector<std::string>& want) {
  const std::vector<std::string> lines = consoleLines(p);
  std::size_t i = 0;
  for (const std::string& l : lines) {
    if (i < want.size() && l == want[i]) ++i;
  }
  if (i == want.size()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "missing from here on: \"" << want[i] << "\"\n"
                                       << p.describe();
}

// The ready line comes from the MQTT client's task and the banner from the controller, in either
// order; waits until both are complete, the banner up to its closing rule.
::testing::AssertionResult waitReadyAndBanner(const ChildProcess& p) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  for (;;) {
    const std::vector<std::string> lines = consoleLines(p);
    const bool banner = bannerComplete(lines);
    const bool ready = std::find(lines.begin(), lines.end(), kReady) != lines.end();
    if (banner && ready) return ::testing::AssertionSuccess();
    if (std::chrono::steady_clock::now() > deadline) {
      return ::testing::AssertionFailure() << (ready ? "no whole banner\n" : "no ready line\n")
                                           << p.describe();
    }
    std::this_thread::sleep_for(10ms);
  }
}

BrokerOptions dynsecBroker() {
  BrokerOptions o;
  o.auth = Auth::dynsec;
  return o;
}

// What every test agent gets: the control side's key and nothing else.
class SessionTest : public ::testing::Test {
 protected:
  SessionTest() {
    keyFile_ = dir_.path() / "sign.pub";
    writeFile(keyFile_, publicKeyPEM("ED25519"));
  }

  std::map<std::string, std::string> baseEnv() const {
    return {{"TOVA_SIGN_PUB", keyFile_.string()}};
  }
  std::map<std::string, std::string> unattendedEnv(const Mosquitto& broker, Transport t,
                                                   const std::string& user) const {
    auto env = baseEnv();
    env["TOVA_BROKER"] = broker.url(t);
    env["TOVA_USER"] = user;
    env["TOVA_PASS"] = "pw-" + user;
    if (t == Transport::tls || t == Transport::mtls || t == Transport::wss) {
      env["TOVA_CA"] = broker.caFile().string();
    }
    if (t == Transport::mtls) {
      env["TOVA_CERT"] = broker.pki().clientCertFile.string();
      env["TOVA_KEY"] = broker.pki().clientKeyFile.string();
    }
    return env;
  }
  std::unique_ptr<ChildProcess> agent(std::map<std::string, std::string> env,
                                      std::vector<std::string> args = {}, bool pty = false) {
    ProcessOptions options;
    options.args = std::move(args);
    options.env = std::move(env);
    options.pty = pty;
    return std::make_unique<ChildProcess>(agentPath(), std::move(options));
  }
  std::string file(const std::string& name, const std::string& content) {
    writeFile(dir_.path() / name, content);
    return (dir_.path() / name).string();
  }

  TempDir dir_;
  std::filesystem::path keyFile_;
};

// ---- Start-up failures: exact lines, exit code 2, before any connection.

TEST_F(SessionTest, StartupFailuresEndWithExitCode2) {
  // Nobody listens here; an attempt to connect would end with exit code 1 instead.
  const std::string broker = "tcp://127.0.0.1:9";
  const std::string ecKey = file("ec.pub", publicKeyPEM("EC"));
  const std::string caWithKeyOnly =
      file("ca-key-only.pem",
           std::string("-----BEGIN PRIVATE KEY-----\n") + "AAAA\n-----END PRIVATE KEY-----\n");
  const std::string missing = (dir_.path() / "missing.pem").string();
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::vector<std::string> lines;  // the whole console output, times removed
    std::string mentions;            // when set: the last line only starts as given and names this

    Case(const char* n, std::map<std::string, std::string> e, std::vector<std::string> a,
         std::vector<std::string> l, std::string m = "")
        : name(n),
          env(std::move(e)),
          args(std::move(a)),
          lines(std::move(l)),
          mentions(std::move(m)) {}
  };
  const auto preambleThen = [](const std::string& line) {
    std::vector<std::string> lines = kPreamble;
    lines.push_back(line);
    return lines;
  };
  const std::vector<Case> cases = {
      {"CA file missing",
       {{"TOVA_CA", missing}, {"TOVA_SIGN_PUB", missing}},
       {},
       {"FEHLER: CA: "},
       missing},
      {"key file missing",
       {{"TOVA_SIGN_PUB", missing}},
       {},
       {"FEHLER: öffentlicher Schlüssel: "},
       missing},
      {"key file empty",
       {{"TOVA_SIGN_PUB", file("empty.pub", "")}},
       {},
       {"FEHLER: kein öffentlicher Schlüssel der Steuerseite -- weder beim Bauen",
        "eingelegt noch über TOVA_SIGN_PUB. Ohne ihn nimmt der Agent keine Befehle an."}},
      {"no key at all",
       {{"TOVA_SIGN_PUB", ""}},
       {},
       {"FEHLER: kein öffentlicher Schlüssel der Steuerseite -- weder beim Bauen",
        "eingelegt noch über TOVA_SIGN_PUB. Ohne ihn nimmt der Agent keine Befehle an."}},
      {"key without PEM",
       {{"TOVA_SIGN_PUB", file("text.pub", "just text\n")}},
       {},
       {"FEHLER: öffentlicher Schlüssel unbrauchbar: kein PEM"}},
      {"key not Ed25519",
       {{"TOVA_SIGN_PUB", ecKey}},
       {},
       {"FEHLER: öffentlicher Schlüssel unbrauchbar: schlüssel ist kein Ed25519"}},
      {"key not PKIX",
       {{"TOVA_SIGN_PUB",
         file("junk.pub", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n")}},
       {},
       {"FEHLER: öffentlicher Schlüssel unbrauchbar: "},
       " "},
      {"CA without certificate",
       {{"TOVA_CA", caWithKeyOnly}},
       {},
       {"FEHLER: TLS-Aufbau: CA-Datei enthält kein Zertifikat"}},
      {"client key missing",
       {{"TOVA_CERT", file("client.pem", "x")}, {"TOVA_KEY", missing}},
       {},
       {"FEHLER: TLS-Aufbau: "},
       missing},
      {"agent name differs from the account",
       {{"TOVA_USER", "pc-1"}, {"TOVA_AGENT_ID", "pc\"2"}},
       {},
       {"FEHLER: Agentenname \"pc\\\"2\" und Broker-Konto \"pc-1\" unterscheiden sich.",
        "Der Broker lässt ein Konto nur unter seinem eigenen Namen zu --",
        "TOVA_AGENT_ID weglassen, dann gilt der Kontoname."}},
      {"account name with a blank",
       {{"TOVA_USER", "pc 1"}},
       {},
       {"FEHLER: Agentenname: agent-name \"pc 1\" enthält ' '; erlaubt sind a-z, A-Z, 0-9, . - _"}},
      {"account name too long",
       {{"TOVA_USER", std::string(65, 'a')}},
       {},
       {"FEHLER: Agentenname: agent-name muss 1 bis 64 zeichen lang sein"}},
      {"malformed code given in advance",
       {{"TOVA_CODE", "7K3M-9QXR-2D4U"}},
       {},
       preambleThen("FEHLER: Sitzungscode: 'U' kommt in keinem Code vor")},
      {"malformed code as first argument",
       {},
       {"7k3m9qxr2d4"},
       preambleThen("FEHLER: Sitzungscode: ein Code hat 12 Zeichen, das waren 11")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = baseEnv();
    for (const auto& [k, v] : c.env) env[k] = v;
    env["TOVA_BROKER"] = broker;
    auto p = agent(env, c.args);
    ASSERT_EQ(p->waitExit(kWait), 2) << p->describe();
    std::vector<std::string> got = consoleLines(*p);
    if (!c.mentions.empty() && !got.empty()) {
      EXPECT_NE(got.back().find(c.mentions, c.lines.back().size()), std::string::npos)
          << got.back();
      if (got.back().rfind(c.lines.back(), 0) == 0) got.back() = c.lines.back();
    }
    EXPECT_EQ(got, c.lines) << p->describe();
    EXPECT_EQ(p->text(Stream::out), "");
  }
}

TEST_F(SessionTest, PromptEndsWithoutInput) {
  auto env = baseEnv();
  env["TOVA_BROKER"] = "tcp://127.0.0.1:9";
  auto p = agent(env);
  ASSERT_TRUE(p->waitForLine("Sitzungscode: ", kWait)) << p->describe();
  p->writeStdin("\n   \n");
  p->closeStdin();
  ASSERT_EQ(p->waitExit(kWait), 2) << p->describe();
  std::vector<std::string> want = kPreamble;
  want.insert(want.end(),
              {"", "  Sitzungscode: ", "  Sitzungscode: ",
               "  Sitzungscode: FEHLER: keine Eingabe -- ohne Sitzungscode keine Verbindung"});
  EXPECT_EQ(consoleLines(*p), want) << p->describe();
}

// ---- Failed first connects: exit code 1.

TEST_F(SessionTest, FirstConnectFailures) {
  BrokerOptions options;
  options.auth = Auth::passwordFile;
  options.accounts = {{"pc-1", "right"}};
  Mosquitto broker(options);
  struct Case {
    const char* name;
    std::string url;
    std::string password;
    std::string line;  // start of the console line
  };
  const Case cases[] = {
      {"wrong password", broker.url(Transport::tcp), "wrong",
       "FEHLER: Verbindung zum Broker fehlgeschlagen: not Authorized"},
      {"unknown scheme", "gopher://127.0.0.1:" + std::to_string(broker.port(Transport::tcp)),
       "right", "FEHLER: Verbindung zum Broker fehlgeschlagen: network Error : unknown protocol"},
      {"nobody listening", "tcp://127.0.0.1:9", "right",
       "FEHLER: Verbindung zum Broker fehlgeschlagen: network Error : "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = baseEnv();
    env["TOVA_BROKER"] = c.url;
    env["TOVA_USER"] = "pc-1";
    env["TOVA_PASS"] = c.password;
    env["TOVA_CODE"] = "not a code, ignored";
    auto p = agent(env);
    ASSERT_EQ(p->waitExit(kWait), 1) << p->describe();
    const std::vector<std::string> got = consoleLines(*p);
    ASSERT_EQ(got.size(), 1u) << p->describe();
    EXPECT_EQ(got[0].rfind(c.line, 0), 0u) << p->describe();
    EXPECT_EQ(p->text().find("right"), std::string::npos) << "password shown";
  }
}

// ---- Unattended serving on every transport, ended by a signal.

std::string hostName() {
  char buf[256] = {};
  return ::gethostname(buf, sizeof buf - 1) == 0 ? std::string(buf) : std::string();
}

// The online status that agent with pid must have published: members in order, with the types
// of the record; arch, ts and session as the message gives them, checked for their form.
::testing::AssertionResult isOnlineStatus(const std::string& json, const std::string& agent,
                                          pid_t pid) {
  const std::string arch = member(json, "arch");
  const std::string ts = member(json, "ts");
  std::string want = "{\"agent\":\"" + agent +
                     "\",\"state\":\"online\",\"os\":\"linux\",\"arch\":" + arch + ",\"host\":\"" +
                     hostName() + "\",";
  if (!std::string_view(TOVA_EXPECTED_VERSION).empty()) {
    want += "\"version\":\"" + std::string(TOVA_EXPECTED_VERSION) + "\",";
  }
  const std::string session = member(json, "session");
  // After the run's value: the account the agent runs as, and the live actions it understands.
  const std::string user = member(json, "user");
  want += "\"pid\":" + std::to_string(pid) + ",\"ts\":" + ts + ",\"session\":" + session +
          ",\"user\":" + user + ",\"caps\":[\"cancel\",\"stdin\",\"input\",\"binary\",\"files\"]}";
  if (json != want || unquoted(user).empty() || unquoted(arch).empty() || !isNumber(ts) || unquoted(session).size() != 32 ||
      unquoted(session).find_first_not_of("0123456789abcdef") != std::string::npos) {
    return ::testing::AssertionFailure() << json << "\nwanted " << want;
  }
  return ::testing::AssertionSuccess();
}

// The offline status of agent: agent, state and ts only.
::testing::AssertionResult isOfflineStatus(const std::string& json, const std::string& agent) {
  const std::string ts = member(json, "ts");
  const std::string want = "{\"agent\":\"" + agent + "\",\"state\":\"offline\",\"ts\":" + ts + "}";
  if (json != want || !isNumber(ts)) return ::testing::AssertionFailure() << json;
  return ::testing::AssertionSuccess();
}

std::int64_t tsOf(const std::string& json) {
  const std::string ts = member(json, "ts");
  return isNumber(ts) ? std::stoll(ts) : -1;
}

// The memory figures of a process, for the report: "VmRSS ... RssAnon ... Pss ...".
std::string memoryFigures(pid_t pid) {
  std::string out;
  const std::string proc = "/proc/" + std::to_string(pid);
  for (const auto& [file, keys] : {std::pair<std::string, std::vector<std::string>>{
                                       "/status", {"VmRSS:", "RssAnon:", "RssFile:"}},
                                   {"/smaps_rollup", {"Pss:"}}}) {
    std::ifstream in(proc + file);
    for (std::string line; std::getline(in, line);) {
      for (const std::string& k : keys) {
        if (line.rfind(k, 0) == 0)
          out += k + " " + std::to_string(std::stol(line.substr(k.size()))) + " KiB  ";
      }
    }
  }
  return out;
}

TEST_F(SessionTest, UnattendedServesOnEveryTransportUntilASignal) {
  Mosquitto broker;
  MqttCli cli(broker);
  const struct {
    Transport transport;
    int sig;
  } cases[] = {{Transport::tcp, SIGINT}, {Transport::tls, SIGTERM},
               {Transport::ws, SIGHUP},  {Transport::mtls, SIGTERM},
               {Transport::wss, SIGINT}, {Transport::unixSocket, SIGTERM}};
  for (const auto& c : cases) {
    SCOPED_TRACE(transportName(c.transport));
    std::string name = std::string("pc-") + transportName(c.transport);
    std::replace_if(
        name.begin(), name.end(),
        [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)) && ch != '-'; }, '_');
    const std::string topic = "tova/" + name + "/status";
    auto p = agent(unattendedEnv(broker, c.transport, name));
    ASSERT_TRUE(waitReadyAndBanner(*p));

    const std::optional<std::string> online = cli.retained(topic, 5);
    ASSERT_TRUE(online);
    EXPECT_TRUE(isOnlineStatus(*online, name, p->pid()));
    EXPECT_TRUE(inOrder(
        *p, {kRule, "  KALDORA-SITZUNG AKTIV", kRule, "  Broker : " + broker.url(c.transport),
             "  Agent  : " + name + "   (linux/" + unquoted(member(*online, "arch")) + ")", "",
             "  Solange dieses Fenster offen ist, kann die Gegenstelle Befehle",
             "  ausführen. Jeder Befehl und seine Ausgabe erscheinen hier mit.",
             "  Fenster schließen oder Strg-C beendet die Sitzung sofort.", kRule}));
    EXPECT_EQ(countLines(*p, "verbinde ..."), 0);
    EXPECT_EQ(p->text().find("Hilfe"), std::string::npos);
    if (c.transport == Transport::tcp) {
      std::this_thread::sleep_for(500ms);
      std::cout << "[ figure ] idle agent memory: " << memoryFigures(p->pid()) << "\n";
    }

    p->sendSignal(c.sig);
    ASSERT_EQ(p->waitExit(kWait), 0) << p->describe();
    EXPECT_TRUE(
        inOrder(*p, {kReady, "", "Sitzung wird beendet ...", "getrennt. Die Verbindung ist zu."}));
    EXPECT_EQ(consoleLines(*p).back(), "getrennt. Die Verbindung ist zu.");
    const std::optional<std::string> offline = cli.retained(topic, 5);
    ASSERT_TRUE(offline);
    EXPECT_TRUE(isOfflineStatus(*offline, name));
    EXPECT_LE(tsOf(*offline), tsOf(*online));
    EXPECT_EQ(p->text().find("pw-"), std::string::npos) << "password shown";
    EXPECT_EQ(online->find("pw-"), std::string::npos) << "password in the status";
    EXPECT_EQ(p->text(Stream::out), "");
  }
}

TEST_F(SessionTest, ShutdownStopsRunningCommands) {
  Mosquitto broker;
  MqttCli cli(broker);
  Signer signer;
  auto env = agentEnv(broker, Transport::tcp, signer);
  env["TOVA_USER"] = "pc-cmd";
  auto p = agent(env);
  ASSERT_TRUE(p->waitForLine(kReady, kWait)) << p->describe();
  // Both must be running, not only admitted: a command admitted as the session ends is not
  // started at all. Each prints a line once its process runs ("läuft-$1" shows only in the
  // command line, "läuft-N" only in the output).
  for (int i = 0; i < 2; ++i) {
    cli.publish("tova/pc-cmd/cmd",
                signer.envelope(newCommand("pc-cmd", {"sh", "-c", "echo läuft-$1; exec sleep 30",
                                                      "sh", std::to_string(i)})));
    ASSERT_TRUE(p->waitForLine("läuft-" + std::to_string(i), kWait)) << p->describe();
  }
  p->sendSignal(SIGINT);
  ASSERT_EQ(p->waitExit(kWait), 0) << p->describe();
  // Both commands were stopped within the shutdown's grace time, not waited for: their end
  // lines come before the count, which is logged once the grace time is over or every command
  // has ended. (A time bound would say the same only on an idle machine.)
  const std::vector<std::string> lines = consoleLines(*p);
  const auto count = std::find(lines.begin(), lines.end(), "2 laufende(r) Befehl(e) abgebrochen");
  const auto stopped = std::count_if(lines.begin(), count, [](const std::string& l) {
    return l.rfind("← [", 0) == 0 && l.ends_with("  signal=sitzungsende");
  });
  EXPECT_EQ(stopped, 2) << p->describe();
  EXPECT_TRUE(inOrder(*p, {"", "Sitzung wird beendet ...", "2 laufende(r) Befehl(e) abgebrochen",
                           "getrennt. Die Verbindung ist zu."}));
}

TEST_F(SessionTest, KilledAgentLeavesItsWill) {
  Mosquitto broker;
  MqttCli cli(broker);
  auto p = agent(unattendedEnv(broker, Transport::tcp, "pc-kill"));
  ASSERT_TRUE(p->waitForLine(kReady, kWait)) << p->describe();
  ASSERT_TRUE(cli.retained("tova/pc-kill/status", 5));
  auto sub = cli.subscribe("tova/pc-kill/status");
  p->sendSignal(SIGKILL);
  EXPECT_EQ(p->waitExit(kWait), -SIGKILL);
  std::optional<Message> will = sub->nextContaining("\"offline\"", kWait);
  ASSERT_TRUE(will) << broker.log();
  EXPECT_TRUE(isOfflineStatus(will->payload, "pc-kill"));
}

// ---- Refusals by the broker.

TEST_F(SessionTest, RefusedCommandSubscriptionEndsWithExitCode1) {
  Mosquitto broker(dynsecBroker());
  broker.addClient("pc-deny", "pw-pc-deny");
  broker.denySubscribe("pc-deny", "tova/pc-deny/cmd");
  MqttCli cli(broker);
  auto p = agent(unattendedEnv(broker, Transport::tcp, "pc-deny"));
  ASSERT_EQ(p->waitExit(kWait), 1) << p->describe();
  EXPECT_TRUE(inOrder(*p, {"FEHLER: Der Broker verweigert die Befehle für pc-deny -- dieses Konto "
                           "darf sie nicht lesen.",
                           "Sitzung wird beendet ...", "getrennt. Die Verbindung ist zu."}));
  EXPECT_EQ(countLines(*p, kReady), 0);
  const std::optional<std::string> offline = cli.retained("tova/pc-deny/status", 5);
  ASSERT_TRUE(offline);
  EXPECT_NE(offline->find("\"state\":\"offline\""), std::string::npos) << *offline;
}

TEST_F(SessionTest, BrokerRestartReconnects) {
  Mosquitto broker;
  MqttCli cli(broker);
  auto p = agent(unattendedEnv(broker, Transport::tcp, "pc-restart"));
  ASSERT_TRUE(p->waitForLine(kReady, kWait)) << p->describe();
  const std::optional<std::string> first = cli.retained("tova/pc-restart/status", 5);
  ASSERT_TRUE(first);

  broker.stop();
  for (const std::string start : {"Verbindung verloren: ", "neuer Versuch fehlgeschlagen: "}) {
    const std::optional<std::string> line = p->waitForLine(start, kWait);
    ASSERT_TRUE(line) << p->describe();
    EXPECT_GT(withoutTime(*line).size(), start.size()) << "no reason: " << *line;
  }
  broker.start();
  ASSERT_TRUE(p->waitForLine(kReady, 20s)) << p->describe();
  const std::optional<std::string> second = cli.retained("tova/pc-restart/status", 5);
  ASSERT_TRUE(second);
  EXPECT_TRUE(isOnlineStatus(*second, "pc-restart", p->pid()));
  EXPECT_GT(tsOf(*second), tsOf(*first));
  EXPECT_EQ(countLines(*p, "  KALDORA-SITZUNG AKTIV"), 1);
  EXPECT_EQ(countLines(*p, kReady), 2);

  p->sendSignal(SIGTERM);
  ASSERT_EQ(p->waitExit(kWait), 0) << p->describe();
}

TEST_F(SessionTest, LoginRefusedOnReconnectEndsTheSession) {
  Mosquitto broker(dynsecBroker());
  broker.addClient("pc-pw", "pw-pc-pw");
  auto p = agent(unattendedEnv(broker, Transport::tcp, "pc-pw"));
  ASSERT_TRUE(p->waitForLine(kReady, kWait)) << p->describe();
  broker.setClientPassword("pc-pw", "changed");
  broker.stop();
  broker.start();
  ASSERT_EQ(p->waitExit(30s), 0) << p->describe();
  EXPECT_TRUE(inOrder(*p, {"Sitzung wird beendet ...",
                           "Die Gegenstelle hat die Sitzung beendet. Die Verbindung ist zu."}));
  EXPECT_EQ(consoleLines(*p).back(),
            "Die Gegenstelle hat die Sitzung beendet. Die Verbindung ist zu.");
  EXPECT_EQ(p->text().find("Zum Schließen"), std::string::npos);
}

// ---- Attended start.

class AttendedTest : public SessionTest {
 protected:
  AttendedTest() : broker_(dynsecBroker()) { broker_.addClient(kCodeAccount, kCode); }
  std::map<std::string, std::string> attendedEnv() const {
    auto env = baseEnv();
    env["TOVA_BROKER"] = broker_.url(Transport::tcp);
    return env;
  }
  Mosquitto broker_;
};

TEST_F(AttendedTest, TypedCodesThroughAPipe) {
  MqttCli cli(broker_);
  auto env = attendedEnv();
  env["TOVA_PASS"] = "ignored";
  auto p = agent(env);
  ASSERT_TRUE(p->waitForLine("  Sitzungscode: ", kWait)) << p->describe();
  p->writeStdin("\n   \n7K3M-9QXR-2D4U\nabcd efgh jkmn\n");
  ASSERT_TRUE(
      p->waitForLine("  Dieser Code gilt nicht (vertippt, abgelaufen oder schon benutzt).", kWait))
      << p->describe();
  p->writeStdin("7k3m-9qxr-2d4f\n");
  ASSERT_TRUE(waitReadyAndBanner(*p));

  std::vector<std::string> want = kPreamble;
  want.insert(want.end(),
              {"", "  Sitzungscode: ", "  Sitzungscode: ",
               "  Sitzungscode:   Das ist kein Sitzungscode ('U' kommt in keinem Code vor).", "",
               "  Sitzungscode: verbinde ...",
               "  Dieser Code gilt nicht (vertippt, abgelaufen oder schon benutzt).", "",
               "  Sitzungscode: verbinde ...", kRule, "  KALDORA-SITZUNG AKTIV"});
  std::vector<std::string> got = consoleLines(*p);
  got.erase(std::find(got.begin(), got.end(), kReady));
  ASSERT_GE(got.size(), want.size()) << p->describe();
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + static_cast<long>(want.size())),
            want)
      << p->describe();
  EXPECT_EQ(p->text().find(kCode), std::string::npos) << "code shown";
  EXPECT_EQ(p->text().find(kUnknownCode), std::string::npos) << "code shown";
  const std::optional<std::string> online =
      cli.retained("tova/" + std::string(kCodeAccount) + "/status", 5);
  ASSERT_TRUE(online);
  EXPECT_TRUE(isOnlineStatus(*online, kCodeAccount, p->pid()));
  EXPECT_EQ(online->find(kCode), std::string::npos);
  EXPECT_EQ(countLines(*p, "  Agent  : " + std::string(kCodeAccount) + "   (linux/" +
                               unquoted(member(*online, "arch")) + ")"),
            1);

  p->sendSignal(SIGINT);
  ASSERT_EQ(p->waitExit(kWait), 0) << p->describe();
}

TEST_F(AttendedTest, TypedLastLineWithoutLineFeed) {
  auto p = agent(attendedEnv());
  ASSERT_TRUE(p->waitForLine("  Sitzungscode: ", kWait)) << p->describe();
  p->writeStdin("7k3m 9qxr 2d4f");
  p->closeStdin();
  ASSERT_TRUE(p->waitForLine(kReady, kWait)) << p->describe();
  p->sendSignal(SIGTERM);
  ASSERT_EQ(p->waitExit(kWait), 0) << p->describe();
}

TEST_F(AttendedTest, AgentNameKeptAfterARefusedCode) {
  auto env = attendedEnv();
  env["TOVA_AGENT_ID"] = "s-abcd";
  auto p = agent(env);
  ASSERT_TRUE(p->waitForLine("  Sitzungscode: ", kWait)) << p->describe();
  p->writeStdin(std::string(kUnknownCode) + "\n" + kCode + "\n");
  ASSERT_EQ(p->waitExit(kWait), 2) << p->describe();
  EXPECT_TRUE(inOrder(*p, {"  Dieser Code gilt nicht (vertippt, abgelaufen oder schon benutzt).",
                           "  Sitzungscode: FEHLER: Agentenname \"s-abcd\" und Broker-Konto "
                           "\"s-7k3m\" unterscheiden sich.",
                           "Der Broker lässt ein Konto nur unter seinem eigenen Namen zu --",
                           "TOVA_AGENT_ID weglassen, dann gilt der Kontoname."}));
  EXPECT_EQ(occurrences(p->text(), "verbinde ..."), 1);
}

TEST_F(AttendedTest, CodeGivenInAdvance) {
  const struct {
    const char* name;
    const char* envCode;
    std::vector<std::string> args;
    int exit;
  } cases[] = {
      {"TOVA_CODE", "7k3m-9qxr-2d4f", {}, 0},
      {"first argument", nullptr, {"7k3m 9qxr 2d4f", "second"}, 0},
      {"TOVA_CODE wins", "7K3M9QXR2D4F", {"ABCDEFGHJKMN"}, 0},
      {"refused", "abcd-efgh-jkmn", {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = attendedEnv();
    if (c.envCode != nullptr) env["TOVA_CODE"] = c.envCode;
    auto p = agent(env, c.args);
    if (c.exit == 0) {
      ASSERT_TRUE(p->waitForLine(kReady, kWait)) << p->describe();
      p->sendSignal(SIGTERM);
    }
    ASSERT_EQ(p->waitExit(kWait), c.exit) << p->describe();
    EXPECT_EQ(p->text().find("Sitzungscode:"), std::string::npos) << "asked for a code";
    EXPECT_TRUE(inOrder(*p, kPreamble));
    EXPECT_EQ(countLines(*p, "verbinde ..."), 1);
    if (c.exit == 1) {
      EXPECT_EQ(consoleLines(*p).back(),
                "FEHLER: Dieser Sitzungscode gilt nicht (abgelaufen oder schon benutzt).");
    }
    EXPECT_EQ(p->text().find(kCode), std::string::npos) << "code shown";
  }
}

// ---- The keep-open wait: only for the session leader of its own terminal, never after a signal.

TEST_F(SessionTest, KeepOpenWaitOnlyInATerminalOfItsOwn) {
  auto env = baseEnv();
  env["TOVA_BROKER"] = "tcp://127.0.0.1:9";
  env["TOVA_USER"] = "pc 1";
  auto piped = agent(env);
  ASSERT_EQ(piped->waitExit(kWait), 2) << piped->describe();
  EXPECT_EQ(piped->text().find("Zum Schließen"), std::string::npos);

  auto own = agent(env, {}, true);
  ASSERT_TRUE(own->waitForLine("  Zum Schließen Enter drücken.", kWait)) << own->describe();
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(own->exited()) << own->describe();
  own->writeStdin("\n");
  ASSERT_EQ(own->waitExit(kWait), 2) << own->describe();
}

TEST_F(SessionTest, NoKeepOpenWaitAfterASignal) {
  Mosquitto broker;
  auto p = agent(unattendedEnv(broker, Transport::tcp, "pc-pty"), {}, true);
  ASSERT_TRUE(p->waitForLine(kReady, kWait)) << p->describe();
  p->sendSignal(SIGINT);
  ASSERT_EQ(p->waitExit(kWait), 0) << p->describe();
  EXPECT_EQ(p->text().find("Zum Schließen"), std::string::npos) << p->describe();
}

// ---- A build with an operator name, a built-in key and a version of its own.

TEST_F(AttendedTest, BuildWithOperatorName) {
  MqttCli cli(broker_);
  auto env = attendedEnv();
  env.erase("TOVA_SIGN_PUB");  // the built-in key serves
  env["TOVA_CODE"] = kCode;
  ProcessOptions options;
  options.env = env;
  ChildProcess p(TOVA_OPERATOR_AGENT_PATH, std::move(options));
  ASSERT_TRUE(waitReadyAndBanner(p));
  std::vector<std::string> preamble = kPreamble;
  preamble[3] = "  Mit dem Sitzungscode bekommt Frau Müller Zugriff auf diesen";
  EXPECT_TRUE(inOrder(p, preamble));
  EXPECT_TRUE(inOrder(p, {"  KALDORA-SITZUNG AKTIV", kRule, "  Hilfe  : Frau Müller",
                          "  Broker : " + broker_.url(Transport::tcp)}));
  const std::optional<std::string> online =
      cli.retained("tova/" + std::string(kCodeAccount) + "/status", 5);
  ASSERT_TRUE(online);
  EXPECT_NE(online->find(",\"version\":\"test-1.0\","), std::string::npos) << *online;
  p.sendSignal(SIGTERM);
  ASSERT_EQ(p.waitExit(kWait), 0) << p.describe();
}

}  // namespace
}  // namespace itest
