#include "agent/runner.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <limits>
#include <system_error>
#include <utility>

#include "agent/echo.h"
#include "agent/live_lines.h"
#include "agent/transfer.h"
#include "base/console.h"
#include "base/context.h"
#include "base/render.h"
#include "base/sync.h"
#include "base/unicode.h"
#include "platform/file_piece.h"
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

// Ends the command context when the start leaves, unless the command runs on.
struct ReleaseContext {
  const base::Context& ctx;
  bool keep = false;
  ~ReleaseContext() {
    if (!keep) ctx.cancel();
  }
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

namespace {

// What the result publisher of a command hands on: topic, JSON text, and whether the result is
// an output chunk (which the outbox may drop past its budget) or the final one.
using ResultSink = std::function<void(const std::string& topic, std::string payload, bool chunk)>;

pump::Publisher publisherTo(const agent& a, std::string id, ResultSink sink) {
  return [topic = proto::TopicRes(a.cfg.prefix, a.cfg.agentID), agentID = a.cfg.agentID,
          id = std::move(id), sink = std::move(sink)](proto::Result r) {
    r.ID = id;
    r.Agent = agentID;
    const bool chunk = !r.Done;
    sink(topic, proto::WriteResult(r), chunk);
  };
}

ResultSink sinkOf(PublishFn publish) {
  return [publish = std::move(publish)](const std::string& topic, std::string payload, bool) {
    publish(topic, std::move(payload));
  };
}

// A started command: its pipes are read on the process loop, its console lines go through the
// console thread and its end follows them (at once when they are all written), so neither a slow
// console nor a slow broker holds up its child.
class Running : public liveCommand, public std::enable_shared_from_this<Running> {
 public:
  Running(std::shared_ptr<agent> a, pump::Publisher res, std::string tag, base::Context ctx,
          std::function<void()> done)
      : a_(std::move(a)),
        res_(std::move(res)),
        tag_(std::move(tag)),
        ctx_(std::move(ctx)),
        done_(std::move(done)) {}

  // id: the command's, by which a stop or an input finds it; in: its standard input when it has
  // a pipe there, which stays open for inputs when open holds.
  void begin(std::unique_ptr<platform::Process> proc, std::unique_ptr<platform::Reader> out,
             std::unique_ptr<platform::Reader> err, std::chrono::steady_clock::time_point start,
             const proto::Command& cmd, std::unique_ptr<platform::Writer> in) {
    proc_ = std::move(proc);
    start_ = start;
    id_ = cmd.ID;
    binary_ = cmd.Binary;
    if (in) {
      if (!cmd.Stdin.empty()) in->writeAsync(cmd.Stdin, [](bool) {});
      if (!cmd.StdinOpen) in->close();
      std::lock_guard lock(inputMu_);
      in_ = std::move(in);
      inputEnded_ = !cmd.StdinOpen;
    }
    a_->enlist(id_, weak_from_this());
    echo_ = std::make_unique<echo>(
        tag_, queuedConsole(tag_),
        static_cast<std::size_t>(std::max<std::int64_t>(a_->cfg.maxOutput, 0)));
    pump_ = std::make_unique<pump>(res_, a_->cfg.maxOutput, *echo_, binary_);
    out_.name = "stdout";
    out_.reader = std::move(out);
    err_.name = "stderr";
    err_.reader = std::move(err);
    read(out_);
    read(err_);
  }

  const std::string& tag() const override { return tag_; }

  void stop() override {
    stopped_ = true;
    ctx_.cancel();
  }

  void input(std::int64_t ts, std::int64_t seq, std::string bytes, bool eof,
             std::function<void(std::string)> done) override {
    std::string refused;
    std::shared_ptr<platform::Writer> in;
    {
      std::lock_guard lock(inputMu_);
      if (!in_) {
        refused = inputEnded_ ? "kein laufender auftrag" : "eingabe nicht offen: auftrag ohne stdin_open";
      } else if (inputEnded_) {
        refused = "eingabe bereits beendet";
      } else if (seq != lastSeq_ + 1 || ts < lastTs_) {
        refused = base::format("eingabe außer der reihe: nummer %d nach %d", seq, lastSeq_);
      } else {
        lastSeq_ = seq;
        lastTs_ = ts;
        inputEnded_ = eof;
        in = in_;
      }
    }
    if (!in) return done(refused);
    onConsoleThread([lines = inputLines(tag_, bytes, eof)] {
      for (const std::string& line : lines) base::logln("%s", line);
    });
    if (!bytes.empty()) {
      in->writeAsync(std::move(bytes), [done = std::move(done)](bool ok) {
        done(ok ? "" : "eingabe nicht geschrieben: der prozess liest sie nicht mehr");
      });
    } else {
      done("");
    }
    if (eof) in->close();
    // The pipe belongs to the loop: the last hold on it goes there.
    platform::Process::post([in = std::move(in)] {});
  }

 private:
  struct Stream {
    const char* name = "";
    std::unique_ptr<platform::Reader> reader;
    // Not filled in advance: a command that prints nothing never touches it.
    std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(pump::kReadSize);
    std::string carry;  // at most 3 bytes of an unfinished character
  };

  void read(Stream& s) {
    s.reader->readAsync(
        s.buf.get(), pump::kReadSize, [self = shared_from_this(), &s](platform::ReadResult got) {
          if (got.n > 0) {
            self->pump_->take(s.name, s.carry, std::string_view(s.buf.get(), got.n));
          }
          if (!got.ended) return self->read(s);
          self->pump_->send(s.name, s.carry);
          if (++self->streamsEnded_ == 2) self->streamsDone();
        });
  }

  void streamsDone() {
    echo_->flush();
    if (binary_ && pump_->sent() > 0) {
      onConsoleThread([line = binaryOutputLine(tag_, pump_->sent())] { base::logln("%s", line); });
    }
    proc_->waitAsync(
        [self = shared_from_this()](platform::WaitOutcome o) { self->finish(std::move(o)); });
  }

  void finish(platform::WaitOutcome outcome) {
    std::int64_t exitCode = -1;
    std::string_view label;
    if (ctx_.state() == base::Context::State::kDeadline) {
      label = "timeout";
    } else if (a_->session.done()) {
      label = "sitzungsende";
    } else if (stopped_) {
      label = "abbruch";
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
          ctx_.cancel();
          whenConsoleWritten([self = shared_from_this(), err] {
            self->res_(errorResult(err.text()));
            base::logln("← [%s] Fehler: %v", self->tag_, err);
            self->release();
          });
          return;
        }
      }
    }
    ctx_.cancel();

    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start_)
                        .count();
    proto::Result final;
    final.Done = true;
    final.Exit = exitCode;
    final.Signal = std::string(label);
    final.Ms = static_cast<std::int64_t>(ms);
    final.Truncated = pump_->truncated();
    final.Chunks = pump_->chunks();
    // After the command's last echo line, which the console thread may still hold; when it holds
    // nothing any more, at once on this thread.
    whenConsoleWritten([self = shared_from_this(), final = std::move(final)]() mutable {
      const std::string signal = final.Signal.empty() ? std::string() : "  signal=" + final.Signal;
      base::logln("← [%s] exit=%d  %dms%s%s", self->tag_, final.Exit, final.Ms, signal,
                  pick(final.Truncated, "  (Ausgabe gekappt)", ""));
      self->res_(std::move(final));
      self->release();
    });
  }

  // The publishers (and with them the client) go before the admission does. The process and its
  // pipes belong to the loop and end on its thread; only then is the command over, so that the
  // end of the program, which stops the loop, finds nothing of it left there.
  void release() {
    a_->delist(id_);
    pump_.reset();
    res_ = nullptr;
    platform::Process::post([self = shared_from_this()] {
      self->out_.reader.reset();
      self->err_.reader.reset();
      {
        std::lock_guard lock(self->inputMu_);
        self->in_.reset();
        self->inputEnded_ = true;
      }
      self->proc_.reset();
      std::exchange(self->done_, nullptr)();
    });
  }

  std::shared_ptr<agent> a_;
  pump::Publisher res_;
  const std::string tag_;
  base::Context ctx_;
  std::function<void()> done_;
  std::unique_ptr<platform::Process> proc_;
  std::unique_ptr<echo> echo_;
  std::unique_ptr<pump> pump_;
  Stream out_;
  Stream err_;
  int streamsEnded_ = 0;
  std::chrono::steady_clock::time_point start_;
  std::string id_;
  bool binary_ = false;
  std::atomic<bool> stopped_{false};
  std::shared_ptr<platform::Writer> in_;
  std::mutex inputMu_;  // guards the members below
  bool inputEnded_ = false;
  std::int64_t lastSeq_ = 0;
  std::int64_t lastTs_ = 0;
};

proto::Result doneResult() {
  proto::Result r;
  r.Done = true;
  return r;
}

// How long a stop or an input waits for the command it names while that is being started.
constexpr std::chrono::milliseconds kStartingWait{5000};

// A stop: ends the running command it names as its time limit would.
void stopCommand(agent& a, const pump::Publisher& res, const proto::Command& cmd) {
  std::shared_ptr<liveCommand> target = a.findLive(cmd.Cancel, kStartingWait);
  if (!target) {
    res(errorResult("kein laufender auftrag"));
    return;
  }
  a.reportHeldBack();
  onConsoleThread([line = stopLine(target->tag())] { base::logln("%s", line); });
  target->stop();
  res(doneResult());
}

// An input: its bytes go to the standard input of the running command it names; done runs once
// its result is out.
void inputCommand(agent& a, pump::Publisher res, const proto::Command& cmd,
                  std::function<void()> done) {
  std::shared_ptr<liveCommand> target = a.findLive(cmd.Input, kStartingWait);
  if (!target) {
    res(errorResult("kein laufender auftrag"));
    return done();
  }
  if (cmd.Stdin.size() > proto::kMaxStdin) {
    res(errorResult("eingabe über 768 KiB"));
    return done();
  }
  a.reportHeldBack();
  target->input(cmd.Ts, cmd.Seq, cmd.Stdin, cmd.Eof,
                [res = std::move(res), done = std::move(done)](const std::string& err) {
                  res(err.empty() ? doneResult() : errorResult(err));
                  done();
                });
}

// Hex SHA-256 of the whole file at path, read in pieces.
base::Result<std::string> sha256OfFile(const std::string& path) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return base::Error("sha256 nicht verfügbar");
  }
  std::int64_t offset = 0;
  for (;;) {
    base::Result<platform::FilePiece> piece = platform::readFilePiece(path, offset, proto::kMaxPiece);
    if (!piece) return piece.error();
    EVP_DigestUpdate(md.get(), piece->bytes.data(), piece->bytes.size());
    offset += static_cast<std::int64_t>(piece->bytes.size());
    if (piece->bytes.empty() || offset >= piece->size) break;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(md.get(), digest, &n);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

// Bytes of a file piece in one chunk result.
constexpr std::size_t kFileChunk = 256 * 1024;

// A file piece read or written by the agent itself, without a process.
void fileCommand(agent& a, const pump::Publisher& res, const proto::Command& cmd,
                 const std::string& tag) {
  if (cmd.Op != "get" && cmd.Op != "put") {
    res(errorResult("unbekannte dateiaktion: " + cmd.Op));
    return;
  }
  if (!platform::isAbsolutePath(cmd.Path)) {
    res(errorResult("pfad ist nicht absolut"));
    return;
  }
  if (cmd.Offset < 0) {
    res(errorResult("versatz ist negativ"));
    return;
  }
  a.reportHeldBack();
  const auto start = std::chrono::steady_clock::now();
  auto elapsedMs = [&] {
    return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count());
  };
  auto fail = [&](const base::Error& err) {
    onConsoleThread([line = base::format("← [%s] Fehler: %s", tag, base::zeigeZeile(err.text()))] {
      base::logln("%s", line);
    });
    res(errorResult(err.text()));
  };
  if (cmd.Op == "get") {
    const std::int64_t length = cmd.Length == 0 ? proto::kMaxPiece : cmd.Length;
    if (length < 0 || length > proto::kMaxPiece) {
      res(errorResult("stück größer als 1 MiB"));
      return;
    }
    base::Result<platform::FilePiece> piece = platform::readFilePiece(cmd.Path, cmd.Offset, length);
    if (!piece) return fail(piece.error());
    onConsoleThread([line = sentFileLine(tag, cmd.Path,
                                         static_cast<std::int64_t>(piece->bytes.size()))] {
      base::logln("%s", line);
    });
    const std::string_view bytes = piece->bytes;
    std::int64_t seq = 0;
    for (std::size_t at = 0; at < bytes.size(); at += kFileChunk) {
      proto::Result chunk;
      chunk.Seq = seq++;
      chunk.Stream = "stdout";
      chunk.Bytes = std::string(bytes.substr(at, kFileChunk));
      res(std::move(chunk));
    }
    proto::Result final = doneResult();
    final.Ms = elapsedMs();
    final.Size = piece->size;
    final.Sha256 = sha256Hex(bytes);
    res(std::move(final));
    return;
  }
  if (cmd.Stdin.size() > proto::kMaxStdin) {
    res(errorResult("eingabe über 768 KiB"));
    return;
  }
  base::Result<std::int64_t> size =
      writePieceInOrder(cmd.Path, cmd.Offset, cmd.Stdin, cmd.Create);
  if (!size) return fail(size.error());
  proto::Result final = doneResult();
  final.Size = *size;
  if (cmd.Last) {
    base::Result<std::string> sum = sha256OfFile(platform::partPath(cmd.Path));
    if (!sum) return fail(sum.error());
    if (base::Status st = platform::replaceWithPart(cmd.Path); !st) return fail(st.error());
    final.Sha256 = *sum;
  }
  if (!cmd.Stdin.empty() || cmd.Last) {
    onConsoleThread([line = receivedFileLine(tag, cmd.Path,
                                             static_cast<std::int64_t>(cmd.Stdin.size()))] {
      base::logln("%s", line);
    });
  }
  final.Ms = elapsedMs();
  res(std::move(final));
}

// Checks and starts the command; done runs once when everything about it is over (at once
// when it does not start).
void runAsync(const std::shared_ptr<agent>& a, const ResultSink& sink, const proto::Command& cmd,
              std::function<void()> done) {
  struct CallDone {
    std::function<void()>& fn;
    ~CallDone() {
      if (fn) fn();
    }
  } callDone{done};

  const config& cfg = a->cfg;
  // The identifier comes from outside like every other word of the command, so the console shows
  // it rendered: signed or not, it must not be able to hide what runs or move the cursor.
  const std::string id = base::zeigeZeile(base::shortID(cmd.ID));

  if (cmd.Agent != cfg.agentID) {
    a->logRefusal("ABGELEHNT (falscher Empfänger): Auftrag %s ist an %s gerichtet", id,
                  base::zeigeWort(cmd.Agent));
    return;
  }

  const std::int64_t now = a->now();
  pump::Publisher res = publisherTo(*a, cmd.ID, sink);

  // Written as differences so that no time stamp, however far off, overflows.
  const std::int64_t age = saturatingSub(now, cmd.Ts);
  if (age > cfg.maxSkew || age < -kMaxAhead) {
    a->logRefusal("ABGELEHNT (Zeitfenster): Auftrag %s ist %ds alt", id, age);
    res(errorResult("auftrag außerhalb des zeitfensters"));
    return;
  }

  // A command bound to a run of the agent is valid only in that run: one captured before a
  // restart cannot be replayed to the new process, whose replay guard starts empty. A command
  // without the binding comes from a control side that does not know it and is taken as before.
  if (!cmd.Session.empty() && cmd.Session != runSession()) {
    a->logRefusal("ABGELEHNT (andere Sitzung): Auftrag %s gilt einer früheren Sitzung des Agenten",
                  id);
    res(errorResult("auftrag gilt einer anderen sitzung"));
    return;
  }

  if (a->alreadySeen(cmd.ID, saturatingMul(2, cfg.maxSkew))) {
    a->logRefusal("ABGELEHNT (doppelt): Auftrag %s kam bereits", id);
    return;
  }

  std::string tag = base::zeigeZeile(std::string_view(cmd.ID).substr(0, 4));
  // The live actions on a session: each is a signed command checked as every other above.
  // Their lines go through the console thread: the action is over once they are shown.
  auto afterLines = [&done] {
    return [done = std::exchange(done, {})]() mutable { onConsoleThread(std::move(done)); };
  };
  if (!cmd.Cancel.empty()) {
    stopCommand(*a, res, cmd);
    return afterLines()();
  }
  if (!cmd.Input.empty()) return inputCommand(*a, std::move(res), cmd, afterLines());
  if (!cmd.Op.empty()) {
    fileCommand(*a, res, cmd, tag);
    return afterLines()();
  }

  if (cmd.Argv.empty() || base::unicode::trimWhiteSpace(cmd.Argv.front()).empty()) {
    res(errorResult("leerer befehl"));
    return;
  }
  if (cmd.Stdin.size() > proto::kMaxStdin) {
    res(errorResult("eingabe über 768 KiB"));
    return;
  }

  // From the line on, the person sees the command as running: a stop or an input for it that
  // comes while its process is being started waits for the start.
  a->starting(cmd.ID);
  struct Started {
    agent& a;
    const std::string& id;
    ~Started() { a.started(id); }
  } started{*a, cmd.ID};
  // The count of refusals held back comes first, so it shows in the order things happened.
  a->reportHeldBack();
  base::logln("%s", commandLine(tag, cmd.By, cmd.Argv));
  if (!cmd.Dir.empty()) base::logln("         im Verzeichnis %s", base::zeigeWort(cmd.Dir));
  for (const std::string& k : sortedKeys(cmd.Env)) {
    base::logln("         mit %s", base::zeigeWort(k + "=" + cmd.Env.at(k)));
  }
  if (!cmd.Stdin.empty()) {
    for (const std::string& text : inputTexts(cmd.Stdin)) base::logln("         Eingabe: %s", text);
  }
  if (cmd.StdinOpen) base::logln("         Eingabe bleibt offen");

  // The deadline must stay representable on the monotonic clock.
  const auto headroom =
      std::chrono::nanoseconds::max() - 1h - std::chrono::steady_clock::now().time_since_epoch();
  const base::Context ctx = a->session.withTimeout(std::min(commandLimit(cmd.TimeoutS), headroom));
  ReleaseContext release{ctx};  // unless the command runs on

  platform::ProcessSpec desc;
  desc.argv = cmd.Argv;
  desc.dir = cmd.Dir;
  for (const auto& [k, v] : cmd.Env) desc.env.emplace_back(k, v);
  // The broker login is the agent's secret: a command could otherwise print it with "env".
  desc.withheldEnv = {"TOVA_PASS", "TOVA_CODE"};
  if (const auto line = platform::win::cmdShellLine(cmd.Argv)) {
    desc.rawCommandLine = platform::win::verbatimShellLine(*line);
  }
  desc.waitDelay = 2s;
  startConsoleThread();  // before the process loop, which must end first
  auto proc = std::make_unique<platform::Process>(std::move(desc), ctx);

  auto outPipe = proc->stdoutPipe();
  if (!outPipe) {
    res(errorResult(outPipe.error().text()));
    return;
  }
  auto errPipe = proc->stderrPipe();
  if (!errPipe) {
    res(errorResult(errPipe.error().text()));
    return;
  }
  std::unique_ptr<platform::Writer> inPipe;
  if (!cmd.Stdin.empty() || cmd.StdinOpen) {
    auto made = proc->stdinPipe();
    if (!made) {
      res(errorResult(made.error().text()));
      return;
    }
    inPipe = std::move(*made);
  }

  const auto start = std::chrono::steady_clock::now();
  if (base::Status st = proc->start(); !st) {
    // The error names the program or the directory of the command.
    base::logln("← [%s] Start fehlgeschlagen: %s", tag, base::zeigeZeile(st.error().text()));
    res(errorResult(st.error().text()));
    return;
  }

  release.keep = true;
  auto running =
      std::make_shared<Running>(a, std::move(res), std::move(tag), ctx, std::exchange(done, {}));
  running->begin(std::move(proc), std::move(*outPipe), std::move(*errPipe), start, cmd,
                 std::move(inPipe));
}

}  // namespace

pump::Publisher resultPublisher(const agent& a, std::string id, PublishFn publish) {
  return publisherTo(a, std::move(id), sinkOf(std::move(publish)));
}

void run(const std::shared_ptr<agent>& a, const PublishFn& publish, const proto::Command& cmd) {
  auto ended = std::make_shared<std::promise<void>>();
  std::future<void> over = ended->get_future();
  runAsync(a, sinkOf(publish), cmd, [ended] { ended->set_value(); });
  over.wait();
}

mqtt::MessageHandler onCommand(std::shared_ptr<agent> a, std::shared_ptr<outbox> out) {
  return [a = std::move(a), out = std::move(out)](mqtt::Client& client, const mqtt::Message& msg) {
    base::Result<proto::Command> opened = proto::OpenEnvelope(a->pub, msg.payload);
    if (!opened) {
      a->logRefusal("ABGELEHNT (Signatur/Format): %v", opened.error());
      return;
    }
    const std::string id = base::zeigeZeile(base::shortID(opened->ID));
    if (!a->begin()) {
      a->logRefusal("ABGELEHNT (Sitzung endet): Auftrag %s", id);
      return;
    }
    ResultSink sink = [c = client.shared_from_this(), out](const std::string& topic,
                                                           std::string payload, bool chunk) {
      ClientLink link(*c);
      out->add(link, topic, std::move(payload), chunk);
    };
    // Counted in the agent's jobs until it calls end(): shutdown waits for it within its grace
    // period. The client stays alive through the sink until the command's end.
    runAsync(a, sink, *opened, [a] { a->end(); });
  };
}

}  // namespace tova
