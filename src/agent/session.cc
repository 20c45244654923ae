#include "agent/session.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include "agent/agent_state.h"
#include "agent/broker.h"
#include "agent/buildinfo.h"
#include "agent/config.h"
#include "agent/echo.h"
#include "agent/screens.h"
#include "agent/tls.h"
#include "base/console.h"
#include "platform/console.h"
#include "platform/sysinfo.h"
#include "proto/proto.h"

namespace tova {
namespace {

using namespace std::chrono_literals;

constexpr auto kShutdownGrace = 5s;
constexpr auto kOfflinePublishWait = 2s;
constexpr auto kQuiesce = 500ms;

// The outcome of a connect, waited for without a limit of its own (the client's connect
// time-out bounds it).
base::Status connectAndWait(mqtt::Client& client) {
  std::shared_ptr<mqtt::Token> tok = client.connect();
  tok->wait();
  return tok->result();
}

}  // namespace

bool envSet(const char* name) {
  const std::optional<std::string> value = platform::getEnv(name);
  return value && !value->empty();
}

bool isAuthError(const base::Error& err) {
  return base::is(err, mqtt::kErrNotAuthorized) || base::is(err, mqtt::kErrBadUserNameOrPassword);
}

std::string neuVerbinden(mqtt::Client& client, SignalQueue& signals, FatalQueue* fatal) {
  auto delay = 2s;
  for (;;) {
    // A refused subscription can end the connection as well: its fatal mark may come a moment
    // after the loss, and then no new connection is to be made.
    const auto until = std::chrono::steady_clock::now() + delay;
    const std::shared_ptr<base::Notifier>& wake = signals.notifier();
    for (bool waiting = true; waiting;) {
      const std::uint64_t seen = wake->generation();
      if (fatal != nullptr && fatal->take()) return "fatal";
      if (signals.take()) return "signal";
      waiting = wake->waitChangeUntil(seen, until);
    }
    if (fatal != nullptr && fatal->take()) return "fatal";
    if (signals.take()) return "signal";
    const base::Status st = connectAndWait(client);
    if (st) return "";
    if (isAuthError(st.error())) return "beendet";
    base::logln("neuer Versuch fehlgeschlagen: %v", st.error());
    if (delay < 30s) delay *= 2;
  }
}

int agentMain(const std::vector<std::string>& args) {
  bool commandsLeft = false;
  const int code = sitzung(args, &commandsLeft);
  // A console that hangs in a write cannot be waited for: the program ends at once then too.
  if (!finishConsole() || commandsLeft) {
    platform::restoreConsole();  // the console's code pages and title, as atexit would
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}

int sitzung(const std::vector<std::string>& args, bool* commandsLeft) {
  bool signalled = false;
  // The exit action: the window stays until Enter when the agent owns it, unless a signal
  // ended the session.
  struct KeepOpen {
    const bool& signalled;
    ~KeepOpen() {
      if (!signalled) fensterOffenHalten();
    }
  } keepOpen{signalled};

  base::Result<config> loaded = loadConfig(args);
  if (!loaded) {
    base::logln("FEHLER: %v", loaded.error());
    return kExitCannotStart;
  }
  config cfg = std::move(*loaded);
  if (cfg.signPubPEM.empty()) {
    base::logln("FEHLER: kein öffentlicher Schlüssel der Steuerseite -- weder beim Bauen");
    base::logln("eingelegt noch über TOVA_SIGN_PUB. Ohne ihn nimmt der Agent keine Befehle an.");
    return kExitCannotStart;
  }
  auto pub = proto::ParseSignPub(cfg.signPubPEM);
  if (!pub) {
    base::logln("FEHLER: öffentlicher Schlüssel unbrauchbar: %v", pub.error());
    return kExitCannotStart;
  }
  auto tls = buildTLS(cfg);
  if (!tls) {
    base::logln("FEHLER: TLS-Aufbau: %v", tls.error());
    return kExitCannotStart;
  }
  std::string osUser = platform::userName().value_or("");
  if (osUser.empty()) osUser = "?";

  const bool attended = cfg.user.empty();
  const bool asking = attended && cfg.code.empty();
  if (attended) {
    vorspann(operatorName);
    if (!asking) {
      base::Result<std::string> code = proto::NormalizeCode(cfg.code);
      if (!code) {
        base::logln("FEHLER: Sitzungscode: %v", code.error());
        return kExitCannotStart;
      }
      cfg.code = std::move(*code);
    }
  }

  auto wake = std::make_shared<base::Notifier>();
  SignalQueue signals(wake);
  auto lost = std::make_shared<LostQueue>(wake);
  auto fatal = std::make_shared<FatalQueue>(wake);
  const std::unique_ptr<platform::SignalWatcher> watcher =
      platform::watchSignals([&signals](platform::Signal s) { signals.put(s); });

  std::shared_ptr<agent> ag;
  std::shared_ptr<mqtt::Client> client;
  std::string offlineJSON;
  for (;;) {
    if (asking) {
      base::Result<std::string> code = frageCode(sharedInput());
      if (!code) {
        base::logln("FEHLER: %v", code.error());
        return kExitCannotStart;
      }
      cfg.code = std::move(*code);
    }
    if (attended) {
      cfg.user = proto::CodeAccount(cfg.code);
      cfg.pass = cfg.code;
    }
    if (!cfg.agentID.empty() && cfg.agentID != cfg.user) {
      base::logln("FEHLER: Agentenname %q und Broker-Konto %q unterscheiden sich.", cfg.agentID,
                  cfg.user);
      base::logln("Der Broker lässt ein Konto nur unter seinem eigenen Namen zu --");
      base::logln("TOVA_AGENT_ID weglassen, dann gilt der Kontoname.");
      return kExitCannotStart;
    }
    if (cfg.agentID.empty()) cfg.agentID = cfg.user;
    if (base::Status st = proto::CheckAgentID(cfg.agentID); !st) {
      base::logln("FEHLER: Agentenname: %v", st.error());
      return kExitCannotStart;
    }

    ag = agent::newAgent(cfg, *pub, osUser);
    offlineJSON = proto::WriteStatus(offlineStatus(cfg.agentID, unixNow()));
    client = std::make_shared<mqtt::Client>(clientOptions(*tls, ag, offlineJSON, lost, fatal, cfg));
    if (attended) base::logln("verbinde ...");
    const base::Status st = connectAndWait(*client);
    if (st) break;
    if (isAuthError(st.error()) && asking) {
      base::println("  Dieser Code gilt nicht (vertippt, abgelaufen oder schon benutzt).");
      if (!envSet("TOVA_AGENT_ID")) cfg.agentID.clear();
      continue;
    }
    if (isAuthError(st.error()) && attended) {
      base::logln("FEHLER: Dieser Sitzungscode gilt nicht (abgelaufen oder schon benutzt).");
      return kExitNoSession;
    }
    base::logln("FEHLER: Verbindung zum Broker fehlgeschlagen: %v", st.error());
    return kExitNoSession;
  }

  banner(operatorName, osUser, cfg);

  bool peerEnded = false;
  bool fatalEnded = false;
  for (bool serving = true; serving;) {
    const std::uint64_t seen = wake->generation();
    // The fatal mark first: a refused subscription that also ends the connection leaves an
    // entry in both queues, and the session ends instead of connecting again.
    if (fatal->take()) {
      fatalEnded = true;
      serving = false;
    } else if (std::optional<base::Error> err = lost->take()) {
      base::logln("Verbindung verloren: %v", *err);
      const std::string outcome = neuVerbinden(*client, signals, fatal.get());
      if (outcome == "signal") {
        signalled = true;
        serving = false;
      } else if (outcome == "beendet") {
        peerEnded = true;
        serving = false;
      } else if (outcome == "fatal") {
        fatalEnded = true;
        serving = false;
      }
    } else if (signals.take()) {
      base::println("");
      signalled = true;
      serving = false;
    } else {
      wake->waitChange(seen);
    }
  }

  base::logln("Sitzung wird beendet ...");
  if (const std::int64_t n = ag->shutdown(kShutdownGrace); n > 0) {
    base::logln("%d laufende(r) Befehl(e) abgebrochen", n);
  }
  if (client->isConnected()) {
    client->publish(proto::TopicStatus(cfg.prefix, cfg.agentID), 1, true, offlineJSON)
        ->waitFor(kOfflinePublishWait);
    client->disconnect(kQuiesce);
  }
  if (commandsLeft != nullptr) *commandsLeft = ag->commandsLeft();
  if (peerEnded) {
    base::logln("Die Gegenstelle hat die Sitzung beendet. Die Verbindung ist zu.");
    return kExitEnded;
  }
  base::logln("getrennt. Die Verbindung ist zu.");
  return fatalEnded ? kExitNoSession : kExitEnded;
}

}  // namespace tova
