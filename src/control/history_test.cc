// The history store on real SQLite files in a temporary directory.
#include "control/history.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <span>
#include <thread>

#include "base/random.h"
#include "platform/files.h"
#include "platform/process.h"

namespace control {
namespace {

using namespace std::chrono_literals;

std::string u8(const std::filesystem::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// A second look at the file, past History: what another program reading it would see.
class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDb() { sqlite3_close_v2(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  // The first column of the first row as text ("" when there is none).
  std::string one(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW && sqlite3_column_text(s, 0) != nullptr) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    }
    sqlite3_finalize(s);
    return out;
  }
  void exec(const std::string& sql) {
    char* msg = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK)
        << (msg != nullptr ? msg : "") << " in " << sql;
  }

 private:
  sqlite3* db_ = nullptr;
};

proto::Command command(std::string id, std::string agent, std::vector<std::string> argv) {
  proto::Command c;
  c.ID = std::move(id);
  c.Agent = std::move(agent);
  c.Argv = std::move(argv);
  return c;
}

proto::Result chunk(const std::string& id, std::int64_t seq, std::string stream, std::string data) {
  proto::Result r;
  r.ID = id;
  r.Seq = seq;
  r.Stream = std::move(stream);
  r.Data = std::move(data);
  return r;
}

proto::Result finalResult(const std::string& id, std::int64_t exit) {
  proto::Result r;
  r.ID = id;
  r.Done = true;
  r.Exit = exit;
  return r;
}

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tova-history-" + base::randHex(8));
    ASSERT_TRUE(std::filesystem::create_directory(dir_));
    file_ = u8(dir_ / "state" / "tova" / "history.sqlite");
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::unique_ptr<History> open(History::Access access = History::Access::kRecord) {
    auto h = History::open(file_, access);
    EXPECT_TRUE(h.ok()) << h.error().text();
    return h.ok() ? std::move(*h) : nullptr;
  }

  std::filesystem::path dir_;
  std::string file_;
};

TEST_F(HistoryTest, KeepsCommandsOutcomesAndOutput) {
  {
    auto h = open();
    ASSERT_TRUE(h);
    proto::Command c = command("c1", "buero-1", {"sh", "-c", "echo 'a b'"});
    c.Dir = "/tmp";
    c.Env = {{"LANG", "C"}, {"EMPTY", ""}};
    c.TimeoutS = 30;
    ASSERT_TRUE(h->sent(c, "ab12").ok());
    ASSERT_TRUE(h->result("buero-1", chunk("c1", 0, "stdout", "out\n")).ok());
    ASSERT_TRUE(h->result("buero-1", chunk("c1", 1, "stderr", std::string("e\0\xff", 3))).ok());
    proto::Result fin = finalResult("c1", 3);
    fin.Ms = 42;
    fin.Truncated = true;
    ASSERT_TRUE(h->result("buero-1", fin).ok());

    // One that ran out of time, one the agent refused, one that was never answered.
    ASSERT_TRUE(h->sent(command("c2", "buero-2", {"sleep", "99"}), "ab12").ok());
    proto::Result timedOut = finalResult("c2", -1);
    timedOut.Signal = "timeout";
    ASSERT_TRUE(h->result("buero-2", timedOut).ok());
    ASSERT_TRUE(h->sent(command("c3", "buero-1", {"x"}), "ab12").ok());
    proto::Result refused = finalResult("c3", -1);
    refused.Err = "nicht erlaubt";
    ASSERT_TRUE(h->result("buero-1", refused).ok());
    ASSERT_TRUE(h->sent(command("c4", "buero-3", {"true"}), "ab12").ok());
    ASSERT_TRUE(h->noAnswer("buero-3", "c4").ok());
    // A result for a command that was never recorded, and one from another agent than the one
    // the command went to, leave nothing.
    ASSERT_TRUE(h->result("buero-1", chunk("zz", 0, "stdout", "stray")).ok());
    ASSERT_TRUE(h->result("buero-2", finalResult("c1", 0)).ok());
    ASSERT_TRUE(h->flush().ok());
  }

  auto h = open(History::Access::kRead);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->agents(), (std::vector<std::string>{"buero-1", "buero-2", "buero-3"}));

  auto found = h->find("c1");
  ASSERT_TRUE(found.ok()) << found.error().text();
  ASSERT_EQ(found->size(), 1u);
  const HistoryEntry& e = (*found)[0];
  EXPECT_EQ(e.agent, "buero-1");
  EXPECT_EQ(e.argv, (std::vector<std::string>{"sh", "-c", "echo 'a b'"}));
  EXPECT_EQ(e.dir, "/tmp");
  EXPECT_EQ(e.env, (std::map<std::string, std::string>{{"EMPTY", ""}, {"LANG", "C"}}));
  EXPECT_EQ(e.timeoutS, 30);
  EXPECT_EQ(e.keyFingerprint, "ab12");
  EXPECT_TRUE(e.done);
  EXPECT_FALSE(e.noAnswer);
  EXPECT_EQ(e.exit, 3);
  EXPECT_EQ(e.ms, 42);
  EXPECT_TRUE(e.truncated);
  EXPECT_EQ(e.outputBytes, 7);
  ASSERT_TRUE(e.endedMs.has_value());
  EXPECT_GE(*e.endedMs, e.sentMs);
  EXPECT_LE(e.sentMs, unixMillisNow());
  EXPECT_GT(e.sentMs, unixMillisNow() - 60000);

  auto out = h->output("buero-1", "c1");
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)[0].stream, "stdout");
  EXPECT_EQ((*out)[0].data, "out\n");
  EXPECT_EQ((*out)[1].stream, "stderr");
  EXPECT_EQ((*out)[1].data, std::string("e\0\xff", 3));

  auto all = h->list({});
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 4u);
  const HistoryEntry* byId[5] = {};
  for (const HistoryEntry& x : *all) byId[x.id[1] - '0'] = &x;
  ASSERT_TRUE(byId[2] && byId[3] && byId[4]);
  EXPECT_EQ(byId[2]->signal, "timeout");
  EXPECT_EQ(byId[3]->error, "nicht erlaubt");
  EXPECT_TRUE(byId[4]->noAnswer);
  EXPECT_FALSE(byId[4]->done);
  EXPECT_TRUE(byId[4]->endedMs.has_value());

  auto one = h->list({.agent = "buero-1", .sinceMs = 0, .limit = 1});
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].id, "c3");  // the newest of buero-1
  auto future = h->list({.agent = "", .sinceMs = unixMillisNow() + 60000, .limit = 0});
  ASSERT_TRUE(future.ok());
  EXPECT_TRUE(future->empty());
}

// The file and its directories are made as needed, and the file is its owner's alone.
// Stops, inputs, file pieces and a program's standard input are kept as what they are; the
// bytes of a fetched piece are counted, not kept, and a put piece's bytes are not kept either.
TEST_F(HistoryTest, KeepsLiveActionsAsWhatTheyAre) {
  struct Case {
    const char* name;
    proto::Command cmd;
    std::vector<proto::Result> results;
    std::string action, target, path, input, sha256;
    std::int64_t pieceAt, bytes;
    bool eof;
    std::optional<std::int64_t> size;
  };
  proto::Command stop = command("s1", "pc", {});
  stop.Cancel = "c0ffee00";
  proto::Command typed = command("i1", "pc", {});
  typed.Input = "c0ffee00";
  typed.Seq = 3;
  typed.Stdin = std::string("ja\x1b[2J\0\n", 8);
  typed.Eof = true;
  proto::Command get = command("g1", "pc", {});
  get.Op = "get";
  get.Path = "/var/log/syslog";
  get.Offset = 1048576;
  proto::Result piece = chunk("g1", 0, "stdout", "");
  piece.Bytes = std::string(300, '\0');
  proto::Result gotten = finalResult("g1", 0);
  gotten.Size = 1048876;
  gotten.Sha256 = std::string(64, 'a');
  proto::Command put = command("p1", "pc", {});
  put.Op = "put";
  put.Path = "/tmp/fix.bin";
  put.Offset = 786432;
  put.Stdin = std::string(1000, 'x');
  put.Last = true;
  proto::Result written = finalResult("p1", 0);
  written.Size = 787432;
  written.Sha256 = std::string(64, 'b');
  proto::Command fed = command("r1", "pc", {"sha256sum"});
  fed.Stdin = std::string("\xff\x00\x01", 3);
  const std::vector<Case> cases = {
      {"stop", stop, {finalResult("s1", 0)}, "stop", "c0ffee00", "", "", "", 0, 0, false, {}},
      {"input", typed, {finalResult("i1", 0)}, "input", "c0ffee00", "", typed.Stdin, "", 0, 8,
       true, {}},
      {"get", get, {piece, gotten}, "get", "", "/var/log/syslog", "", gotten.Sha256, 1048576,
       300, false, 1048876},
      {"put", put, {written}, "put", "", "/tmp/fix.bin", "", written.Sha256, 786432, 1000, false,
       787432},
      {"run with stdin", fed, {finalResult("r1", 0)}, "", "", "", fed.Stdin, "", 0, 3, false, {}},
  };
  {
    auto h = open();
    ASSERT_TRUE(h);
    for (const Case& c : cases) {
      ASSERT_TRUE(h->sentBatch(std::span(&c.cmd, 1), {.keyFingerprint = "ab12"}).ok());
      for (const proto::Result& r : c.results) ASSERT_TRUE(h->result("pc", r).ok());
    }
  }
  auto h = open(History::Access::kRead);
  ASSERT_TRUE(h);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = h->find(c.cmd.ID);
    ASSERT_TRUE(found.ok()) << found.error().text();
    ASSERT_EQ(found->size(), 1u);
    const HistoryEntry& e = (*found)[0];
    EXPECT_EQ(e.action, c.action);
    EXPECT_EQ(e.target, c.target);
    EXPECT_EQ(e.path, c.path);
    EXPECT_EQ(e.pieceAt, c.pieceAt);
    EXPECT_EQ(e.bytes, c.bytes);
    EXPECT_EQ(e.input, c.input);
    EXPECT_EQ(e.eof, c.eof);
    EXPECT_EQ(e.size, c.size);
    EXPECT_EQ(e.sha256, c.sha256);
    EXPECT_EQ(e.keyFingerprint, "ab12");
    EXPECT_TRUE(e.done);
    EXPECT_EQ(e.outputBytes, 0);  // no output row for a fetched piece's bytes
  }
}

TEST_F(HistoryTest, FileIsMadePrivateWithItsDirectories) {
  {
    auto h = open();
    ASSERT_TRUE(h);
    ASSERT_TRUE(h->sent(command("c1", "a", {"true"}), "").ok());
    ASSERT_TRUE(h->flush().ok());
  }
  // readPrivateFile refuses what another account could read (POSIX mode, Windows ACL); on
  // Windows it can only look once the store has closed the file.
  auto content = platform::readPrivateFile(file_);
  EXPECT_TRUE(content.ok()) << content.error().text();
  RawDb raw(file_);
  EXPECT_EQ(raw.one("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(raw.one("PRAGMA user_version"), std::to_string(kHistorySchemaVersion));
}

// Records reach the file within a moment, without flush and without the store being closed: a
// process that is killed loses only what came in its last moment.
TEST_F(HistoryTest, CommitsWithoutBeingAskedTo) {
  auto h = open();
  ASSERT_TRUE(h);
  ASSERT_TRUE(h->sent(command("c1", "a", {"cat"}), "").ok());
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(h->result("a", chunk("c1", i, "stdout", std::string(1000, 'x'))).ok());
  }
  RawDb raw(file_);
  const auto until = std::chrono::steady_clock::now() + 5s;
  std::string n;
  while ((n = raw.one("SELECT COUNT(*) FROM output")) != "20" &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(n, "20");
}

TEST_F(HistoryTest, OutputIsKeptUpToTheAgentsCap) {
  auto h = open();
  ASSERT_TRUE(h);
  ASSERT_TRUE(h->sent(command("big", "a", {"yes"}), "").ok());
  constexpr std::size_t kChunk = 16 * 1024 + 100;  // not a divisor of the cap
  for (int i = 0; i < 70; ++i) {
    ASSERT_TRUE(h->result("a", chunk("big", i, "stdout", std::string(kChunk, 'y'))).ok());
  }
  // Exactly at the cap is whole; beyond it, the record says cut although the agent did not.
  ASSERT_TRUE(h->sent(command("full", "a", {"yes"}), "").ok());
  ASSERT_TRUE(h->result("a", chunk("full", 0, "stdout", std::string(kHistoryOutputCap, 'f'))).ok());
  for (const char* id : {"big", "full"}) ASSERT_TRUE(h->result("a", finalResult(id, 0)).ok());
  ASSERT_TRUE(h->flush().ok());
  auto found = h->find("big");
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].outputBytes, static_cast<std::int64_t>(kHistoryOutputCap));
  EXPECT_TRUE((*found)[0].truncated);
  EXPECT_FALSE(h->find("full").value()[0].truncated);
}

TEST_F(HistoryTest, PruneRemovesOldCommandsWithTheirParts) {
  auto h = open();
  ASSERT_TRUE(h);
  for (const char* id : {"old", "new"}) {
    proto::Command c = command(id, "a", {"echo", id});
    c.Env = {{"K", "V"}};
    ASSERT_TRUE(h->sent(c, "").ok());
    ASSERT_TRUE(h->result("a", chunk(id, 0, "stdout", id)).ok());
  }
  ASSERT_TRUE(h->flush().ok());
  RawDb raw(file_);
  const std::int64_t hundredDays = std::int64_t{100} * 86400 * 1000;
  raw.exec("UPDATE commands SET sent_ms = sent_ms - " + std::to_string(hundredDays) +
           " WHERE id = 'old'");

  auto removed = h->prune(unixMillisNow() - std::int64_t{90} * 86400 * 1000);
  ASSERT_TRUE(removed.ok()) << removed.error().text();
  EXPECT_EQ(*removed, 1);
  EXPECT_EQ(raw.one("SELECT group_concat(id) FROM commands"), "new");
  for (const char* table : {"args", "env", "output"}) {
    EXPECT_EQ(raw.one(std::string("SELECT COUNT(*) FROM ") + table +
                      " WHERE command NOT IN "
                      "(SELECT rowid FROM commands)"),
              "0")
        << table;
  }
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM output"), "1");
}

// With their note as typed and the runs that used them; a use of an account not in the book
// makes no row.
TEST_F(HistoryTest, RemembersCodeAccounts) {
  auto h = open();
  ASSERT_TRUE(h);
  ASSERT_TRUE(h->remember({"s-bbbb", 100, 300}).ok());
  CodeAccount a{"s-aaaa", 100, 200};
  a.note = "Frau M\u00fcller \x1b[2J 'Buchhaltung'";
  ASSERT_TRUE(h->remember(a).ok());
  ASSERT_TRUE(h->forget("s-bbbb").ok());
  const CodeUse first{"sess-1", "PC-1", "maria", 150};
  const CodeUse second{"sess-2", "PC-2", "otto", 160};
  ASSERT_TRUE(h->used("s-aaaa", first, false).ok());
  ASSERT_TRUE(h->used("s-aaaa", second, true).ok());
  ASSERT_TRUE(h->used("s-zzzz", first, false).ok());
  auto codes = h->codes();
  ASSERT_TRUE(codes.ok());
  ASSERT_EQ(codes->size(), 1u);
  EXPECT_EQ((*codes)[0].account, "s-aaaa");
  EXPECT_EQ((*codes)[0].expires, 200);
  EXPECT_EQ((*codes)[0].note, a.note);
  EXPECT_EQ((*codes)[0].first, first);
  EXPECT_EQ((*codes)[0].second, second);
}

// A file of schema 1 (before code accounts) is brought up to date and keeps what it held; a
// file of a schema newer than this program's is left alone.
TEST_F(HistoryTest, MigratesOlderFilesAndRefusesNewerOnes) {
  std::filesystem::create_directories(std::filesystem::path(file_).parent_path());
  {
    RawDb raw(file_);
    raw.exec(std::string(historyMigrations()[0]));
    raw.exec("PRAGMA user_version = 1");
    raw.exec(
        "INSERT INTO commands(id, agent, sent_ms, dir, timeout_s, key_fingerprint, done, "
        "exit, ms) VALUES('v1', 'alt', 1000, '', 0, 'fp', 1, 0, 5)");
    raw.exec("INSERT INTO args(command, pos, value) VALUES(1, 0, 'uptime')");
  }
  {
    auto h = open();
    ASSERT_TRUE(h);
    auto found = h->find("v1");
    ASSERT_TRUE(found.ok()) << found.error().text();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].argv, std::vector<std::string>{"uptime"});
    EXPECT_FALSE((*found)[0].bound.has_value());  // not kept then
    EXPECT_TRUE(h->remember({"s-cccc", 1, 2}).ok());
    ASSERT_TRUE(h->sent(command("v2", "alt", {"true"}), "").ok());
    ASSERT_TRUE(h->flush().ok());
  }
  RawDb raw(file_);
  EXPECT_EQ(raw.one("PRAGMA user_version"), std::to_string(kHistorySchemaVersion));
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM commands"), "2");

  raw.exec("PRAGMA user_version = " + std::to_string(kHistorySchemaVersion + 1));
  auto newer = History::open(file_);
  ASSERT_FALSE(newer.ok());
  EXPECT_NE(newer.error().text().find("newer"), std::string::npos) << newer.error().text();
  EXPECT_EQ(raw.one("PRAGMA user_version"), std::to_string(kHistorySchemaVersion + 1));
}

// The schema of each older version as the program of that version made it, written out here
// rather than taken from the steps, so that a step changed later still has to open these files.
const char* const kOldSchemas[] = {
    // 1
    "CREATE TABLE commands(id TEXT NOT NULL, agent TEXT NOT NULL, sent_ms INTEGER NOT NULL, "
    "dir TEXT NOT NULL, timeout_s INTEGER NOT NULL, key_fingerprint TEXT NOT NULL, done INTEGER "
    "NOT NULL DEFAULT 0, no_answer INTEGER NOT NULL DEFAULT 0, ended_ms INTEGER, exit INTEGER, "
    "signal TEXT, ms INTEGER, truncated INTEGER, error TEXT, UNIQUE(id, agent));"
    "CREATE INDEX commands_sent ON commands(sent_ms);"
    "CREATE TABLE args(command INTEGER NOT NULL, pos INTEGER NOT NULL, value TEXT NOT NULL, "
    "PRIMARY KEY(command, pos));"
    "CREATE TABLE env(command INTEGER NOT NULL, name TEXT NOT NULL, value TEXT NOT NULL, "
    "PRIMARY KEY(command, name));"
    "CREATE TABLE output(command INTEGER NOT NULL, seq INTEGER NOT NULL, stream TEXT NOT NULL, "
    "data BLOB NOT NULL, PRIMARY KEY(command, seq));",
    // 2
    "CREATE TABLE codes(account TEXT PRIMARY KEY, created INTEGER NOT NULL, expires INTEGER NOT "
    "NULL);"
    "CREATE INDEX commands_agent ON commands(agent, sent_ms);",
    // 3
    "ALTER TABLE commands ADD COLUMN bound INTEGER;"
    "ALTER TABLE env ADD COLUMN secret INTEGER NOT NULL DEFAULT 0;",
    // 4
    "CREATE TABLE snippets(name TEXT PRIMARY KEY, description TEXT NOT NULL, changed_ms INTEGER "
    "NOT NULL);"
    "CREATE TABLE snippet_variants(snippet TEXT NOT NULL, os TEXT NOT NULL, mode TEXT NOT NULL, "
    "line TEXT NOT NULL, PRIMARY KEY(snippet, os));"
    "CREATE TABLE snippet_words(snippet TEXT NOT NULL, os TEXT NOT NULL, pos INTEGER NOT NULL, "
    "value TEXT NOT NULL, PRIMARY KEY(snippet, os, pos));",
    // 5
    "ALTER TABLE commands ADD COLUMN session TEXT;"
    "ALTER TABLE commands ADD COLUMN host TEXT;"
    "ALTER TABLE commands ADD COLUMN user TEXT;"
    "ALTER TABLE commands ADD COLUMN run TEXT;"
    "CREATE INDEX commands_session ON commands(session, sent_ms);"
    "CREATE INDEX commands_run ON commands(run);",
    // 6
    "ALTER TABLE codes ADD COLUMN note TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE codes ADD COLUMN first_session TEXT;"
    "ALTER TABLE codes ADD COLUMN first_host TEXT;"
    "ALTER TABLE codes ADD COLUMN first_user TEXT;"
    "ALTER TABLE codes ADD COLUMN first_since INTEGER;"
    "ALTER TABLE codes ADD COLUMN second_session TEXT;"
    "ALTER TABLE codes ADD COLUMN second_host TEXT;"
    "ALTER TABLE codes ADD COLUMN second_user TEXT;"
    "ALTER TABLE codes ADD COLUMN second_since INTEGER;",
};

// A file of every older version, with a command, its arguments, environment and output and (from
// version 2) a code account, is brought up to date when it is opened and keeps all of it; a new
// command with its agent's session goes in after.
TEST_F(HistoryTest, FilesOfEveryOlderVersionOpenAndMigrate) {
  static_assert(std::size(kOldSchemas) == kHistorySchemaVersion - 1);
  std::filesystem::create_directories(std::filesystem::path(file_).parent_path());
  for (int version = 1; version < kHistorySchemaVersion; ++version) {
    SCOPED_TRACE("version " + std::to_string(version));
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file_ + suffix);
    {
      RawDb raw(file_);
      for (int v = 0; v < version; ++v) raw.exec(kOldSchemas[v]);
      raw.exec("PRAGMA user_version = " + std::to_string(version));
      raw.exec(
          "INSERT INTO commands(id, agent, sent_ms, dir, timeout_s, key_fingerprint, done, exit, "
          "ms) VALUES('old1', 'alt', 1000, '/srv', 9, 'fp', 1, 4, 5)");
      raw.exec("INSERT INTO args(command, pos, value) VALUES(1, 0, 'uptime'), (1, 1, '-p')");
      raw.exec("INSERT INTO env(command, name, value) VALUES(1, 'LANG', 'C')");
      raw.exec("INSERT INTO output(command, seq, stream, data) VALUES(1, 0, 'stdout', 'up')");
      if (version >= 2) {
        raw.exec("INSERT INTO codes(account, created, expires) VALUES('s-old1', 10, 20)");
      }
    }
    const auto check = [&](History& h) {
      auto found = h.findByTag("old1");
      ASSERT_TRUE(found.ok()) << found.error().text();
      ASSERT_EQ(found->size(), 1u);
      const HistoryEntry& e = (*found)[0];
      EXPECT_EQ(e.argv, (std::vector<std::string>{"uptime", "-p"}));
      EXPECT_EQ(e.env, (std::map<std::string, std::string>{{"LANG", "C"}}));
      EXPECT_EQ(e.exit, 4);
      EXPECT_EQ(e.dir, "/srv");
      EXPECT_EQ(e.outputBytes, 2);
      EXPECT_FALSE(e.bound.has_value());
      EXPECT_TRUE(e.session.empty() && e.host.empty() && e.run.empty());
      EXPECT_TRUE(e.action.empty() && e.input.empty() && !e.size.has_value());
      auto listed = h.list({.agent = "alt", .sinceMs = 0, .limit = 0});
      ASSERT_TRUE(listed.ok()) << listed.error().text();
      EXPECT_EQ(listed->size(), 1u);
    };
    {
      auto reader = open(History::Access::kRead);
      ASSERT_TRUE(reader);
      check(*reader);
    }
    {
      auto h = open();
      ASSERT_TRUE(h);
      check(*h);
      auto codes = h->codes();
      ASSERT_TRUE(codes.ok()) << codes.error().text();
      EXPECT_EQ(codes->size(), version >= 2 ? 1u : 0u);
      if (version >= 2) {
        EXPECT_EQ((*codes)[0].note, "");
        EXPECT_EQ((*codes)[0].first, CodeUse{});
      }
      proto::Command c = command("new1", "alt", {"true"});
      c.Session = "sess-1";
      const std::map<std::string, AgentSeat> seats = {{"alt", {"PC-ALT", "maria"}}};
      ASSERT_TRUE(h->sentBatch(std::vector<proto::Command>{c}, {.seats = &seats}).ok());
      auto mine = h->list({.session = "sess-1"});
      ASSERT_TRUE(mine.ok()) << mine.error().text();
      ASSERT_EQ(mine->size(), 1u);
      EXPECT_EQ((*mine)[0].host, "PC-ALT");
      EXPECT_EQ((*mine)[0].user, "maria");
    }
    RawDb raw(file_);
    EXPECT_EQ(raw.one("PRAGMA user_version"), std::to_string(kHistorySchemaVersion));
    EXPECT_EQ(raw.one("PRAGMA integrity_check"), "ok");
  }
}

// The steps run in one transaction: one that fails leaves the file as it was, not half done.
TEST_F(HistoryTest, AFailingStepLeavesTheFileAsItWas) {
  std::filesystem::create_directories(std::filesystem::path(file_).parent_path());
  {
    RawDb raw(file_);
    raw.exec(kOldSchemas[0]);
    raw.exec("ALTER TABLE commands ADD COLUMN bound INTEGER");  // step 3 will find it there
    raw.exec("PRAGMA user_version = 1");
  }
  auto h = History::open(file_);
  ASSERT_FALSE(h.ok());
  EXPECT_NE(h.error().text().find("schema 2 to 3"), std::string::npos) << h.error().text();
  RawDb raw(file_);
  EXPECT_EQ(raw.one("PRAGMA user_version"), "1");
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM sqlite_schema WHERE name IN ('codes', 'commands_agent')"),
            "0");
}

// A batch about to be published is in the file when sentBatch returns, without a flush: what a
// process killed right after publishing leaves. Secret values are kept by name only; whether a
// command was bound is kept with it.
TEST_F(HistoryTest, SentBatchIsCommittedBeforeItReturns) {
  auto h = open();
  ASSERT_TRUE(h);
  proto::Command bound = command("b1", "pc-1", {"printenv", "TOKEN"});
  bound.Session = "run-7";
  bound.Env = {{"TOKEN", "geheim-123"}, {"LANG", "C"}};
  const std::vector<proto::Command> batch = {bound, command("b2", "pc-2", {"true"})};
  const std::set<std::string> secret = {"TOKEN"};
  const base::Status st = h->sentBatch(batch, {.keyFingerprint = "fp", .secretEnv = &secret});
  ASSERT_TRUE(st.ok()) << st.error().text();

  RawDb raw(file_);
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM commands"), "2");
  EXPECT_EQ(raw.one("SELECT group_concat(id || '=' || bound) FROM commands ORDER BY id"),
            "b1=1,b2=0");
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM env WHERE value LIKE '%geheim%'"), "0");
  auto found = h->find("b1");
  ASSERT_TRUE(found.ok() && found->size() == 1u);
  const HistoryEntry& e = (*found)[0];
  EXPECT_EQ(e.env, (std::map<std::string, std::string>{{"TOKEN", ""}, {"LANG", "C"}}));
  EXPECT_EQ(e.secretEnv, secret);
  EXPECT_EQ(e.bound, true);
  EXPECT_EQ(h->find("b2").value()[0].bound, false);
}

// Output that comes faster than the file takes it waits in result(), up to the queue's bound,
// instead of piling up in memory; once the file takes it again, all of it is recorded.
TEST_F(HistoryTest, OutputWaitsForTheWriterPastTheBound) {
  auto h = open();
  ASSERT_TRUE(h);
  constexpr int kCommands = 24;  // 1 MiB each: three times the bound
  const std::string piece(64 * 1024, 'x');
  std::vector<proto::Command> cmds;
  for (int i = 0; i < kCommands; ++i) cmds.push_back(command("q" + std::to_string(i), "pc", {"x"}));
  ASSERT_TRUE(h->sentBatch(cmds, {}).ok());
  auto blocker = std::make_unique<RawDb>(file_);
  blocker->exec("BEGIN IMMEDIATE");  // the writer's next transaction waits for this one

  std::atomic<std::size_t> handed{0};
  std::thread producer([&] {
    for (int i = 0; i < kCommands; ++i) {
      for (std::int64_t seq = 0; seq < 16; ++seq) {
        EXPECT_TRUE(h->result("pc", chunk("q" + std::to_string(i), seq, "stdout", piece)).ok());
        handed += piece.size();
      }
    }
  });
  std::this_thread::sleep_for(1s);
  const std::size_t whileBlocked = handed.load();
  blocker->exec("COMMIT");
  blocker.reset();
  producer.join();
  ASSERT_TRUE(h->flush().ok());
  // The bound in the queue, the transaction that waits, and the one chunk being handed over.
  EXPECT_GE(whileBlocked, kHistoryQueueBytes);
  EXPECT_LE(whileBlocked, kHistoryQueueBytes + kHistoryQueueBytes / 2 + 2 * piece.size());
  RawDb raw(file_);
  EXPECT_EQ(raw.one("SELECT SUM(LENGTH(data)) FROM output"),
            std::to_string(kCommands * 16 * piece.size()));
}

// Listing one by one: oldest first, the newest N of them, or every one; each() can stop it.
TEST_F(HistoryTest, ForEachStreamsOldestFirst) {
  {
    auto h = open();
    ASSERT_TRUE(h);
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(h->sent(command("f" + std::to_string(i), i % 2 ? "odd" : "even",
                                  {"echo", std::to_string(i)}),
                          "")
                      .ok());
      ASSERT_TRUE(h->flush().ok());
      std::this_thread::sleep_for(2ms);  // distinct sending times
    }
  }
  auto h = open(History::Access::kRead);
  ASSERT_TRUE(h);
  const struct {
    HistoryQuery q;
    std::size_t stopAfter;
    std::string want;
  } cases[] = {
      {{}, 99, "f0 f1 f2 f3 f4 "},
      {{.agent = "", .sinceMs = 0, .limit = 2}, 99, "f3 f4 "},
      {{.agent = "odd"}, 99, "f1 f3 "},
      {{.agent = "even", .sinceMs = 0, .limit = 2}, 99, "f2 f4 "},
      {{}, 2, "f0 f1 "},
  };
  for (const auto& c : cases) {
    std::string got;
    std::size_t n = 0;
    ASSERT_TRUE(h->forEach(c.q, [&](const HistoryEntry& e) {
                   got += e.id + " ";
                   EXPECT_EQ(e.argv.size(), 2u);
                   return ++n < c.stopAfter;
                 }).ok());
    EXPECT_EQ(got, c.want) << c.q.agent << " " << c.q.limit;
  }
}

// A history file that cannot be written is an error when opened for recording (run warns and
// goes on), and still readable for listing.
TEST_F(HistoryTest, ReadOnlyFileIsRefusedForRecordingButReadable) {
  {
    auto h = open();
    ASSERT_TRUE(h);
    ASSERT_TRUE(h->sent(command("c1", "a", {"true"}), "").ok());
    ASSERT_TRUE(h->flush().ok());
  }
  {
    RawDb raw(file_);
    raw.exec("PRAGMA journal_mode = DELETE");  // no -wal or -shm file that reading would need
  }
  namespace fs = std::filesystem;
  fs::permissions(file_, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  if (std::ofstream(fs::path(file_), std::ios::app).is_open()) {
    GTEST_SKIP() << "this account writes read-only files (root); the integration test checks it";
  }
  auto h = History::open(file_);
  ASSERT_FALSE(h.ok());
  EXPECT_NE(h.error().text().find("read-only"), std::string::npos) << h.error().text();
  auto reader = open(History::Access::kRead);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->agents(), std::vector<std::string>{"a"});
}

// Two processes record into one file at the same time; nothing is lost, the file is intact.
TEST_F(HistoryTest, TwoProcessesWriteAtOnce) {
  { ASSERT_TRUE(open()); }  // the file exists before either starts
  const std::string self = ::testing::internal::GetArgvs()[0];
  const std::string writer =
      u8(std::filesystem::path(std::u8string(self.begin(), self.end())).parent_path() /
         HISTORY_WRITER_PATH);
  constexpr int kCount = 300;
  std::vector<std::unique_ptr<platform::Process>> procs;
  const base::Context ctx = base::Context::root().withTimeout(120s);
  for (const char* name : {"w1", "w2"}) {
    platform::ProcessSpec what;
    what.argv = {writer, file_, name, std::to_string(kCount)};
    procs.push_back(std::make_unique<platform::Process>(what, ctx));
  }
  for (auto& p : procs) ASSERT_TRUE(p->start().ok()) << writer;
  for (auto& p : procs) {
    const platform::WaitOutcome w = p->wait();
    EXPECT_EQ(w.kind, platform::WaitOutcome::Kind::kSuccess) << "exit code " << w.exitCode;
  }
  RawDb raw(file_);
  EXPECT_EQ(raw.one("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM commands WHERE done = 1"), std::to_string(2 * kCount));
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM output"), std::to_string(2 * 3 * kCount));
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM commands c WHERE (SELECT group_concat(data, '') FROM "
                    "output WHERE command = c.rowid) != c.id || ':0\n' || c.id || ':1\n' || "
                    "c.id || ':2\n'"),
            "0");
}

}  // namespace
}  // namespace control
