#include "control/history.h"

#include <sqlite3.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

#include "base/format.h"
#include "base/random.h"
#include "control/code_book.h"
#include "control/history_db.h"
#include "platform/files.h"

namespace control {
namespace {

using namespace std::chrono_literals;

// Commits come at most this often while records keep coming, so a fast stream of output costs a
// few transactions a second; a record waits at most this long before it is committed.
constexpr auto kCommitInterval = 50ms;
// The most output that goes into one transaction; more waiting is the next one's, at once.
constexpr std::size_t kBatchBytes = kHistoryQueueBytes / 2;
// Output of this much is committed without waiting for the interval: a big transfer is written
// while it comes, not all at the end of the run, where the run's final flush would wait for it.
constexpr std::size_t kPromptBytes = 256 * 1024;
// How long a writer waits for another process's transaction before it gives up on a batch.
constexpr int kBusyTimeoutMs = 5000;

std::filesystem::path fsPath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

using db::Db;
using db::exec;
using db::rollback;
using db::Stmt;

base::Error dbError(sqlite3* conn, std::string_view what) {
  return db::error(conn, what);
}

// The schema steps, from src/control/sql: kSchemaSteps[v] brings a file from version v to v + 1.
#include "history_sql.inc"
static_assert(std::size(kSchemaSteps) == kHistorySchemaVersion,
              "kHistorySchemaVersion is the number of files in src/control/sql");

const std::vector<std::string_view>& migrations() {
  static const std::vector<std::string_view> steps(std::begin(kSchemaSteps), std::end(kSchemaSteps));
  return steps;
}

int userVersion(sqlite3* db) {
  Stmt s(db, "PRAGMA user_version");
  return s.ok() && s.step() == SQLITE_ROW ? static_cast<int>(s.integer(0)) : -1;
}

// Brings the schema to the current version in one transaction; another process doing the same
// at the same time waits for it and then finds nothing left to do.
base::Status migrate(sqlite3* db, const std::string& path) {
  if (auto s = exec(db, "BEGIN IMMEDIATE"); !s) return base::errorf("%s: %w", path, s.error());
  const auto fail = [&](const base::Error& e) {
    rollback(db);
    return base::errorf("%s: %w", path, e);
  };
  const int version = userVersion(db);
  if (version < 0) return fail(dbError(db, "schema version"));
  if (version > kHistorySchemaVersion) {
    return fail(base::errorf("written by a newer tova-ctl (schema %d, this one knows %d)", version,
                             kHistorySchemaVersion));
  }
  const auto& steps = migrations();
  for (int v = version; v < kHistorySchemaVersion; ++v) {
    if (auto s = exec(db, std::string(steps[static_cast<std::size_t>(v)]).c_str()); !s) {
      return fail(base::errorf("schema %d to %d: %w", v, v + 1, s.error()));
    }
  }
  if (version != kHistorySchemaVersion) {
    const std::string set = base::format("PRAGMA user_version = %d", kHistorySchemaVersion);
    if (auto s = exec(db, set.c_str()); !s) return fail(s.error());
  }
  if (auto s = exec(db, "COMMIT"); !s) return fail(s.error());
  return {};
}

// The file as a URI for SQLite: every byte that could be taken for URI syntax percent-encoded.
std::string fileUri(const std::string& path) {
  std::string uri = "file:";
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) != 0 || c == '/' || c == '.' || c == '-' || c == '_' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  return uri;
}

// immutable: a file on read-only media, read as it is, without the lock and shared-memory files
// that SQLite cannot make there.
base::Result<Db> openDb(const std::string& path, bool readOnly, bool immutable = false) {
  sqlite3* raw = nullptr;
  int flags = (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_FULLMUTEX;
  if (immutable) flags |= SQLITE_OPEN_URI;
  const std::string name = immutable ? fileUri(path) + "?immutable=1" : path;
  const int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) {
    return base::errorf("%s: %s", path, raw != nullptr ? sqlite3_errmsg(raw) : "cannot open");
  }
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  sqlite3_extended_result_codes(db.get(), 1);
  return db;
}

// The operations that the writer thread carries out, in the order of the calls.
struct SentOp {
  proto::Command cmd;
  std::string fingerprint;
  std::int64_t atMs;
  std::set<std::string> secretEnv;  // recorded by name only
  std::string run;
  AgentSeat seat;
};
struct ChunkOp {
  std::string agent, id;
  std::int64_t seq;
  std::string stream, data;
};
struct FinalOp {
  std::string agent;
  proto::Result r;
  std::int64_t atMs;
  std::int64_t binary = 0;  // bytes of binary chunks that came
};
struct NoAnswerOp {
  std::string agent, id;
  std::int64_t atMs;
};
using Op = std::variant<SentOp, ChunkOp, FinalOp, NoAnswerOp>;

std::string commandKey(std::string_view agent, std::string_view id) {
  std::string k(agent);
  k += '\0';
  k += id;
  return k;
}

}  // namespace

std::string liveAction(const proto::Command& cmd) {
  if (!cmd.Cancel.empty()) return "stop";
  if (!cmd.Input.empty()) return "input";
  return cmd.Op;
}

std::vector<std::string_view> historyMigrations() {
  return migrations();
}

std::int64_t unixMillisNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct History::Impl {
  Db writer;  // the writer thread's alone
  Db reader;  // queries and code accounts, under readerMu
  std::mutex readerMu;
  db::Statements reads;  // the reader's, under readerMu
  std::unique_ptr<StoredCodeBook> codeBook;  // over the reader
  int readVersion = kHistorySchemaVersion;  // the schema of a file read without migrating it

  std::mutex mu;
  std::condition_variable wake;     // the writer: work, a flush, or the end
  std::condition_variable written;  // flush: a batch is through
  std::condition_variable room;     // result: the queue took output off
  std::deque<Op> queue;
  std::size_t queuedBytes = 0;  // output in the queue
  std::uint64_t queued = 0;     // operations queued so far
  std::uint64_t processed = 0;  // operations the writer is through with
  bool flushWanted = false;
  bool checkpointWanted = false;  // a run ended: its records go into the database file
  bool stopping = false;
  std::optional<base::Error> pendingError;
  bool errorReported = false;
  struct Kept {
    std::size_t bytes = 0;  // output queued
    bool cut = false;       // some was left out
    std::int64_t binary = 0;  // bytes of binary chunks: counted, not kept
  };
  std::map<std::string, Kept> kept;  // per running command, for the cap
  std::thread thread;

  // The writer thread's own.
  std::map<std::string, std::int64_t> rowids;
  // The writer's statements, each prepared once (before the writer's connection closes, they go).
  std::map<const char*, std::unique_ptr<Stmt>> statements;

  Stmt& prepared(const char* sql) {
    std::unique_ptr<Stmt>& s = statements[sql];
    if (s == nullptr) {
      s = std::make_unique<Stmt>(writer.get(), sql);
    } else {
      s->reset();
    }
    return *s;
  }

  void push(Op op) {
    {
      std::lock_guard lock(mu);
      queue.push_back(std::move(op));
      ++queued;
    }
    wake.notify_one();
  }

  static std::size_t bytesOf(const Op& op) {
    const ChunkOp* c = std::get_if<ChunkOp>(&op);
    return c == nullptr ? 0 : c->data.size();
  }

  // Waits (lock held on mu) until the operations queued so far are committed or given up on.
  base::Status waitWrittenLocked(std::unique_lock<std::mutex>& lock) {
    const std::uint64_t target = queued;
    flushWanted = true;
    wake.notify_one();
    written.wait(lock, [&] { return processed >= target; });
    return takeErrorLocked();
  }

  base::Status takeError() {
    std::lock_guard lock(mu);
    return takeErrorLocked();
  }
  base::Status takeErrorLocked() {
    if (!pendingError) return {};
    base::Error e = std::move(*pendingError);
    pendingError.reset();
    errorReported = true;
    return e;
  }

  // The first commit into a log that a checkpoint has emptied (the end of every run makes one)
  // writes and syncs the log's header before its own pages. Done here as the writer starts,
  // while the caller connects to the broker, so that the commit before the first publish only
  // appends. Best effort: another process's transaction is not waited for.
  void startLog() {
    sqlite3* db = writer.get();
    sqlite3_busy_timeout(db, 0);
    if (exec(db, "BEGIN IMMEDIATE")) {
      const int v = userVersion(db);
      const std::string same = "PRAGMA user_version = " + std::to_string(v);
      if (v < 0 || !exec(db, same.c_str()) || !exec(db, "COMMIT")) rollback(db);
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
  }

  void run() {
    startLog();
    auto last = std::chrono::steady_clock::now() - kCommitInterval;
    std::unique_lock lock(mu);
    for (;;) {
      wake.wait(lock, [&] { return stopping || flushWanted || !queue.empty(); });
      if (queue.empty() && stopping) return;
      // Records that come close together share one transaction; much output goes at once.
      const auto due = [&] { return stopping || flushWanted || queuedBytes >= kPromptBytes; };
      if (!due()) wake.wait_until(lock, last + kCommitInterval, due);
      // One transaction takes up to kBatchBytes of output; the rest waits for the next.
      std::deque<Op> batch;
      std::size_t bytes = 0;
      while (!queue.empty() && (bytes < kBatchBytes || batch.empty())) {
        bytes += bytesOf(queue.front());
        batch.push_back(std::move(queue.front()));
        queue.pop_front();
      }
      queuedBytes -= bytes;
      if (queue.empty()) flushWanted = false;
      room.notify_all();
      lock.unlock();
      const std::size_t n = batch.size();
      base::Status s = n > 0 ? write(batch) : base::Status();
      batch.clear();
      last = std::chrono::steady_clock::now();
      lock.lock();
      processed += n;
      if (!s && !errorReported && !pendingError) pendingError = s.error();
      written.notify_all();
      if (checkpointWanted && queue.empty()) {
        checkpointWanted = false;
        lock.unlock();
        // Copied from the WAL file into the database file now, while the run ends, and not
        // when the file is closed, where the end of the process would wait for it (two syncs).
        // Passive: a reader or writer of another process is never waited for.
        sqlite3_wal_checkpoint_v2(writer.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                  nullptr);
        lock.lock();
      }
    }
  }

  base::Status write(const std::deque<Op>& batch) {
    sqlite3* db = writer.get();
    if (auto s = exec(db, "BEGIN IMMEDIATE"); !s) return base::wrap("history: %w", s.error());
    for (const Op& op : batch) {
      base::Status s = std::visit([&](const auto& o) { return apply(o); }, op);
      if (!s) {
        rollback(db);
        // Row ids of commands inserted in this transaction are gone with it.
        rowids.clear();
        return base::wrap("history: %w", s.error());
      }
    }
    if (auto s = exec(db, "COMMIT"); !s) {
      rollback(db);
      rowids.clear();
      return base::wrap("history: %w", s.error());
    }
    return {};
  }

  std::optional<std::int64_t> rowid(const std::string& agent, const std::string& id) {
    const std::string key = commandKey(agent, id);
    if (auto it = rowids.find(key); it != rowids.end()) return it->second;
    Stmt& s = prepared("SELECT rowid FROM commands WHERE id = ? AND agent = ?");
    s.bind(1, id).bind(2, agent);
    const bool found = s.ok() && s.step() == SQLITE_ROW;
    const std::int64_t row = found ? s.integer(0) : 0;
    s.reset();
    if (!found) return std::nullopt;
    rowids[key] = row;
    return row;
  }

  base::Status apply(const SentOp& o) {
    sqlite3* db = writer.get();
    Stmt& ins = prepared(
        "INSERT OR IGNORE INTO commands(id, agent, sent_ms, dir, timeout_s, "
        "key_fingerprint, bound, session, host, user, run, by_name) "
        "VALUES(?, ?, ?, ?, ?, ?, ?, NULLIF(?, ''), NULLIF(?, ''), NULLIF(?, ''), ?, NULLIF(?, ''))");
    ins.bind(1, o.cmd.ID).bind(2, o.cmd.Agent).bind(3, o.atMs).bind(4, o.cmd.Dir);
    ins.bind(5, o.cmd.TimeoutS).bind(6, o.fingerprint);
    ins.bind(7, std::int64_t{o.cmd.Session.empty() ? 0 : 1});
    ins.bind(8, o.cmd.Session).bind(9, o.seat.host).bind(10, o.seat.user).bind(11, o.run);
    ins.bind(12, o.cmd.By);
    if (auto s = ins.run("record command"); !s) return s;
    if (sqlite3_changes(db) == 0) return {};  // recorded already
    const std::int64_t row = sqlite3_last_insert_rowid(db);
    rowids[commandKey(o.cmd.Agent, o.cmd.ID)] = row;
    for (std::size_t i = 0; i < o.cmd.Argv.size(); ++i) {
      Stmt& a = prepared("INSERT INTO args(command, pos, value) VALUES(?, ?, ?)");
      a.bind(1, row).bind(2, static_cast<std::int64_t>(i)).bind(3, o.cmd.Argv[i]);
      if (auto s = a.run("record arguments"); !s) return s;
    }
    for (const auto& [name, value] : o.cmd.Env) {
      const bool secret = o.secretEnv.contains(name);
      Stmt& e = prepared("INSERT INTO env(command, name, value, secret) VALUES(?, ?, ?, ?)");
      e.bind(1, row).bind(2, name).bind(3, secret ? std::string_view() : std::string_view(value));
      e.bind(4, std::int64_t{secret ? 1 : 0});
      if (auto s = e.run("record environment"); !s) return s;
    }
    return recordAction(row, o.cmd);
  }

  // What a live action is, or what went to a program's standard input.
  base::Status recordAction(std::int64_t row, const proto::Command& cmd) {
    const std::string action = liveAction(cmd);
    if (action.empty() && cmd.Stdin.empty()) return {};
    Stmt& s = prepared(
        "UPDATE commands SET action = NULLIF(?, ''), target = NULLIF(?, ''), "
        "path = NULLIF(?, ''), piece_at = ?, bytes = ?, input = ?, eof = ? WHERE rowid = ?");
    const std::string& target = !cmd.Cancel.empty() ? cmd.Cancel : cmd.Input;
    s.bind(1, action).bind(2, target).bind(3, cmd.Path);
    if (cmd.Op.empty()) {
      s.null(4);
    } else {
      s.bind(4, cmd.Offset);
    }
    s.bind(5, static_cast<std::int64_t>(cmd.Stdin.size()));
    // A put piece's bytes are the file's: its size and the file's checksum are kept.
    if (cmd.Op.empty() && !cmd.Stdin.empty()) {
      s.blob(6, cmd.Stdin);
    } else {
      s.null(6);
    }
    s.bind(7, std::int64_t{cmd.Eof ? 1 : 0}).bind(8, row);
    return s.run("record action");
  }

  base::Status apply(const ChunkOp& o) {
    const std::optional<std::int64_t> row = rowid(o.agent, o.id);
    if (!row) return {};  // a command that was not recorded
    Stmt& s =
        prepared("INSERT OR IGNORE INTO output(command, seq, stream, data) VALUES(?, ?, ?, ?)");
    s.bind(1, *row).bind(2, o.seq).bind(3, o.stream).blob(4, o.data);
    return s.run("record output");
  }

  base::Status apply(const FinalOp& o) {
    Stmt& s = prepared(
        "UPDATE commands SET done = 1, no_answer = 0, ended_ms = ?, exit = ?, signal = ?, "
        "ms = ?, truncated = ?, error = ? WHERE id = ? AND agent = ?");
    s.bind(1, o.atMs).bind(2, o.r.Exit).bind(3, o.r.Signal).bind(4, o.r.Ms);
    s.bind(5, std::int64_t{o.r.Truncated ? 1 : 0}).bind(6, o.r.Err).bind(7, o.r.ID);
    s.bind(8, o.agent);
    if (auto st = s.run("record result"); !st) return st;
    if (o.r.Size == 0 && o.r.Sha256.empty() && o.binary == 0) return {};
    Stmt& f = prepared(
        "UPDATE commands SET size = ?, sha256 = NULLIF(?, ''), "
        "bytes = CASE WHEN action = 'get' THEN ? ELSE bytes END WHERE id = ? AND agent = ?");
    f.bind(1, o.r.Size).bind(2, o.r.Sha256).bind(3, o.binary).bind(4, o.r.ID).bind(5, o.agent);
    return f.run("record result");
  }

  base::Status apply(const NoAnswerOp& o) {
    Stmt& s = prepared(
        "UPDATE commands SET no_answer = 1, ended_ms = ? WHERE id = ? AND agent = ? "
        "AND done = 0");
    s.bind(1, o.atMs).bind(2, o.id).bind(3, o.agent);
    return s.run("record no answer");
  }
};

History::History(std::string path, std::unique_ptr<Impl> impl)
    : path_(std::move(path)), impl_(std::move(impl)) {}

base::Result<std::unique_ptr<History>> History::open(const std::string& path, Access access) {
  std::error_code ec;
  const std::filesystem::path p = fsPath(path);
  if (access == Access::kRecord) {
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
    // Made empty by us, so that it is private from its first byte; SQLite gives its -wal and
    // -shm files the mode of the database file.
    if (!std::filesystem::exists(p, ec)) {
      auto made = platform::writeNewFile(path, "", platform::FileAccess::kOwnerOnly);
      if (!made && !std::filesystem::exists(p, ec)) return made.error();
    }
  } else if (!std::filesystem::exists(p, ec)) {
    return base::errorf("%s: no history yet", path);
  }

  auto impl = std::make_unique<Impl>();
  auto reader = openDb(path, false);
  if (!reader) return reader.error();
  const bool readOnly = sqlite3_db_readonly(reader->get(), "main") == 1;
  if (readOnly && access == Access::kRecord) {
    return base::errorf("%s: the file is read-only", path);
  }
  if (!readOnly) {
    // WAL: readers and one writer at a time do not block each other, and a killed writer leaves
    // its last transaction rolled back at the next open. NORMAL: commits survive the end of the
    // process; only a crash of the whole system may lose the last ones.
    // Another process that opens the file at the same moment can make these busy at once,
    // without SQLite's busy wait (changing the journal mode, recovering the WAL index): they
    // are tried again for as long as that wait would be.
    sqlite3* db = reader->get();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    for (;;) {
      base::Status s = exec(db, "PRAGMA journal_mode = WAL");
      if (s) s = exec(db, "PRAGMA synchronous = NORMAL");
      if (!s) s = base::errorf("%s: %w", path, s.error());
      if (s) s = migrate(db, path);  // its errors name the file already
      if (s) break;
      // A failed step of the migration is rolled back, which leaves no busy code behind.
      const bool busy = (sqlite3_errcode(db) & 0xff) == SQLITE_BUSY ||
                        s.error().text().find(sqlite3_errstr(SQLITE_BUSY)) != std::string::npos;
      if (!busy || std::chrono::steady_clock::now() > until) return s.error();
      std::this_thread::sleep_for(10ms);
    }
  } else {
    int v = userVersion(reader->get());
    if (v < 0) {
      // A file in WAL mode on read-only media: SQLite cannot make its shared-memory file there.
      // Read as it is; what its last writer did not checkpoint (nothing, once it closed the
      // file) is not seen.
      auto still = openDb(path, true, true);
      if (!still) return still.error();
      reader = std::move(still);
      v = userVersion(reader->get());
    }
    if (v < 0) return base::wrap(path + ": %w", dbError(reader->get(), "schema version"));
    // Older files are read as they are: what they lack reads as unknown.
    if (v > kHistorySchemaVersion) {
      return base::errorf("%s: written by a newer tova-ctl (schema %d, this one knows %d)", path, v,
                          kHistorySchemaVersion);
    }
    impl->readVersion = v;
  }
  impl->reader = std::move(*reader);
  impl->reads.attach(impl->reader.get());
  impl->codeBook = std::make_unique<StoredCodeBook>(impl->reader.get(), impl->readerMu);

  if (access == Access::kRecord) {
    auto writer = openDb(path, false);
    if (!writer) return writer.error();
    if (auto s = exec(writer->get(), "PRAGMA synchronous = NORMAL"); !s) {
      return base::errorf("%s: %w", path, s.error());
    }
    impl->writer = std::move(*writer);
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] { raw->run(); });
  }
  return std::unique_ptr<History>(new History(path, std::move(impl)));
}

History::~History() {
  if (impl_->thread.joinable()) {
    {
      std::lock_guard lock(impl_->mu);
      impl_->stopping = true;
    }
    impl_->wake.notify_one();
    impl_->thread.join();
  }
}

base::Status History::sent(const proto::Command& cmd, std::string_view keyFingerprint) {
  if (!impl_->writer) return base::Error("history: opened for reading only");
  impl_->push(SentOp{cmd, std::string(keyFingerprint), unixMillisNow(), {}, base::randHex(8), {}});
  return impl_->takeError();
}

base::Status History::sentBatch(std::span<const proto::Command> batch, const Sending& how) {
  if (!impl_->writer) return base::Error("history: opened for reading only");
  const std::int64_t now = unixMillisNow();
  const std::string run = how.run.empty() ? base::randHex(8) : std::string(how.run);
  std::unique_lock lock(impl_->mu);
  for (const proto::Command& cmd : batch) {
    SentOp op{cmd, std::string(how.keyFingerprint), now, {}, run, {}};
    if (how.seats != nullptr) {
      if (auto it = how.seats->find(cmd.Agent); it != how.seats->end()) op.seat = it->second;
    }
    if (how.secretEnv != nullptr) {
      for (const auto& [name, value] : cmd.Env) {
        if (how.secretEnv->contains(name)) {
          op.secretEnv.insert(name);
          op.cmd.Env[name].clear();  // not kept in memory longer than needed
        }
      }
    }
    impl_->queue.push_back(std::move(op));
    ++impl_->queued;
  }
  return impl_->waitWrittenLocked(lock);
}

base::Status History::result(std::string_view agent, const proto::Result& r) {
  if (!impl_->writer) return base::Error("history: opened for reading only");
  if (r.Done) {
    FinalOp op{std::string(agent), r, unixMillisNow()};
    {
      // Output left out here makes the record say that it was cut, whatever the agent said.
      std::lock_guard lock(impl_->mu);
      if (auto it = impl_->kept.find(commandKey(agent, r.ID)); it != impl_->kept.end()) {
        op.r.Truncated = op.r.Truncated || it->second.cut;
        op.binary = it->second.binary;
        impl_->kept.erase(it);
      }
    }
    impl_->push(std::move(op));
    return impl_->takeError();
  }
  // Output beyond the cap is left out; the part of a chunk up to it is kept.
  std::string_view data = r.Data;
  std::unique_lock lock(impl_->mu);
  Impl::Kept& kept = impl_->kept[commandKey(agent, r.ID)];
  if (data.empty() && !r.Bytes.empty()) {
    kept.binary += static_cast<std::int64_t>(r.Bytes.size());
    return impl_->takeErrorLocked();
  }
  if (data.size() > kHistoryOutputCap - kept.bytes) kept.cut = true;
  if (kept.bytes >= kHistoryOutputCap) return impl_->takeErrorLocked();
  data = data.substr(0, kHistoryOutputCap - kept.bytes);
  kept.bytes += data.size();
  // Past the bound, the caller waits for the writer (one chunk always fits an empty queue).
  impl_->room.wait(lock, [&] {
    return impl_->queuedBytes == 0 || impl_->queuedBytes + data.size() <= kHistoryQueueBytes;
  });
  impl_->queue.push_back(ChunkOp{std::string(agent), r.ID, r.Seq, r.Stream, std::string(data)});
  ++impl_->queued;
  impl_->queuedBytes += data.size();
  lock.unlock();
  impl_->wake.notify_one();
  return impl_->takeError();
}

base::Status History::noAnswer(std::string_view agent, std::string_view id) {
  if (!impl_->writer) return base::Error("history: opened for reading only");
  {
    std::lock_guard lock(impl_->mu);
    impl_->kept.erase(commandKey(agent, id));
  }
  impl_->push(NoAnswerOp{std::string(agent), std::string(id), unixMillisNow()});
  return impl_->takeError();
}

base::Status History::flush() {
  if (!impl_->writer) return {};
  std::unique_lock lock(impl_->mu);
  impl_->checkpointWanted = true;
  return impl_->waitWrittenLocked(lock);
}

base::Status History::remember(const CodeAccount& code) {
  return impl_->codeBook->remember(code);
}

base::Result<std::vector<CodeAccount>> History::codes() {
  return impl_->codeBook->codes();
}

base::Status History::forget(std::string_view account) {
  return impl_->codeBook->forget(account);
}

base::Status History::used(std::string_view account, const CodeUse& use, bool second) {
  return impl_->codeBook->used(account, use, second);
}

std::vector<std::string> History::agents() {
  std::lock_guard lock(impl_->readerMu);
  auto s = impl_->reads.get("SELECT DISTINCT agent FROM commands ORDER BY agent");
  std::vector<std::string> out;
  if (!s->ok()) return out;
  while (s->step() == SQLITE_ROW) out.push_back(s->text(0));
  return out;
}

namespace {

// The columns of a command, in the order entryOf reads them; a file of an older schema (read
// without migrating it) gives what it lacks as unknown.
std::string entryColumns(int version, bool withBytes) {
  std::string sql =
      "SELECT rowid, id, agent, sent_ms, dir, timeout_s, key_fingerprint, done, no_answer, "
      "ended_ms, exit, signal, ms, truncated, error, ";
  sql += version >= 3 ? "bound, " : "NULL, ";
  sql += withBytes
             ? "(SELECT COALESCE(SUM(LENGTH(data)), 0) FROM output WHERE command = commands.rowid), "
             : "0, ";
  sql += version >= 5 ? "session, host, user, run " : "NULL, NULL, NULL, NULL ";
  sql += version >= 7 ? ", action, target, path, piece_at, bytes, input, eof, size, sha256 "
                      : ", NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL ";
  sql += version >= 8 ? ", by_name " : ", NULL ";
  return sql + "FROM commands ";
}

// Reads the commands of s one by one, each with its arguments (and environment, when wanted),
// the statements for those prepared once per connection.
class EntryReader {
 public:
  EntryReader(sqlite3* db, db::Statements& reads, int version, bool withEnv)
      : db_(db),
        args_(reads.get("SELECT value FROM args WHERE command = ? ORDER BY pos")),
        env_(reads.get(version >= 3 ? "SELECT name, value, secret FROM env WHERE command = ?"
                                    : "SELECT name, value, 0 FROM env WHERE command = ?")),
        withEnv_(withEnv) {}

  base::Status each(Stmt& s, const std::function<bool(const HistoryEntry&)>& take) {
    if (!s.ok() || !args_->ok() || !env_->ok()) return dbError(db_, "history");
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) {
      HistoryEntry e;
      const std::int64_t row = s.integer(0);
      e.id = s.text(1);
      e.agent = s.text(2);
      e.sentMs = s.integer(3);
      e.dir = s.text(4);
      e.timeoutS = s.integer(5);
      e.keyFingerprint = s.text(6);
      e.done = s.integer(7) != 0;
      e.noAnswer = s.integer(8) != 0;
      if (!s.isNull(9)) e.endedMs = s.integer(9);
      e.exit = s.integer(10);
      e.signal = s.text(11);
      e.ms = s.integer(12);
      e.truncated = s.integer(13) != 0;
      e.error = s.text(14);
      if (!s.isNull(15)) e.bound = s.integer(15) != 0;
      e.outputBytes = s.integer(16);
      e.session = s.text(17);
      e.host = s.text(18);
      e.user = s.text(19);
      e.run = s.text(20);
      e.action = s.text(21);
      e.target = s.text(22);
      e.path = s.text(23);
      e.pieceAt = s.integer(24);
      e.bytes = s.integer(25);
      e.input = s.text(26);
      e.eof = s.integer(27) != 0;
      if (!s.isNull(28)) e.size = s.integer(28);
      e.sha256 = s.text(29);
      e.by = s.text(30);
      args_->reset();
      args_->bind(1, row);
      while (args_->step() == SQLITE_ROW) e.argv.push_back(args_->text(0));
      if (withEnv_) {
        env_->reset();
        env_->bind(1, row);
        while (env_->step() == SQLITE_ROW) {
          e.env[env_->text(0)] = env_->text(1);
          if (env_->integer(2) != 0) e.secretEnv.insert(env_->text(0));
        }
      }
      if (!take(e)) return {};
    }
    if (rc != SQLITE_DONE) return dbError(db_, "history");
    return {};
  }

 private:
  sqlite3* db_;
  db::Statements::Use args_, env_;
  bool withEnv_;
};

base::Result<std::vector<HistoryEntry>> readEntries(sqlite3* db, db::Statements& reads,
                                                    int version, Stmt& s) {
  std::vector<HistoryEntry> out;
  EntryReader reader(db, reads, version, true);
  if (auto st = reader.each(s,
                            [&](const HistoryEntry& e) {
                              out.push_back(e);
                              return true;
                            });
      !st) {
    return st.error();
  }
  return out;
}

// ?1 agent, ?2 since, ?3 limit, ?4 until, ?5 session.
std::string listFilter(int version) {
  std::string sql =
      "WHERE (?1 = '' OR agent = ?1) AND sent_ms >= ?2 AND (?4 = 0 OR sent_ms < ?4) AND ";
  sql += version >= 5 ? "(?5 = '' OR session = ?5) " : "?5 = '' ";
  return sql;
}

void bindQuery(Stmt& s, const HistoryQuery& q, bool withLimit) {
  s.bind(1, q.agent).bind(2, q.sinceMs).bind(4, q.untilMs).bind(5, q.session);
  if (withLimit) s.bind(3, q.limit > 0 ? q.limit : std::int64_t{-1});
}

}  // namespace

base::Result<std::vector<HistoryEntry>> History::list(const HistoryQuery& q) {
  std::lock_guard lock(impl_->readerMu);
  sqlite3* db = impl_->reader.get();
  const int v = impl_->readVersion;
  auto s = impl_->reads.get(entryColumns(v, true) + listFilter(v) +
                            "ORDER BY sent_ms DESC, rowid DESC LIMIT ?3");
  bindQuery(*s, q, true);
  return readEntries(db, impl_->reads, v, *s);
}

base::Status History::forEach(const HistoryQuery& q,
                              const std::function<bool(const HistoryEntry&)>& each) {
  std::lock_guard lock(impl_->readerMu);
  sqlite3* db = impl_->reader.get();
  const int v = impl_->readVersion;
  const std::string columns = entryColumns(v, false);
  // All: straight along the index of sending times. The newest N: those N, turned around.
  const std::string sql =
      q.limit > 0 ? "SELECT * FROM (" + columns + listFilter(v) +
                        "ORDER BY sent_ms DESC, rowid DESC LIMIT ?3) ORDER BY sent_ms, rowid"
                  : columns + listFilter(v) + "ORDER BY sent_ms, rowid";
  auto s = impl_->reads.get(sql);
  bindQuery(*s, q, q.limit > 0);
  EntryReader reader(db, impl_->reads, v, false);
  return reader.each(*s, each);
}

base::Result<HistoryExtent> History::extent(const HistoryQuery& q) {
  std::lock_guard lock(impl_->readerMu);
  sqlite3* db = impl_->reader.get();
  auto s = impl_->reads.get(
      "SELECT COUNT(*), MAX(LENGTH(CAST(agent AS BLOB))), MAX(LENGTH(CAST(id AS BLOB))), "
      "MAX(ms) FROM (SELECT agent, id, ms FROM commands " +
      listFilter(impl_->readVersion) + "ORDER BY sent_ms DESC, rowid DESC LIMIT ?3)");
  bindQuery(*s, q, true);
  if (!s->ok() || s->step() != SQLITE_ROW) return dbError(db, "history");
  return HistoryExtent{s->integer(0), static_cast<std::size_t>(s->integer(1)),
                       static_cast<std::size_t>(s->integer(2)), s->integer(3)};
}

base::Result<std::vector<HistoryEntry>> History::find(std::string_view id) {
  std::lock_guard lock(impl_->readerMu);
  sqlite3* db = impl_->reader.get();
  auto s =
      impl_->reads.get(entryColumns(impl_->readVersion, true) + "WHERE id = ? ORDER BY agent");
  s->bind(1, id);
  return readEntries(db, impl_->reads, impl_->readVersion, *s);
}

base::Result<std::vector<HistoryEntry>> History::findByTag(std::string_view tag) {
  auto exact = find(tag);
  if (!exact || !exact->empty() || tag.empty()) return exact;
  std::lock_guard lock(impl_->readerMu);
  sqlite3* db = impl_->reader.get();
  // A prefix compared as bytes, so that no character of the tag is a pattern.
  auto s = impl_->reads.get(entryColumns(impl_->readVersion, true) +
                            "WHERE substr(id, 1, length(?1)) = ?1 "
                            "ORDER BY sent_ms DESC, rowid DESC");
  s->bind(1, tag);
  return readEntries(db, impl_->reads, impl_->readVersion, *s);
}

base::Result<std::vector<StoredChunk>> History::output(std::string_view agent,
                                                       std::string_view id) {
  std::lock_guard lock(impl_->readerMu);
  sqlite3* db = impl_->reader.get();
  auto s = impl_->reads.get(
      "SELECT seq, stream, data FROM output WHERE command = "
      "(SELECT rowid FROM commands WHERE id = ? AND agent = ?) ORDER BY seq");
  s->bind(1, id).bind(2, agent);
  if (!s->ok()) return dbError(db, "history: output");
  std::vector<StoredChunk> out;
  int rc;
  while ((rc = s->step()) == SQLITE_ROW) out.push_back({s->integer(0), s->text(1), s->text(2)});
  if (rc != SQLITE_DONE) return dbError(db, "history: output");
  return out;
}

base::Result<PruneExtent> History::pruneExtent(std::int64_t beforeMs) {
  std::lock_guard lock(impl_->readerMu);
  sqlite3* db = impl_->reader.get();
  auto s = impl_->reads.get(
      "SELECT COUNT(*), COALESCE(MIN(sent_ms), 0), COALESCE(MAX(sent_ms), 0) FROM commands "
      "WHERE sent_ms < ?");
  s->bind(1, beforeMs);
  if (!s->ok() || s->step() != SQLITE_ROW) return dbError(db, "history");
  return PruneExtent{s->integer(0), s->integer(1), s->integer(2)};
}

base::Result<std::int64_t> History::prune(std::int64_t beforeMs) {
  std::lock_guard lock(impl_->readerMu);
  sqlite3* db = impl_->reader.get();
  if (auto s = exec(db, "BEGIN IMMEDIATE"); !s) return base::wrap("history: %w", s.error());
  std::int64_t removed = 0;
  for (const char* sql :
       {"DELETE FROM output WHERE command IN (SELECT rowid FROM commands WHERE sent_ms < ?)",
        "DELETE FROM args WHERE command IN (SELECT rowid FROM commands WHERE sent_ms < ?)",
        "DELETE FROM env WHERE command IN (SELECT rowid FROM commands WHERE sent_ms < ?)",
        "DELETE FROM commands WHERE sent_ms < ?"}) {
    auto s = impl_->reads.get(sql);
    s->bind(1, beforeMs);
    if (auto r = s->run("history: prune"); !r) {
      rollback(db);
      return r.error();
    }
    removed = sqlite3_changes(db);
  }
  if (auto s = exec(db, "COMMIT"); !s) {
    rollback(db);
    return base::wrap("history: %w", s.error());
  }
  return removed;
}

}  // namespace control
