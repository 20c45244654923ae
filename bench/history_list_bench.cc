// Listing a big history: `tova-ctl history --limit 0` over a file of 100,000 recorded commands
// (and 10,000, to show that its memory does not grow with them), its output into a file, beside
// the sqlite3 shell answering the same question (each command with its arguments, oldest
// first) into a file, in the same run. Wall time and peak RSS of each process, median of 3
// runs; asserts nothing.
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "control/history.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Measure {
  double ms = -1;
  double rssMiB = 0;
};

// program with args, standard output into outFile; wall time and peak RSS.
Measure measure(const std::vector<std::string>& args, const std::string& outFile,
                const std::vector<std::string>& env) {
  std::vector<char*> argv, envp;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const auto start = Clock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) return {};
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed (status %d)\n", args[0].c_str(), status);
    return {};
  }
  Measure m;
  m.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  m.rssMiB = static_cast<double>(ru.ru_maxrss) / 1024.0;
  return m;
}

bool exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) == SQLITE_OK) return true;
  std::fprintf(stderr, "%s: %s\n", sql, msg != nullptr ? msg : "?");
  sqlite3_free(msg);
  return false;
}

// A history file of n finished commands, as tova-ctl writes it (its own schema), filled in one
// transaction straight through SQLite.
bool makeHistory(const std::string& path, int n) {
  {
    auto h = control::History::open(path);
    if (!h) {
      std::fprintf(stderr, "%s\n", h.error().text().c_str());
      return false;
    }
  }
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  bool ok = exec(db, "BEGIN");
  sqlite3_stmt *cmd = nullptr, *arg = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO commands(id, agent, sent_ms, dir, timeout_s, key_fingerprint, "
                     "done, ended_ms, exit, ms, truncated, error, bound) "
                     "VALUES(?, ?, ?, '', 0, 'fp', 1, ?, ?, ?, 0, '', 1)",
                     -1, &cmd, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO args(command, pos, value) VALUES(?, ?, ?)", -1, &arg,
                     nullptr);
  const char* words[] = {"sh", "-c", "uptime; df -h /"};
  for (int i = 0; i < n && ok; ++i) {
    char id[32], agent[32];
    std::snprintf(id, sizeof id, "%016x", static_cast<unsigned>(i) * 2654435761u);
    std::snprintf(agent, sizeof agent, "buero-%d", i % 200);
    const sqlite3_int64 t = 1700000000000 + static_cast<sqlite3_int64>(i) * 1000;
    sqlite3_bind_text(cmd, 1, id, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(cmd, 2, agent, -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(cmd, 3, t);
    sqlite3_bind_int64(cmd, 4, t + 40);
    sqlite3_bind_int64(cmd, 5, i % 3);
    sqlite3_bind_int64(cmd, 6, 40);
    ok = sqlite3_step(cmd) == SQLITE_DONE;
    sqlite3_reset(cmd);
    const sqlite3_int64 row = sqlite3_last_insert_rowid(db);
    for (int p = 0; p < 3 && ok; ++p) {
      sqlite3_bind_int64(arg, 1, row);
      sqlite3_bind_int64(arg, 2, p);
      sqlite3_bind_text(arg, 3, words[p], -1, SQLITE_STATIC);
      ok = sqlite3_step(arg) == SQLITE_DONE;
      sqlite3_reset(arg);
    }
  }
  sqlite3_finalize(cmd);
  sqlite3_finalize(arg);
  ok = ok && exec(db, "COMMIT");
  sqlite3_close(db);
  return ok;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tova-list-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string out = (dir / "out.txt").string();
  // The same question for the shell: every command with its arguments, oldest first.
  const std::string query =
      "SELECT c.sent_ms, c.agent, c.id, c.done, c.no_answer, c.exit, c.signal, c.ms, "
      "c.truncated, c.error, (SELECT group_concat(value, ' ') FROM (SELECT value FROM args WHERE "
      "command = c.rowid ORDER BY pos)) FROM commands c ORDER BY c.sent_ms, c.rowid;";
  std::printf("%-42s %-10s %-10s %-12s %-10s %-8s %s\n", "measure (median of 3)", "ms", "MiB peak",
              "sqlite3 ms", "MiB peak", "ratio", "target");
  for (const int n : {10000, 100000}) {
    const std::string file = (dir / ("history-" + std::to_string(n) + ".sqlite")).string();
    if (!makeHistory(file, n)) return 1;
    std::vector<double> ctlMs, ctlRss, shMs, shRss;
    for (int run = 0; run < 3; ++run) {
      const Measure c = measure({TOVA_CTL_PATH, "history", "--limit", "0"}, out,
                                {"TOVA_CTL_HISTORY=" + file, "TZ=UTC"});
      const Measure s = measure({"/usr/bin/sqlite3", "-readonly", file, query}, out, {});
      if (c.ms < 0 || s.ms < 0) return 1;
      ctlMs.push_back(c.ms);
      ctlRss.push_back(c.rssMiB);
      shMs.push_back(s.ms);
      shRss.push_back(s.rssMiB);
    }
    char what[64];
    std::snprintf(what, sizeof what, "tova-ctl history --limit 0, %dk commands", n / 1000);
    std::printf("%-42s %-10.0f %-10.1f %-12.0f %-10.1f %-8.2f %s\n", what, median(ctlMs),
                median(ctlRss), median(shMs), median(shRss), median(ctlMs) / median(shMs),
                "<= 1.50x, memory flat");
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
