#include "ctl/live_cmd.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <deque>
#include <map>
#include <span>
#include <thread>
#include <variant>

#include "base/format.h"
#include "base/random.h"
#include "base/render.h"
#include "control/live.h"
#include "control/terminal.h"
#include "ctl/output_writer.h"
#include "ctl/cli.h"
#include "ctl/commands.h"
#include "ctl/history_cmd.h"
#include "ctl/keys.h"
#include "ctl/options.h"
#include "platform/console.h"

namespace ctl {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kExitInterrupted = 130;
constexpr auto kAnswerWait = 30s;  // for the result of one stop, input or file piece

constexpr const char* kStopHelp =
    "usage: tova-ctl stop AGENT ID|TAG\n"
    "\n"
    "Stops the running command ID on AGENT, or the one whose tag (the first four characters of\n"
    "its ID, as the person's window shows it) is TAG, as its time limit would: its final result\n"
    "says signal \"abbruch\". Signed like every command. Exits 0 when a command was stopped, 122\n"
    "when the agent runs none of that ID (\"kein laufender auftrag\"), 125 without an answer.\n";

constexpr const char* kGetHelp =
    "usage: tova-ctl get [--force] [--resume] AGENT REMOTE [LOCAL]\n"
    "\n"
    "Fetches the file REMOTE (an absolute path on the agent) into LOCAL (default: its name in\n"
    "the current directory), in pieces of 1 MiB, each signed and checked by its SHA-256; the\n"
    "bytes go into LOCAL.tova-teil, which becomes LOCAL when every piece came. An existing LOCAL\n"
    "is not overwritten without --force. --resume goes on from what LOCAL.tova-teil holds. On a\n"
    "terminal a progress bar shows bytes, rate and time left.\n";

constexpr const char* kPutHelp =
    "usage: tova-ctl put [--resume] AGENT LOCAL REMOTE\n"
    "\n"
    "Writes the file LOCAL to REMOTE (an absolute path on the agent) in pieces of 768 KiB, each\n"
    "a signed command. The agent writes them into REMOTE.tova-teil beside it, which replaces\n"
    "REMOTE only with the last piece, so an upload that breaks off leaves the old file; the\n"
    "SHA-256 of the whole file written is compared with LOCAL's. --resume goes on from what\n"
    "the agent's REMOTE.tova-teil holds. On a terminal a progress bar shows bytes, rate and\n"
    "time left.\n";

constexpr const char* kShellHelp =
    "usage: tova-ctl shell AGENT\n"
    "\n"
    "A remote shell in line mode: cmd.exe on a Windows agent, sh on the others, started with\n"
    "its standard input open. Each line typed here is one signed input; the output comes back\n"
    "as it is made. There is no terminal emulation: programs that need a terminal (editors,\n"
    "pagers, password prompts that read the console) do not work, and no prompt is shown.\n"
    "Ctrl-C stops the shell's current command, which ends that shell: a new one is started\n"
    "(its directory and variables are those of a fresh shell). Ctrl-D ends the shell.\n";


// What every live subcommand needs: the key, the history, the client and the link.
struct Live {
  std::optional<SigningKey> key;
  std::unique_ptr<RunRecord> record;
  std::shared_ptr<mqtt::Client> client;
  std::unique_ptr<control::LiveLink> link;
  ~Live() {
    link.reset();
    if (client) client->disconnect(500ms);
    if (record) record->flush();
  }
};

// Opens the live link to agent; the exit code when that fails.
std::variant<std::unique_ptr<Live>, int> openLive(const Args& a, const std::string& agent,
                                                  const char* help) {
  if (auto s = proto::CheckAgentID(agent); !s) return usage(help, s.error().text());
  if (a.settings.keyFile.empty()) return usage(help, "no key: give --key or TOVA_CTL_KEY");
  auto live = std::make_unique<Live>();
  auto key = SigningKey::load(a.settings.keyFile);
  if (!key) {
    say(key.error().text());
    return kExitUsage;
  }
  live->key.emplace(std::move(*key));
  live->record = std::make_unique<RunRecord>(a.settings);
  auto client = connect(a.settings);
  if (!client) {
    say(client.error().text());
    return kExitBroker;
  }
  live->client = *client;
  control::LiveSettings ls;
  ls.prefix = a.settings.prefix;
  const SigningKey* k = &*live->key;
  ls.sign = [k](std::string_view m) { return k->sign(m); };
  ls.keyFingerprint = k->fingerprint();
  ls.recorder = live->record->recorder();
  auto link = control::LiveLink::open(*live->client, agent, ls);
  if (!link) {
    say(base::zeigeZeile(link.error().text()));
    return kExitBroker;
  }
  live->link = std::move(*link);
  return live;
}

// An error result's exit code and line.
int errorResult(const std::string& agent, const proto::Result& r) {
  say(base::format("%s: %s", agent, base::zeigeZeile(r.Err)));
  return kExitErrorResult;
}

// A refusal before signing is a usage problem; anything else a broker or answer problem.
int failed(const base::Error& e) {
  say(base::zeigeZeile(e.text()));
  if (e.text().find("nothing was sent") != std::string::npos) return kExitUsage;
  if (e.text().starts_with("no answer")) return kExitNoAnswer;
  return kExitBroker;
}

std::string hex(const unsigned char* d, unsigned n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 0xF];
  }
  return out;
}

class Sha256 {
 public:
  Sha256() : md_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(md_.get(), EVP_sha256(), nullptr); }
  void add(std::string_view b) { EVP_DigestUpdate(md_.get(), b.data(), b.size()); }
  std::string hexDigest() {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(md_.get(), d, &n);
    return hex(d, n);
  }
  static std::string of(std::string_view b) {
    Sha256 s;
    s.add(b);
    return s.hexDigest();
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md_;
};

base::Result<std::string> sha256OfFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return base::errorf("%s: cannot be read", p.string());
  Sha256 s;
  std::string buf(1 << 20, '\0');
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    s.add(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
  }
  return s.hexDigest();
}

// The progress of a transfer on a terminal: bytes, rate and time left, on one line.
class Progress {
 public:
  Progress(std::int64_t done, std::int64_t total)
      : shown_(platform::standardErrorIsTerminal()), start_(Clock::now()), base_(done), total_(total) {}
  void update(std::int64_t done) {
    if (!shown_) return;
    const double s = std::chrono::duration<double>(Clock::now() - start_).count();
    const double rate = s > 0 ? static_cast<double>(done - base_) / s : 0;
    const int width = 30;
    const int filled = total_ > 0 ? static_cast<int>(width * done / total_) : width;
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.resize(width, '.');
    const double left = rate > 0 ? static_cast<double>(total_ - done) / rate : 0;
    std::fprintf(stderr, "\r[%s] %.1f/%.1f MiB  %.1f MiB/s  %ds left ", bar.c_str(),
                 static_cast<double>(done) / 1048576.0, static_cast<double>(total_) / 1048576.0,
                 rate / 1048576.0, static_cast<int>(left + 0.5));
    std::fflush(stderr);
  }
  void end() {
    if (shown_) std::fputs("\n", stderr);
  }

 private:
  bool shown_;
  Clock::time_point start_;
  std::int64_t base_, total_;
};

// The last part of a path of either system.
std::string baseName(const std::string& path) {
  const auto cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

// ---- Interrupts

std::unique_ptr<InterruptHook> InterruptHook::start() {
  std::unique_ptr<InterruptHook> hook(new InterruptHook());
  InterruptHook* h = hook.get();
  hook->watcher_ = platform::watchSignals([h](platform::Signal) {
    Handler handler;
    {
      std::lock_guard lock(h->mu_);
      handler = h->handler_;
    }
    if (!handler || !handler()) std::_Exit(kExitInterrupted);
  });
  return hook;
}

InterruptHook::~InterruptHook() { watcher_.reset(); }

void InterruptHook::set(Handler h) {
  std::lock_guard lock(mu_);
  handler_ = std::move(h);
}

StopOnInterrupt::StopOnInterrupt(InterruptHook& hook, mqtt::Client& client,
                                 const control::FanoutSettings& fs, std::string agent,
                                 std::optional<proto::Status> status)
    : hook_(hook), client_(client), fs_(fs), agent_(std::move(agent)), status_(std::move(status)) {
  hook_.set([this] { return interrupted(); });
}

StopOnInterrupt::~StopOnInterrupt() { hook_.set(nullptr); }

void StopOnInterrupt::sent(const proto::Command& cmd) {
  std::lock_guard lock(mu_);
  sent_ = cmd;
}

bool StopOnInterrupt::interrupted() {
  std::optional<proto::Command> target;
  {
    std::lock_guard lock(mu_);
    if (++count_ > 1 || !sent_) return false;
    target = sent_;
  }
  proto::Command stop;
  stop.Cancel = target->ID;
  stop.Agent = agent_;
  stop.ID = base::randHex(8);
  stop.Nonce = base::randHex(16);
  stop.Ts = static_cast<std::int64_t>(std::time(nullptr));
  stop.Session = target->Session;
  if (auto st = control::checkCaps(agent_, status_.value_or(proto::Status{}), stop); !st) {
    say(base::zeigeZeile(st.error().text()) + "; Ctrl-C again leaves without waiting");
    return true;
  }
  proto::Envelope env;
  env.Payload = proto::WriteCommand(stop);
  auto sig = fs_.sign ? fs_.sign(env.Payload) : base::Error("no signing key");
  if (!sig) {
    say(sig.error().text());
    return false;
  }
  env.Sig = std::move(*sig);
  if (fs_.recorder != nullptr) {
    (void)fs_.recorder->sentBatch(std::span(&stop, 1), {.keyFingerprint = fs_.keyFingerprint});
  }
  client_.publish(proto::TopicCmd(fs_.prefix, agent_), 1, false, proto::WriteEnvelope(env));
  say("stop sent; Ctrl-C again leaves without waiting");
  return true;
}

base::Result<std::string> readStdinFlag(const std::string& from) {
  std::string bytes;
  if (from == "-") {
    char buf[65536];
    for (;;) {
      const std::size_t n = std::fread(buf, 1, sizeof buf, stdin);
      bytes.append(buf, n);
      if (bytes.size() > proto::kMaxStdin) break;
      if (n == 0) break;
    }
  } else {
    std::ifstream in(fs::path(std::u8string(from.begin(), from.end())), std::ios::binary);
    if (!in) return base::errorf("--stdin %s: cannot be read", from);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  if (bytes.size() > proto::kMaxStdin) {
    return base::errorf("--stdin: more than %d bytes (768 KiB): use put for files", proto::kMaxStdin);
  }
  return bytes;
}

// ---- stop

int cmdStop(const std::vector<std::string>& argv) {
  auto parsed = parseArgs(argv, {}, {});
  if (!parsed) return usage(kStopHelp, parsed.error().text());
  if (parsed->help) return usage(kStopHelp, "");
  if (parsed->positional.size() != 2) return usage(kStopHelp, "need AGENT and ID or TAG");
  auto opened = openLive(*parsed, parsed->positional[0], kStopHelp);
  if (auto* code = std::get_if<int>(&opened)) return *code;
  Live& live = *std::get<std::unique_ptr<Live>>(opened);
  proto::Command stop;
  stop.Cancel = parsed->positional[1];
  auto r = live.link->call(stop, kAnswerWait);
  if (!r) return failed(r.error());
  if (!r->Err.empty()) return errorResult(live.link->agent(), *r);
  std::printf("stopped %s on %s\n", base::zeigeWort(stop.Cancel).c_str(), live.link->agent().c_str());
  return 0;
}

// ---- get

int cmdGet(const std::vector<std::string>& argv) {
  auto parsed = parseArgs(argv, {}, {"force", "resume"});
  if (!parsed) return usage(kGetHelp, parsed.error().text());
  const Args& a = *parsed;
  if (a.help) return usage(kGetHelp, "");
  if (a.positional.size() < 2 || a.positional.size() > 3) return usage(kGetHelp, "need AGENT REMOTE [LOCAL]");
  const std::string remote = a.positional[1];
  const std::string localName = a.positional.size() == 3 ? a.positional[2] : baseName(remote);
  if (localName.empty()) return usage(kGetHelp, "no LOCAL name in " + remote);
  const fs::path local(std::u8string(localName.begin(), localName.end()));
  fs::path part = local;
  part += ".tova-teil";
  const bool resume = a.flags.contains("resume");
  std::error_code ec;
  if (fs::exists(local, ec) && !a.flags.contains("force")) {
    say(localName + " exists: give --force to overwrite it");
    return kExitUsage;
  }
  std::int64_t offset = 0;
  if (resume && fs::exists(part, ec)) offset = static_cast<std::int64_t>(fs::file_size(part, ec));

  auto opened = openLive(a, a.positional[0], kGetHelp);
  if (auto* code = std::get_if<int>(&opened)) return *code;
  Live& live = *std::get<std::unique_ptr<Live>>(opened);

  std::ofstream out(part, std::ios::binary | (resume ? std::ios::app : std::ios::trunc));
  if (!out) {
    say(part.string() + ": cannot be written");
    return 1;
  }
  // Pieces in flight at once, each received into its own buffer and written in order.
  constexpr std::size_t kWindow = 4;
  struct Piece {
    std::string id;
    std::int64_t offset = 0;
    std::shared_ptr<std::string> bytes = std::make_shared<std::string>();
  };
  std::deque<Piece> flight;
  std::int64_t size = -1;  // the file's, from the first answer
  std::int64_t next = offset;
  std::optional<Progress> progress;
  auto sendPiece = [&](std::int64_t at) -> base::Status {
    proto::Command get;
    get.Op = "get";
    get.Path = remote;
    get.Offset = at;
    get.Length = proto::kMaxPiece;
    Piece p;
    p.offset = at;
    auto id = live.link->send(get, [bytes = p.bytes](const proto::Result& chunk) {
      *bytes += chunk.Bytes;
    });
    if (!id) return id.error();
    p.id = *id;
    flight.push_back(std::move(p));
    return {};
  };
  if (auto st = sendPiece(next); !st) return failed(st.error());
  next += proto::kMaxPiece;
  for (;;) {
    if (flight.empty()) break;
    Piece p = std::move(flight.front());
    flight.pop_front();
    std::optional<proto::Result> r = live.link->wait(p.id, kAnswerWait);
    live.link->forget(p.id);
    if (!r) {
      if (progress) progress->end();
      say(base::format("no answer from %s within %d s; --resume goes on from here", live.link->agent(), 30));
      return kExitNoAnswer;
    }
    if (!r->Err.empty()) {
      if (progress) progress->end();
      return errorResult(live.link->agent(), *r);
    }
    if (Sha256::of(*p.bytes) != r->Sha256) {
      if (progress) progress->end();
      say(base::format("the piece at %d does not match its SHA-256; --resume fetches it again", p.offset));
      return 1;
    }
    if (size < 0) {
      size = r->Size;
      progress.emplace(offset, size);
      // The rest of the window, now that the size is known.
      while (flight.size() + 1 < kWindow && next < size) {
        if (auto st = sendPiece(next); !st) return failed(st.error());
        next += proto::kMaxPiece;
      }
    } else if (r->Size != size) {
      progress->end();
      say(base::format("%s changed while it was fetched (%d bytes, then %d)", remote, size, r->Size));
      return 1;
    }
    out.write(p.bytes->data(), static_cast<std::streamsize>(p.bytes->size()));
    progress->update(p.offset + static_cast<std::int64_t>(p.bytes->size()));
    if (next < size) {
      if (auto st = sendPiece(next); !st) return failed(st.error());
      next += proto::kMaxPiece;
    }
  }
  out.close();
  if (progress) progress->end();
  if (!out) {
    say(part.string() + ": write failed");
    return 1;
  }
  const auto have = static_cast<std::int64_t>(fs::file_size(part, ec));
  if (have != size) {
    say(base::format("%s holds %d bytes, the file has %d", part.string(), have, size));
    return 1;
  }
  fs::rename(part, local, ec);
  if (ec) {
    say(part.string() + ": " + ec.message());
    return 1;
  }
  auto sum = sha256OfFile(local);
  std::printf("%s: %lld bytes from %s, sha256 %s\n", localName.c_str(), static_cast<long long>(size),
              live.link->agent().c_str(), sum ? sum->c_str() : "?");
  return 0;
}

// ---- put

int cmdPut(const std::vector<std::string>& argv) {
  auto parsed = parseArgs(argv, {}, {"resume"});
  if (!parsed) return usage(kPutHelp, parsed.error().text());
  const Args& a = *parsed;
  if (a.help) return usage(kPutHelp, "");
  if (a.positional.size() != 3) return usage(kPutHelp, "need AGENT LOCAL REMOTE");
  const std::string& localName = a.positional[1];
  const std::string& remote = a.positional[2];
  const fs::path local(std::u8string(localName.begin(), localName.end()));
  std::ifstream in(local, std::ios::binary);
  std::error_code ec;
  const auto total = static_cast<std::int64_t>(fs::file_size(local, ec));
  if (!in || ec) {
    say(localName + ": cannot be read");
    return 1;
  }
  auto whole = sha256OfFile(local);
  if (!whole) {
    say(whole.error().text());
    return 1;
  }
  auto opened = openLive(a, a.positional[0], kPutHelp);
  if (auto* code = std::get_if<int>(&opened)) return *code;
  Live& live = *std::get<std::unique_ptr<Live>>(opened);

  std::int64_t offset = 0;
  if (a.flags.contains("resume")) {
    // Writing nothing at 0 tells what the agent's part file holds.
    proto::Command probe;
    probe.Op = "put";
    probe.Path = remote;
    auto r = live.link->call(probe, kAnswerWait);
    if (!r) return failed(r.error());
    if (r->Err.empty()) offset = std::min(r->Size, total);
  }
  Progress progress(offset, total);
  // Pieces in flight at once. The agent writes them in the order of their offsets; a piece it
  // refuses as lying beyond its part file's end (one lost, or overtaken for too long) makes this
  // side wait for the rest of the window and send again from what the part file holds.
  constexpr std::size_t kWindow = 8;
  constexpr int kResyncs = 8;
  struct Piece {
    std::string id;
    std::int64_t offset = 0;
    std::int64_t bytes = 0;
    bool last = false;
  };
  std::deque<Piece> flight;
  bool first = offset == 0;
  std::int64_t next = offset;  // the offset of the next piece to send
  int resyncs = 0;
  // The next pieces are read and signed ahead, several at once on threads of their own, while
  // those before them go out and are answered: signing is a pass over every byte.
  constexpr std::size_t kAhead = 4;
  struct Signed {
    std::int64_t offset = 0;
    std::int64_t bytes = 0;
    bool last = false;
    std::future<base::Result<control::LiveLink::Prepared>> prepared;
  };
  std::deque<Signed> ahead;
  std::int64_t aheadAt = next;  // where the piece after those in ahead starts
  const bool fresh = offset == 0;
  bool emptySent = false;       // an empty file is one empty piece
  auto signAhead = [&]() -> base::Status {
    if (!ahead.empty() && ahead.front().offset != next) ahead.clear();  // sent again from next
    if (ahead.empty()) aheadAt = next;
    while (ahead.size() < kAhead && (aheadAt < total || (total == 0 && !emptySent))) {
      std::string buf(static_cast<std::size_t>(std::min<std::int64_t>(proto::kMaxStdin, total - aheadAt)), '\0');
      in.seekg(aheadAt);
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      if (in.gcount() != static_cast<std::streamsize>(buf.size())) {
        in.clear();
        return base::errorf("%s: changed while it was sent", localName);
      }
      proto::Command put;
      put.Op = "put";
      put.Path = remote;
      put.Offset = aheadAt;
      put.Stdin = std::move(buf);
      put.Create = fresh && aheadAt == 0;
      put.Last = aheadAt + static_cast<std::int64_t>(put.Stdin.size()) >= total;
      Signed piece{.offset = aheadAt, .bytes = static_cast<std::int64_t>(put.Stdin.size()),
                   .last = put.Last, .prepared = {}};
      piece.prepared = std::async(std::launch::async, [link = live.link.get(), put = std::move(put)]() mutable {
        return link->prepare(std::move(put));
      });
      aheadAt += piece.bytes;
      if (total == 0) emptySent = true;
      ahead.push_back(std::move(piece));
    }
    return {};
  };
  auto sendPiece = [&]() -> base::Result<Piece> {
    if (auto st = signAhead(); !st) return st.error();
    Signed piece = std::move(ahead.front());
    ahead.pop_front();
    base::Result<control::LiveLink::Prepared> prepared = piece.prepared.get();
    if (!prepared) return prepared.error();
    auto id = live.link->sendPrepared(std::move(*prepared));
    if (!id) return id.error();
    next += piece.bytes;
    if (auto st = signAhead(); !st) return st.error();
    return Piece{.id = *id, .offset = piece.offset, .bytes = piece.bytes, .last = piece.last};
  };
  auto stop = [&](int code) {
    progress.end();
    for (const Piece& p : flight) live.link->forget(p.id);
    return code;
  };
  std::optional<proto::Result> lastResult;
  while (!lastResult) {
    // The first piece makes the part file new: it goes alone, the others after it.
    const std::size_t window = first ? 1 : kWindow;
    while (flight.size() < window && (next < total || (total == 0 && flight.empty() && first))) {
      base::Result<Piece> p = sendPiece();
      if (!p) return stop(failed(p.error()));
      flight.push_back(*p);
      if (p->last) break;
    }
    if (flight.empty()) break;  // nothing left to send
    const Piece p = flight.front();
    flight.pop_front();
    std::optional<proto::Result> r = live.link->wait(p.id, kAnswerWait);
    live.link->forget(p.id);
    if (!r) {
      live.record->noAnswer(live.link->agent(), p.id);
      say(base::format("no answer from %s within %d s; --resume goes on from what arrived",
                       live.link->agent(), 30));
      return stop(kExitNoAnswer);
    }
    if (!r->Err.empty()) {
      if (r->Err.find("hinter dem ende") == std::string::npos || ++resyncs > kResyncs) {
        return stop(errorResult(live.link->agent(), *r));
      }
      // What is still in flight is written or refused as well; then the part file tells where
      // to go on.
      for (const Piece& q : flight) {
        (void)live.link->wait(q.id, kAnswerWait);
        live.link->forget(q.id);
      }
      flight.clear();
      proto::Command probe;
      probe.Op = "put";
      probe.Path = remote;
      auto held = live.link->call(probe, kAnswerWait);
      if (!held) return stop(failed(held.error()));
      if (!held->Err.empty()) return stop(errorResult(live.link->agent(), *held));
      next = std::min(held->Size, total);
      continue;
    }
    first = false;
    progress.update(p.offset + p.bytes);
    if (p.last) lastResult = std::move(r);
  }
  progress.end();
  if (!lastResult || lastResult->Sha256 != *whole) {
    say(base::format("%s on %s has SHA-256 %s, %s has %s", remote, live.link->agent(),
                     base::zeigeZeile(lastResult ? lastResult->Sha256 : std::string("?")),
                     localName, *whole));
    return 1;
  }
  std::printf("%s: %lld bytes to %s:%s, sha256 %s\n", localName.c_str(),
              static_cast<long long>(total), live.link->agent().c_str(),
              base::zeigeWort(remote).c_str(), whole->c_str());
  return 0;
}

// ---- shell

int cmdShell(const std::vector<std::string>& argv) {
  auto parsed = parseArgs(argv, {}, {});
  if (!parsed) return usage(kShellHelp, parsed.error().text());
  const Args& a = *parsed;
  if (a.help) return usage(kShellHelp, "");
  if (a.positional.size() != 1) return usage(kShellHelp, "need AGENT");
  std::unique_ptr<InterruptHook> hook = InterruptHook::start();
  auto opened = openLive(a, a.positional[0], kShellHelp);
  if (auto* code = std::get_if<int>(&opened)) return *code;
  Live& live = *std::get<std::unique_ptr<Live>>(opened);
  const bool windows = live.link->status().OS == "windows";
  const std::string lineEnd = windows ? "\r\n" : "\n";

  OutputWriter shown(false);
  std::mutex mu;  // guards shellId and seq
  std::string shellId;
  std::int64_t seq = 0;
  std::atomic<bool> stopping{false};
  std::atomic<bool> leaving{false};
  // A shell that ends by itself ("exit") ends tova-ctl, even while it waits for a line. The
  // watchers end with this function, before the link goes.
  struct Watchers {
    std::atomic<bool>& leaving;
    std::vector<std::thread> threads;
    ~Watchers() {
      leaving = true;
      for (std::thread& t : threads) t.join();
    }
  } watchers{leaving, {}};
  auto watchShell = [&](const std::string& id) {
    watchers.threads.emplace_back([&, id] {
      while (!leaving.load()) {
        {
          std::lock_guard lock(mu);
          if (id != shellId) return;
        }
        std::optional<proto::Result> final = live.link->wait(id, 200ms);
        if (!final) {
          std::this_thread::sleep_for(10ms);
          continue;
        }
        if (stopping.load() || leaving.load()) return;
        shown.finish();
        if (!final->Err.empty()) {
          say(base::format("%s: %s", live.link->agent(), base::zeigeZeile(final->Err)));
        }
        live.record->flush();
        std::fflush(stdout);
        std::_Exit(!final->Err.empty()                       ? kExitErrorResult
                   : final->Exit >= 0 && final->Exit <= 119 ? static_cast<int>(final->Exit)
                                                            : kExitRemoteCodeTooLarge);
      }
    });
  };
  auto startShell = [&]() -> base::Status {
    proto::Command shell;
    shell.Argv = windows ? std::vector<std::string>{"cmd.exe", "/q"} : std::vector<std::string>{"sh"};
    shell.StdinOpen = true;
    shell.TimeoutS = 24 * 3600;
    auto id = live.link->send(shell, [&shown](const proto::Result& r) { shown.write(r); });
    if (!id) return id.error();
    {
      std::lock_guard lock(mu);
      shellId = *id;
      seq = 0;
    }
    watchShell(*id);
    return {};
  };
  if (auto st = startShell(); !st) return failed(st.error());
  say(base::format("shell on %s (%s), line mode without a terminal: Ctrl-C stops, Ctrl-D ends",
                   live.link->agent(), windows ? "cmd.exe" : "sh"));
  hook->set([&] {
    if (stopping.exchange(true)) return false;  // the second Ctrl-C while the stop is under way
    std::string id;
    {
      std::lock_guard lock(mu);
      id = shellId;
    }
    proto::Command stop;
    stop.Cancel = id;
    std::thread([&live, stop] { (void)live.link->call(stop, kAnswerWait); }).detach();
    return true;
  });
  struct Unhook {
    InterruptHook& h;
    ~Unhook() { h.set(nullptr); }
  } unhook{*hook};

  std::string line;
  for (;;) {
    // A stopped shell is over: a new one takes the next lines.
    if (stopping.load()) {
      std::string id;
      {
        std::lock_guard lock(mu);
        id = shellId;
      }
      (void)live.link->wait(id, 5s);
      live.link->forget(id);
      shown.finish();
      say("the command was stopped, and with it the shell; a new shell is started");
      if (auto st = startShell(); !st) return failed(st.error());
      stopping = false;
    }
    if (!std::getline(std::cin, line)) break;
    if (stopping.load()) continue;
    proto::Command input;
    {
      std::lock_guard lock(mu);
      input.Input = shellId;
      input.Seq = ++seq;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    input.Stdin = line + lineEnd;
    base::Result<proto::Result> r = base::Error("");
    // The shell's command and the first inputs are handled by the agent side by side: an input
    // can come before the shell runs. It is sent again (a new command) until the shell runs or
    // has ended.
    for (int attempt = 0;; ++attempt) {
      r = live.link->call(input, kAnswerWait);
      if (!r || r->Err != "kein laufender auftrag" || attempt == 100) break;
      {
        std::lock_guard lock(mu);
        if (live.link->wait(shellId, 0ms)) break;
      }
      std::this_thread::sleep_for(50ms);
    }
    if (!r) return failed(r.error());
    if (!r->Err.empty() && !stopping.load()) {
      // The shell ended (exit typed, or it was stopped elsewhere): its final result tells how.
      say(base::format("%s: %s", live.link->agent(), base::zeigeZeile(r->Err)));
      break;
    }
  }
  leaving = true;
  hook->set(nullptr);
  std::string id;
  std::int64_t last = 0;
  {
    std::lock_guard lock(mu);
    id = shellId;
    last = ++seq;
  }
  proto::Command eof;
  eof.Input = id;
  eof.Seq = last;
  eof.Eof = true;
  (void)live.link->call(eof, kAnswerWait);
  std::optional<proto::Result> final = live.link->wait(id, 10s);
  shown.finish();
  if (!final) {
    say("the shell did not end within 10 s");
    return kExitNoAnswer;
  }
  if (!final->Err.empty()) return errorResult(live.link->agent(), *final);
  return final->Exit >= 0 && final->Exit <= 119 ? static_cast<int>(final->Exit) : kExitRemoteCodeTooLarge;
}

}  // namespace ctl
