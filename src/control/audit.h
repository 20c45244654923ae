// The record of what operators did: every run, stop, input, file moved, code made or revoked,
// change of an operator, login and logout, with who did it, from where and when. Kept in the
// history file (table audit), read back by time, written out as JSON lines, and optionally handed
// to the local system log as it is recorded.
//
// An event never holds a secret: no password, second-factor secret, recovery code, session code,
// typed input or secret environment value. Callers give names and sizes for those.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace control {

// The actions of an event.
namespace audit {
inline constexpr std::string_view kRun = "run";
inline constexpr std::string_view kStop = "stop";
inline constexpr std::string_view kInput = "input";
inline constexpr std::string_view kFileGet = "file-get";
inline constexpr std::string_view kFilePut = "file-put";
inline constexpr std::string_view kCodeMade = "code-made";
inline constexpr std::string_view kCodeRevoked = "code-revoked";
inline constexpr std::string_view kOperatorAdd = "operator-add";
inline constexpr std::string_view kOperatorRemove = "operator-remove";
inline constexpr std::string_view kOperatorPasswd = "operator-passwd";
inline constexpr std::string_view kOperatorReset2fa = "operator-reset-2fa";
inline constexpr std::string_view kLogin = "login";
inline constexpr std::string_view kLoginFailed = "login-failed";
inline constexpr std::string_view kLogout = "logout";
// Where an operator of the command line acts from.
inline constexpr std::string_view kLocal = "local";
}  // namespace audit

struct AuditEvent {
  std::int64_t timeMs = 0;    // Unix milliseconds; 0 when recorded: now
  std::string operatorName;   // the operator's display name (a failed login: the name tried)
  std::string address;        // the operator's network address, or audit::kLocal
  std::string action;         // one of audit::k...
  std::string target;         // an agent, an operator, a code's account; may be empty
  std::string detail;         // the command line, a file's path and size, ...; may be empty

  bool operator==(const AuditEvent&) const = default;
};

// One JSON object on one line (no line feed): time (UTC, RFC 3339 with milliseconds), timeMs,
// operator, address, action, target, detail. Every character of the texts that is not graphic
// (controls, format characters such as U+202E, unassigned ones) is written as a \u escape.
std::string auditJson(const AuditEvent& e);

class Audit {
 public:
  struct Options {
    // Each event recorded is also sent to the local system log, as its JSON line.
    bool syslog = false;
    std::string syslogSocket;  // empty: the system's
  };

  // Opens the history file at path (made when missing, its schema brought up to date).
  static base::Result<std::unique_ptr<Audit>> open(const std::string& path, Options options);
  static base::Result<std::unique_ptr<Audit>> open(const std::string& path) { return open(path, {}); }
  ~Audit();
  Audit(const Audit&) = delete;
  Audit& operator=(const Audit&) = delete;

  // Commits the event (timeMs 0: now), then sends it to the system log when that is wanted. An
  // error of the system log comes after the event is in the file. From any thread.
  base::Status record(AuditEvent e);
  // The events of [sinceMs, untilMs), oldest first; untilMs 0: up to now and beyond.
  base::Result<std::vector<AuditEvent>> query(std::int64_t sinceMs, std::int64_t untilMs);

  struct Impl;

 private:
  explicit Audit(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace control
