// The history that tova-ctl run keeps: a real mosquitto, a real agent trusting a key that
// tova-ctl made, and the history file read back through the store and through tova-ctl history.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "broker_fixture.h"
#include "control/history.h"
#include "kit.h"
#include "pki.h"
#include "proto/proto.h"
#include "signer.h"

namespace itest {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAgent = "pc-hist";

class HistoryRunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_.start(TOVA_CTL_PATH, kAgent);
  }
  static void TearDownTestSuite() { suite_.stop(); }

  void SetUp() override { file_ = (dir_.path() / "state" / "history.sqlite").string(); }

  struct Outcome {
    int code;
    std::string out, err;
  };

  std::map<std::string, std::string> env() const {
    return {{"TOVA_CTL_BROKER", suite_.broker->url(Transport::tcp)},
            {"TOVA_CTL_KEY", (suite_.keys->path() / "tova-ctl.key").string()},
            {"TOVA_CTL_HISTORY", file_}};
  }
  Outcome ctl(std::vector<std::string> args, const std::filesystem::path& program = TOVA_CTL_PATH) {
    ChildProcess p(program, {.args = std::move(args), .env = env()});
    const std::optional<int> code = p.waitExit(60s);
    EXPECT_TRUE(code.has_value()) << p.describe();
    return {code.value_or(-1), p.text(Stream::out), p.text(Stream::err)};
  }
  // tova-ctl in a mount namespace of its own, after the shell commands in setup ran there.
  Outcome ctlAfter(const std::string& setup, std::vector<std::string> args) {
    args.insert(args.begin(),
                {"-m", "--", "sh", "-c", setup + " && exec \"$0\" \"$@\"", TOVA_CTL_PATH});
    return ctl(std::move(args), "/usr/bin/unshare");
  }
  static bool canMount() {
    ChildProcess p("/usr/bin/unshare",
                   {.args = {"-m", "--", "mount", "-t", "tmpfs", "none", "/mnt"}});
    return p.waitExit(10s) == 0;
  }

  std::unique_ptr<control::History> history() {
    auto h = control::History::open(file_, control::History::Access::kRead);
    EXPECT_TRUE(h.ok()) << h.error().text();
    return h.ok() ? std::move(*h) : nullptr;
  }
  // The single recorded command, or a failure.
  control::HistoryEntry only() {
    auto h = history();
    if (!h) return {};
    auto all = h->list({});
    EXPECT_TRUE(all.ok());
    EXPECT_EQ(all.ok() ? all->size() : 0, 1u);
    return all.ok() && all->size() == 1 ? (*all)[0] : control::HistoryEntry{};
  }
  // Both streams of a command's kept output.
  std::pair<std::string, std::string> output(const control::HistoryEntry& e) {
    std::pair<std::string, std::string> both;
    auto h = history();
    if (!h) return both;
    auto chunks = h->output(e.agent, e.id);
    EXPECT_TRUE(chunks.ok());
    if (!chunks.ok()) return both;
    for (const auto& c : *chunks) (c.stream == "stderr" ? both.second : both.first) += c.data;
    return both;
  }
  std::string sqlOne(const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(file_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* s = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW && sqlite3_column_text(s, 0) != nullptr) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    }
    sqlite3_finalize(s);
    sqlite3_close_v2(db);
    return out;
  }

  static std::string keyFingerprint() {
    auto raw = proto::ParseSignPub(readFile(suite_.keys->path() / "tova-ctl.pub"));
    EXPECT_TRUE(raw.ok());
    if (!raw.ok()) return "";
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(raw->data()), raw->size(), digest);
    std::string hex;
    for (unsigned char b : digest) {
      static constexpr char kHex[] = "0123456789abcdef";
      hex += kHex[b >> 4];
      hex += kHex[b & 15];
    }
    return hex;
  }

  TempDir dir_;
  std::string file_;
  static KeyedAgent suite_;
};

KeyedAgent HistoryRunTest::suite_;

// A run is recorded with what was sent and how it ended; list and show give it back. A secret
// value reaches the agent and is nowhere in the file, its name is.
TEST_F(HistoryRunTest, RunIsRecordedAndShownAgain) {
  const Outcome o =
      ctl({"run", "--dir", "/tmp", "--env", "GRUSS=hallo", "--secret-env", "API_TOKEN=t0k-9b2x",
           "--timeout", "30", kAgent, "--", "sh", "-c",
           "printf 'out\\033[2J\\n'; echo \"$GRUSS ${#API_TOKEN}\" >&2; exit 3"});
  ASSERT_EQ(o.code, 3) << o.err;
  const control::HistoryEntry e = only();
  EXPECT_EQ(e.agent, kAgent);
  EXPECT_EQ(e.argv, (std::vector<std::string>{
                        "sh", "-c",
                        "printf 'out\\033[2J\\n'; echo \"$GRUSS ${#API_TOKEN}\" >&2; exit 3"}));
  EXPECT_EQ(e.dir, "/tmp");
  EXPECT_EQ(e.env, (std::map<std::string, std::string>{{"GRUSS", "hallo"}, {"API_TOKEN", ""}}));
  EXPECT_EQ(e.secretEnv, std::set<std::string>{"API_TOKEN"});
  EXPECT_EQ(e.bound, true);  // the agent announces its run
  for (const char* suffix : {"", "-wal"}) {
    if (!std::filesystem::exists(file_ + suffix)) continue;
    EXPECT_EQ(readFile(file_ + suffix).find("t0k-9b2x"), std::string::npos) << suffix;
  }
  EXPECT_EQ(e.timeoutS, 30);
  EXPECT_EQ(e.keyFingerprint, keyFingerprint());
  EXPECT_TRUE(e.done);
  EXPECT_EQ(e.exit, 3);
  EXPECT_TRUE(e.error.empty());
  EXPECT_EQ(output(e),
            std::make_pair(std::string("out\x1b[2J\n"), std::string("hallo 8\n")));

  // The list renders what came from outside: the argument's escape is not passed on.
  const Outcome list = ctl({"history"});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_NE(list.out.find(e.id), std::string::npos) << list.out;
  EXPECT_NE(list.out.find(kAgent), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("  3  "), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("sh -c"), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find('\x1b'), std::string::npos) << list.out;
  EXPECT_EQ(ctl({"history", "pc-other"}).out.find(e.id), std::string::npos);

  // Into pipes, show gives the bytes as the agent sent them.
  const Outcome shown = ctl({"history", "show", e.id});
  EXPECT_EQ(shown.code, 0) << shown.err;
  EXPECT_EQ(shown.out, "out\x1b[2J\n");
  EXPECT_EQ(shown.err, "hallo 8\n");
  EXPECT_EQ(ctl({"history", "show", "0000000000000000"}).code, 1);
}

// A small session for a ticket: its commands carry the agent's session and host; the export
// names them with each command's outcome, as Markdown and as JSON; show finds a command by the
// tag the agent's window shows.
TEST_F(HistoryRunTest, ExportsASessionForATicket) {
  ASSERT_EQ(ctl({"run", kAgent, "--", "echo", "hallo"}).code, 0);
  ASSERT_EQ(ctl({"run", kAgent, "--", "sh", "-c", "printf '| `x` \\033[2J\\n'; exit 4"}).code, 4);
  auto h = history();
  ASSERT_TRUE(h);
  auto all = h->list({});
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  const control::HistoryEntry& first = (*all)[1];
  ASSERT_FALSE(first.session.empty());
  EXPECT_EQ(first.session, (*all)[0].session);
  EXPECT_FALSE(first.host.empty());
  EXPECT_FALSE(first.user.empty());
  EXPECT_NE(first.run, (*all)[0].run);

  const Outcome md = ctl({"history", "export", "--session", first.session, "--format", "md",
                          "--with-output"});
  ASSERT_EQ(md.code, 0) << md.err;
  for (const std::string& want :
       {"| Agent | " + std::string(kAgent) + " |",
        std::string("| Commands | 2 (1 not exit 0) |"), std::string("| ` echo hallo ` | 0 |"),
        std::string(" | 4 |"), std::string("```text\nhallo\n```"),
        std::string("\n`` sh -c \"printf '| `x` "),
        std::string("\n| `x` ^[[2J\n")}) {
    EXPECT_NE(md.out.find(want), std::string::npos) << want << "\n" << md.out;
  }
  EXPECT_EQ(md.out.find('\x1b'), std::string::npos) << md.out;
  // The PC and the user its status named (rendered, so not compared as they are).
  EXPECT_EQ(md.out.find("| PC | unknown |"), std::string::npos) << md.out;
  EXPECT_EQ(md.out.find("| User | unknown |"), std::string::npos) << md.out;
  EXPECT_LT(md.out.find("echo hallo"), md.out.find("exit 4"));

  const Outcome js = ctl({"history", "export", "--session", first.session, "--format", "json"});
  ASSERT_EQ(js.code, 0) << js.err;
  for (const std::string& want :
       {std::string("\"argv\":[\"echo\",\"hallo\"],\"dir\":\"\",\"outcome\":\"0\""),
        std::string("\"outcome\":\"4\""), "\"session\":\"" + first.session + "\"",
        "\"host\":\"" + first.host + "\""}) {
    EXPECT_NE(js.out.find(want), std::string::npos) << want << "\n" << js.out;
  }
  EXPECT_EQ(ctl({"history", "export", "--session", "nobody", "--format", "json"}).out,
            "{\"report\":\"Session nobody\",\"commands\":[]}\n");
  EXPECT_EQ(ctl({"history", "export", "--format", "md"}).code, 2);
  EXPECT_EQ(ctl({"history", "export", "--session", first.session, "--format", "doc"}).code, 2);

  const Outcome listed = ctl({"history", "--session", first.session, "--format", "json"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_NE(listed.out.find("\"id\":\"" + first.id + "\""), std::string::npos) << listed.out;
  EXPECT_EQ(ctl({"history", "--session", "nobody"}).out.find(first.id), std::string::npos);

  const Outcome shown = ctl({"history", "show", first.id.substr(0, 4)});
  EXPECT_EQ(shown.code, 0) << shown.err;
  EXPECT_EQ(shown.out, "hallo\n");
}

// How a command ended is kept, also when it did not end with an exit code.
TEST_F(HistoryRunTest, OutcomesWithoutAnExitCodeAreKept) {
  const struct {
    std::vector<std::string> args;
    int code;
    std::function<void(const control::HistoryEntry&)> check;
  } cases[] = {
      {{"run", "--timeout", "1", kAgent, "--", "sleep", "20"},
       123,
       [](const control::HistoryEntry& e) {
         EXPECT_TRUE(e.done);
         EXPECT_EQ(e.signal, "timeout");
         EXPECT_GE(e.ms, 900);
       }},
      {{"run", "--wait", "2", "--unbound", "pc-nobody", "--", "true"},
       125,
       [](const control::HistoryEntry& e) {
         EXPECT_EQ(e.agent, "pc-nobody");
         EXPECT_EQ(e.bound, false);  // sent unbound on purpose, and so recorded
         EXPECT_FALSE(e.done);
         EXPECT_TRUE(e.noAnswer);
         ASSERT_TRUE(e.endedMs.has_value());
         EXPECT_GE(*e.endedMs - e.sentMs, 1500);
       }},
      {{"run", kAgent, "--", "no-such-program-here"},
       122,
       [](const control::HistoryEntry& e) {
         EXPECT_TRUE(e.done);
         EXPECT_NE(e.error.find("not found"), std::string::npos) << e.error;
       }},
  };
  for (const auto& c : cases) {
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file_ + suffix);
    const Outcome o = ctl(c.args);
    EXPECT_EQ(o.code, c.code) << o.err;
    c.check(only());
  }
  // The list names each ending.
  const Outcome list = ctl({"history"});
  EXPECT_NE(list.out.find("error"), std::string::npos) << list.out;
}

// tova-ctl killed in the middle of 1 MiB of output: the file is intact and holds the command and
// the output that came up to shortly before the kill.
TEST_F(HistoryRunTest, KilledInTheMiddleOfTheOutput) {
  ChildProcess run(TOVA_CTL_PATH,
                   {.args = {"run", kAgent, "--", "sh", "-c",
                             "for i in $(seq 10 73); do seq -f \"$i-%09g\" 1 1300; sleep 0.05; "
                             "done"},
                    .env = env()});
  ASSERT_TRUE(run.waitForLineWhere([](const std::string& l) { return l.starts_with("30-"); }, 30s,
                                   Stream::out))
      << run.describe();
  const std::size_t shownBefore = run.text(Stream::out).size();
  std::this_thread::sleep_for(500ms);
  run.sendSignal(SIGKILL);
  ASSERT_EQ(run.waitExit(10s), -SIGKILL);
  const std::string shown = run.text(Stream::out);
  ASSERT_LT(shown.size(), 1000000u) << "the output was over before the kill";

  EXPECT_EQ(sqlOne("PRAGMA integrity_check"), "ok");
  const control::HistoryEntry e = only();
  EXPECT_EQ(e.argv.size(), 3u);
  EXPECT_FALSE(e.done);
  // Chunks without gaps from the first on, and their bytes are the ones tova-ctl wrote out.
  EXPECT_EQ(sqlOne("SELECT COUNT(*) = MAX(seq) + 1 FROM output"), "1");
  const std::string kept = output(e).first;
  EXPECT_GE(kept.size(), shownBefore);
  const std::size_t common = std::min(kept.size(), shown.size());
  EXPECT_EQ(kept.substr(0, common), shown.substr(0, common));
}

// Two runs at once write into the same file.
TEST_F(HistoryRunTest, TwoRunsAtOnce) {
  std::vector<std::unique_ptr<ChildProcess>> runs;
  for (const char* word : {"eins", "zwei"}) {
    runs.push_back(std::make_unique<ChildProcess>(
        TOVA_CTL_PATH, ProcessOptions{.args = {"run", kAgent, "--", "sh", "-c",
                                               std::string("for i in $(seq 1 2000); do echo ") +
                                                   word + " $i; done"},
                                      .env = env()}));
  }
  for (auto& r : runs) EXPECT_EQ(r->waitExit(60s), 0) << r->describe();
  EXPECT_EQ(sqlOne("PRAGMA integrity_check"), "ok");
  auto h = history();
  ASSERT_TRUE(h);
  auto all = h->list({});
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  for (const control::HistoryEntry& e : *all) {
    EXPECT_TRUE(e.done);
    const std::string word = e.argv.back().find("eins") != std::string::npos ? "eins" : "zwei";
    std::string want;
    for (int i = 1; i <= 2000; ++i) want += word + " " + std::to_string(i) + "\n";
    EXPECT_EQ(output(e).first, want);
  }
}

// A history that cannot be written is a warning; the command runs and its output arrives whole.
TEST_F(HistoryRunTest, UnwritableHistoryIsAWarningOnly) {
  if (!canMount()) GTEST_SKIP() << "no mount namespaces here";
  ASSERT_EQ(ctl({"run", kAgent, "--", "true"}).code, 0);  // the file exists
  const std::string dir = std::filesystem::path(file_).parent_path().string();
  const std::string big = "head -c 1000000 /dev/zero | tr '\\0' x";
  const struct {
    const char* name;
    std::string setup;
    const char* message;
  } cases[] = {
      {"read-only", "mount --bind " + dir + " " + dir + " && mount -o remount,bind,ro " + dir,
       "read-only"},
      {"full", "mount -t tmpfs -o size=256k none " + dir, "full"},
  };
  for (const auto& c : cases) {
    const Outcome o = ctlAfter(c.setup, {"run", kAgent, "--", "sh", "-c", big});
    EXPECT_EQ(o.code, 0) << c.name << ": " << o.err;
    EXPECT_EQ(o.out, std::string(1000000, 'x')) << c.name;
    EXPECT_NE(o.err.find("warning"), std::string::npos) << c.name << ": " << o.err;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << c.name << ": " << o.err;
    // Said once, not once per chunk.
    EXPECT_EQ(o.err.find("warning"), o.err.rfind("warning")) << c.name << ": " << o.err;
  }
  EXPECT_EQ(sqlOne("SELECT COUNT(*) FROM commands"), "1");
}

// A valid file on read-only media is listed and shown: closed cleanly (no -wal or -shm file
// beside it, which SQLite cannot make there), while another process has it open (both there),
// and one of the schema before, which is read without being brought up to date.
TEST_F(HistoryRunTest, ReadOnlyMediaAreRead) {
  if (!canMount()) GTEST_SKIP() << "no mount namespaces here";
  const Outcome first = ctl({"run", kAgent, "--", "echo", "vom-stick"});
  ASSERT_EQ(first.code, 0) << first.err;
  const std::string id = only().id;
  const std::string dir = std::filesystem::path(file_).parent_path().string();
  const std::string readOnly =
      "mount --bind " + dir + " " + dir + " && mount -o remount,bind,ro " + dir;
  const auto change = [&](const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close_v2(db);
  };
  for (const char* kind : {"closed", "open elsewhere", "schema 2"}) {
    SCOPED_TRACE(kind);
    const std::string k = kind;
    sqlite3* other = nullptr;
    if (k == "open elsewhere") {
      // A writer that keeps the file open: its last commit is in the -wal file only.
      ASSERT_EQ(sqlite3_open_v2(file_.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(other, "PRAGMA wal_autocheckpoint = 0; UPDATE commands SET ms = 4242",
                             nullptr, nullptr, nullptr),
                SQLITE_OK);
      ASSERT_TRUE(std::filesystem::exists(file_ + "-wal"));
    } else {
      if (k == "schema 2") {
        change(
            "ALTER TABLE commands DROP COLUMN bound; ALTER TABLE env DROP COLUMN secret; "
            "PRAGMA user_version = 2");
      }
      ASSERT_FALSE(std::filesystem::exists(file_ + "-wal"));
    }
    const Outcome list = ctlAfter(readOnly, {"history"});
    EXPECT_EQ(list.code, 0) << list.err;
    EXPECT_NE(list.out.find("echo vom-stick"), std::string::npos) << list.out << list.err;
    if (k == "open elsewhere") {
      EXPECT_NE(list.out.find("4242"), std::string::npos) << list.out;
    }
    const Outcome shown = ctlAfter(readOnly, {"history", "show", id});
    EXPECT_EQ(shown.code, 0) << shown.err;
    EXPECT_EQ(shown.out, "vom-stick\n");
    sqlite3_close_v2(other);
  }
  EXPECT_EQ(sqlOne("PRAGMA user_version"), "2");  // read, not changed
}

TEST_F(HistoryRunTest, PruneDeletesOldCommands) {
  ASSERT_EQ(ctl({"run", kAgent, "--", "echo", "alt"}).code, 0);
  ASSERT_EQ(ctl({"run", kAgent, "--", "echo", "neu"}).code, 0);
  {
    sqlite3* db = nullptr;
    sqlite3_open_v2(file_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_busy_timeout(db, 5000);
    ASSERT_EQ(sqlite3_exec(db,
                           "UPDATE commands SET sent_ms = sent_ms - 100 * 86400 * 1000 WHERE "
                           "rowid IN (SELECT command FROM args WHERE value = 'alt')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close_v2(db);
  }
  EXPECT_EQ(ctl({"history", "prune", "--older-than", "soon"}).code, 2);
  EXPECT_EQ(ctl({"history", "prune"}).code, 2);
  // Six minutes are no prune age; without a terminal to ask on, nothing goes without --yes.
  const Outcome months = ctl({"history", "prune", "--older-than", "6m"});
  EXPECT_EQ(months.code, 2);
  EXPECT_NE(months.err.find("180d"), std::string::npos) << months.err;
  const Outcome unasked = ctl({"history", "prune", "--older-than", "90d"});
  EXPECT_EQ(unasked.code, 2);
  EXPECT_NE(unasked.err.find("1 commands sent from"), std::string::npos) << unasked.err;
  EXPECT_NE(unasked.err.find("--yes"), std::string::npos) << unasked.err;
  EXPECT_EQ(sqlOne("SELECT COUNT(*) FROM commands"), "2");
  const Outcome pruned = ctl({"history", "prune", "--older-than", "90d", "--yes"});
  EXPECT_EQ(pruned.code, 0) << pruned.err;
  EXPECT_EQ(pruned.out, "1 commands removed\n");
  const control::HistoryEntry e = only();
  EXPECT_EQ(e.argv.back(), "neu");
  EXPECT_EQ(sqlOne("SELECT COUNT(*) FROM output"), "1");
}

}  // namespace
}  // namespace itest
