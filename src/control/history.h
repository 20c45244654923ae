// The operator's history: every command the control side signs, its outcome and its output, in
// one SQLite file per operator. Several processes (the command line, the web console) may write
// the same file at once (WAL mode, a busy wait on its lock).
//
// A command is committed before it is published: sentBatch returns once its batch (and whatever
// else was queued) is in the file. Everything else only queues its record: result and noAnswer
// hand it to a writer thread that History owns, which commits what has been queued in small
// transactions, at the latest about 50 ms after it came. So a process killed at any moment leaves
// an intact file with every command it published and everything that came up to shortly before
// the kill. The queue is bounded in bytes: output that comes faster than the disk takes it makes
// result wait (and with it the delivery of results), rather than the memory grow.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "control/record.h"

namespace control {

// The most output kept of one command: the agent's own cap. An agent that sends more (it would
// not be one of ours) has the rest left out, and its record says that the output was cut.
inline constexpr std::size_t kHistoryOutputCap = 1024 * 1024;

// The schema version this program writes (PRAGMA user_version).
inline constexpr int kHistorySchemaVersion = 7;

// The most output waiting for the writer, in bytes; a result that would go beyond it waits.
inline constexpr std::size_t kHistoryQueueBytes = 8 * 1024 * 1024;

// One recorded command. Times are Unix milliseconds.
struct HistoryEntry {
  std::string id;
  std::string agent;
  std::int64_t sentMs = 0;
  std::vector<std::string> argv;
  std::string dir;
  std::map<std::string, std::string> env;  // a secret entry's value is empty
  std::set<std::string> secretEnv;         // names of the entries sent with a secret value
  // Signed for the agent's current run (its "session"), so that it could not run again after an
  // agent restart; unknown for commands recorded before this was kept.
  std::optional<bool> bound;
  std::int64_t timeoutS = 0;
  std::string keyFingerprint;
  // The agent's run that the command was bound to (its "session"), and the host and user its
  // status named; empty where not known (unbound, or recorded before these were kept).
  std::string session;
  std::string host;
  std::string user;
  // The run of the control side that sent it: the agents of one fan-out share it.
  std::string run;
  // The end: the final result's fields, or noAnswer. Neither: still running, or the process that
  // sent it ended before it knew.
  bool done = false;
  bool noAnswer = false;
  std::optional<std::int64_t> endedMs;  // when the final result came, or the wait was given up
  std::int64_t exit = 0;
  std::string signal;
  std::int64_t ms = 0;
  bool truncated = false;
  std::string error;
  std::int64_t outputBytes = 0;  // kept output of both streams
  // A live action: "stop", "input", "get" or "put"; empty for a command that runs a program.
  std::string action;
  std::string target;  // the command a stop or an input is for
  std::string path;    // a file piece's path on the agent
  std::int64_t pieceAt = 0;
  // What went with the command (an input's, a put piece's or a program's standard input), or
  // for a get piece what came back.
  std::int64_t bytes = 0;
  std::string input;  // the bytes of an input or of a program's standard input
  bool eof = false;   // an input that closed the standard input
  std::optional<std::int64_t> size;  // the whole file's size, as the final result said it
  std::string sha256;  // of the piece fetched, or of the whole file written with the last piece
};

// The action a command is ("stop", "input", "get", "put"), or empty for one that runs a program.
std::string liveAction(const proto::Command& cmd);

struct StoredChunk {
  std::int64_t seq = 0;
  std::string stream;  // "stdout" or "stderr"
  std::string data;
};

// What a table of listed commands needs to know of them before the first row.
struct HistoryExtent {
  std::int64_t count = 0;
  std::size_t agentBytes = 0, idBytes = 0;  // the longest
  std::int64_t maxMs = 0;
};

struct HistoryQuery {
  std::string agent{};       // empty: every agent
  std::int64_t sinceMs = 0;  // sent at or after; 0: from the start
  std::int64_t limit = 0;    // the newest this many; 0: all
  std::int64_t untilMs = 0;  // sent before; 0: up to now
  std::string session{};     // empty: any, also none
};

// What prune(beforeMs) would delete.
struct PruneExtent {
  std::int64_t count = 0;
  std::int64_t firstMs = 0, lastMs = 0;  // sending times of the oldest and newest of them
};

class History final : public Recorder, public CodeBook {
 public:
  enum class Access {
    kRecord,  // made with its directory when missing; a file that cannot be written is an error
    kRead,    // must exist; read-only files are read as they are
  };

  // Opens (or makes, mode 0600 / an owner-only ACL) the history file at path and brings its
  // schema to kHistorySchemaVersion. A file written by a newer schema is refused.
  static base::Result<std::unique_ptr<History>> open(const std::string& path,
                                                     Access access = Access::kRecord);
  // Commits what is queued and joins the writer.
  ~History() override;
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  const std::string& path() const { return path_; }

  // Recorder. An error that writing met (a full disk, a file made read-only meanwhile) is
  // returned once, by the next of these calls; what could not be written is lost, and the
  // writer goes on trying with what comes after.
  base::Status sent(const proto::Command& cmd, std::string_view keyFingerprint) override;
  base::Status sentBatch(std::span<const proto::Command> batch, const Sending& how) override;
  base::Status result(std::string_view agent, const proto::Result& r) override;
  base::Status noAnswer(std::string_view agent, std::string_view id) override;
  base::Status flush() override;

  // CodeBook: written at once, not through the queue.
  base::Status remember(const CodeAccount& code) override;
  base::Result<std::vector<CodeAccount>> codes() override;
  base::Status forget(std::string_view account) override;
  base::Status used(std::string_view account, const CodeUse& use, bool second) override;

  // Names of the agents that commands went to, sorted; empty when the file cannot be read.
  std::vector<std::string> agents();
  // Commands, newest first.
  base::Result<std::vector<HistoryEntry>> list(const HistoryQuery& q);
  // The same commands oldest first, one at a time as they are read, without holding them all:
  // each() returns false to stop early. Entries handed out here leave env and outputBytes out.
  base::Status forEach(const HistoryQuery& q, const std::function<bool(const HistoryEntry&)>& each);
  // The extent of what forEach(q) hands out.
  base::Result<HistoryExtent> extent(const HistoryQuery& q);
  // The commands whose id is id (one per agent; ids are random, so almost always one).
  base::Result<std::vector<HistoryEntry>> find(std::string_view id);
  // The commands whose id is id or, when there is none, begins with it (the short tag that the
  // agent's window shows), newest first.
  base::Result<std::vector<HistoryEntry>> findByTag(std::string_view tag);
  // The kept output of a command, in sequence order.
  base::Result<std::vector<StoredChunk>> output(std::string_view agent, std::string_view id);
  // Deletes the commands sent before beforeMs with their output; returns how many.
  base::Result<std::int64_t> prune(std::int64_t beforeMs);
  // What prune(beforeMs) would delete, without deleting it.
  base::Result<PruneExtent> pruneExtent(std::int64_t beforeMs);

  struct Impl;

 private:
  History(std::string path, std::unique_ptr<Impl> impl);
  std::string path_;
  std::unique_ptr<Impl> impl_;
};

// The schema changes from each version to the next: steps[v] brings a file from version v to
// v + 1 (version 0 is an empty file). Exposed for the migration test.
std::vector<std::string_view> historyMigrations();

// Unix milliseconds now, from the system clock.
std::int64_t unixMillisNow();

}  // namespace control
