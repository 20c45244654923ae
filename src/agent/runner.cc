#include "agent/runner.h"

#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "agent/echo.h"
#include "base/render.h"
#include "base/console.h"
#include "base/context.h"
#include "base/sync.h"
#include "base/unicode.h"
#include "platform/process.h"
#include "platform/winrules.h"

namespace tova {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kMaxAhead = 30;  // seconds a command may come from the future

proto::Result errorResult(std::string err) {
  proto::Result r;
  r.Done = true;
  r.Exit = -1;
  r.Err = std::move(err);
  return r;
}

std::int64_t saturatingSub(std::int64_t a, std::int64_t b) {
  std::int64_t d = 0;
  if (__builtin_sub_overflow(a, b, &d)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return d;
}

std::int64_t saturatingMul(std::int64_t a, std::int64_t b) {
  std::int64_t p = 0;
  if (__builtin_mul_overflow(a, b, &p)) {
    return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min()
                              : std::numeric_limits<std::int64_t>::max();
  }
  return p;
}

// Ends the command context when run leaves, whichever way.
struct ReleaseContext {
  const base::Context& ctx;
  ~ReleaseContext() { ctx.cancel(); }
};

}  // namespace

std::vector<std::string> sortedKeys(const std::map<std::string, std::string>& m) {
  // std::map orders std::string keys by char_traits<char>::compare, which is byte order.
  std::vector<std::string> keys;
  keys.reserve(m.size());
  for (const auto& [k, v] : m) keys.push_back(k);
  return keys;
}

std::chrono::nanoseconds commandLimit(std::int64_t timeoutS) {
  if (timeoutS <= 0) return 60s;
  constexpr std::int64_t kNanos = 1'000'000'000;
  // A limit whose nanosecond count does not fit 64 bits gets the longest limit representable,
  // which no command outlives.
  if (timeoutS > std::numeric_limits<std::int64_t>::max() / kNanos) {
    return std::chrono::nanoseconds::max();
  }
  return std::chrono::nanoseconds(timeoutS * kNanos);
}

pump::Publisher resultPublisher(const agent& a, std::string id, PublishFn publish) {
  return [topic = proto::TopicRes(a.cfg.prefix, a.cfg.agentID), agentID = a.cfg.agentID,
          id = std::move(id), publish = std::move(publish)](proto::Result r) {
    r.ID = id;
    r.Agent = agentID;
    publish(topic, proto::WriteResult(r));
  };
}

void run(const std::shared_ptr<agent>& a, const PublishFn& publish, const proto::Command& cmd) {
  const config& cfg = a->cfg;
  // The identifier comes from outside like every other word of the command, so the console shows
  // it rendered: signed or not, it must not be able to hide what runs or move the cursor.
  const std::string id = base::zeigeZeile(base::shortID(cmd.ID));

  if (cmd.Agent != cfg.agentID) {
    base::logln("ABGELEHNT (falscher Empfänger): Auftrag %s ist an %s gerichtet", id,
                base::zeigeWort(cmd.Agent));
    return;
  }

  const std::int64_t now = a->now();
  const pump::Publisher res = resultPublisher(*a, cmd.ID, publish);

  // Written as differences so that no time stamp, however far off, overflows.
  const std::int64_t age = saturatingSub(now, cmd.Ts);
  if (age > cfg.maxSkew || age < -kMaxAhead) {
    base::logln("ABGELEHNT (Zeitfenster): Auftrag %s ist %ds alt", id, age);
    res(errorResult("auftrag außerhalb des zeitfensters"));
    return;
  }

  if (a->alreadySeen(cmd.ID, saturatingMul(2, cfg.maxSkew))) {
    base::logln("ABGELEHNT (doppelt): Auftrag %s kam bereits", id);
    return;
  }

  if (cmd.Argv.empty() || base::unicode::trimWhiteSpace(cmd.Argv.front()).empty()) {
    res(errorResult("leerer befehl"));
    return;
  }

  const std::string tag = base::zeigeZeile(std::string_view(cmd.ID).substr(0, 4));
  base::logln("» [%s] %s", tag, base::zeigeArgv(cmd.Argv));
  if (!cmd.Dir.empty()) base::logln("         im Verzeichnis %s", base::zeigeWort(cmd.Dir));
  for (const std::string& k : sortedKeys(cmd.Env)) {
    base::logln("         mit %s", base::zeigeWort(k + "=" + cmd.Env.at(k)));
  }

  // The deadline must stay representable on the monotonic clock.
  const auto headroom =
      std::chrono::nanoseconds::max() - 1h - std::chrono::steady_clock::now().time_since_epoch();
  const base::Context ctx = a->session.withTimeout(std::min(commandLimit(cmd.TimeoutS), headroom));

  platform::ProcessSpec desc;
  desc.argv = cmd.Argv;
  desc.dir = cmd.Dir;
  for (const auto& [k, v] : cmd.Env) desc.env.emplace_back(k, v);
  if (const auto line = platform::win::cmdShellLine(cmd.Argv)) {
    desc.rawCommandLine = platform::win::verbatimShellLine(*line);
  }
  desc.waitDelay = 2s;
  platform::Process proc(std::move(desc), ctx);
  const ReleaseContext release{ctx};  // before proc is destroyed, so its watcher ends

  auto outPipe = proc.stdoutPipe();
  if (!outPipe) {
    res(errorResult(outPipe.error().text()));
    return;
  }
  auto errPipe = proc.stderrPipe();
  if (!errPipe) {
    res(errorResult(errPipe.error().text()));
    return;
  }

  const auto start = std::chrono::steady_clock::now();
  if (base::Status st = proc.start(); !st) {
    // The error names the program or the directory of the command.
    base::logln("← [%s] Start fehlgeschlagen: %s", tag, base::zeigeZeile(st.error().text()));
    res(errorResult(st.error().text()));
    return;
  }

  const std::unique_ptr<echo> e = newEcho(tag);
  pump p(res, cfg.maxOutput, *e);
  base::WaitCounter readers;
  readers.add(2);
  std::thread outReader;
  std::thread errReader;
  try {
    outReader = std::thread([&] { p.copy(readers, "stdout", **outPipe); });
    errReader = std::thread([&] { p.copy(readers, "stderr", **errPipe); });
  } catch (const std::system_error& err) {
    // Without a reader for each pipe the output cannot be delivered: end the process, let the
    // reader that did start see the end of its pipe, and report the command as failed.
    ctx.cancel();
    if (outReader.joinable()) outReader.join();
    proc.wait();
    const base::Error failure = base::errorf("lesen der ausgabe: %s", err.what());
    res(errorResult(failure.text()));
    base::logln("← [%s] Fehler: %v", tag, failure);
    return;
  }
  readers.wait();
  // The joins make sure both readers have left the counter before it goes out of scope.
  outReader.join();
  errReader.join();
  e->flush();
  const platform::WaitOutcome outcome = proc.wait();

  std::int64_t exitCode = -1;
  std::string_view label;
  if (ctx.state() == base::Context::State::kDeadline) {
    label = "timeout";
  } else if (a->session.done()) {
    label = "sitzungsende";
  } else {
    switch (outcome.kind) {
      case platform::WaitOutcome::Kind::kSuccess:
        exitCode = 0;
        break;
      case platform::WaitOutcome::Kind::kExitCode:
        exitCode = static_cast<std::int64_t>(outcome.exitCode);
        break;
      case platform::WaitOutcome::Kind::kNoStatus:
        exitCode = -1;
        break;
      case platform::WaitOutcome::Kind::kError: {
        const base::Error err = outcome.error.value_or(base::Error("wait failed"));
        res(errorResult(err.text()));
        base::logln("← [%s] Fehler: %v", tag, err);
        return;
      }
    }
  }

  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  const bool truncated = p.truncated();
  const std::string signal = label.empty() ? std::string() : "  signal=" + std::string(label);
  base::logln("← [%s] exit=%d  %dms%s%s", tag, exitCode, static_cast<std::int64_t>(ms), signal,
              pick(truncated, "  (Ausgabe gekappt)", ""));

  proto::Result final;
  final.Done = true;
  final.Exit = exitCode;
  final.Signal = std::string(label);
  final.Ms = static_cast<std::int64_t>(ms);
  final.Truncated = truncated;
  res(std::move(final));
}

mqtt::MessageHandler onCommand(std::shared_ptr<agent> a, std::shared_ptr<outbox> out) {
  return [a = std::move(a), out = std::move(out)](mqtt::Client& client, const mqtt::Message& msg) {
    base::Result<proto::Command> opened = proto::OpenEnvelope(a->pub, msg.payload);
    if (!opened) {
      base::logln("ABGELEHNT (Signatur/Format): %v", opened.error());
      return;
    }
    const std::string id = base::zeigeZeile(base::shortID(opened->ID));
    if (!a->begin()) {
      base::logln("ABGELEHNT (Sitzung endet): Auftrag %s", id);
      return;
    }
    PublishFn publish = [c = client.shared_from_this(), out](const std::string& topic,
                                                             std::string payload) {
      ClientLink link(*c);
      out->add(link, topic, std::move(payload));
    };
    try {
      // Detached, and counted in the agent's jobs until it calls end(): shutdown waits for it
      // within its grace period. The client and the agent stay alive through the captures.
      std::thread([a, publish = std::move(publish), cmd = std::move(*opened)]() mutable {
        run(a, publish, cmd);
        publish = nullptr;  // the client reference goes before the admission does
        a->end();
      }).detach();
    } catch (const std::system_error& err) {
      a->end();
      base::logln("WARNUNG: Auftrag %s nicht gestartet: %s", id, err.what());
    }
  };
}

}  // namespace tova
