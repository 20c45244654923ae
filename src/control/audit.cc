#include "control/audit.h"

#include <ctime>

#include "base/format.h"
#include "base/unicode.h"
#include "control/history.h"
#include "control/history_db.h"
#include "platform/syslog.h"
#include "proto/proto.h"

namespace control {
namespace {

constexpr int kBusyTimeoutMs = 5000;

std::string hex4(char32_t v) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(4, '0');
  for (int k = 3; k >= 0; --k, v >>= 4) out[static_cast<std::size_t>(k)] = kHex[v & 15];
  return out;
}

std::string utcTime(std::int64_t ms) {
  const std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  std::tm utc{};
#if defined(_WIN32)
  gmtime_s(&utc, &secs);
#else
  gmtime_r(&secs, &utc);
#endif
  char buf[32] = "";
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
  return base::format("%s.%sZ", buf, base::format("%d", 1000 + (ms - secs * 1000LL)).substr(1));
}

// A JSON string of text in which every character that is not graphic is an escape, so that no
// invisible or direction-changing character reaches a terminal or a log reader; the same text
// once the JSON is read.
void appendVisibleString(std::string& out, std::string_view text) {
  std::string json;
  proto::AppendJSONString(json, text);  // controls escaped, invalid UTF-8 as U+FFFD
  for (std::size_t i = 0; i < json.size();) {
    const auto c = static_cast<unsigned char>(json[i]);
    if (c < 0x80) {
      out += json[i++];
      continue;
    }
    const base::unicode::Decoded d = base::unicode::decode(json, i);
    if (base::unicode::isGraphic(d.rune)) {
      out.append(json, i, d.length);
    } else if (d.rune > 0xFFFF) {
      const char32_t v = d.rune - 0x10000;
      out += base::format("\\u%s\\u%s", hex4(0xD800 + (v >> 10)), hex4(0xDC00 + (v & 0x3FF)));
    } else {
      out += "\\u" + hex4(d.rune);
    }
    i += d.length;
  }
}

}  // namespace

std::string auditJson(const AuditEvent& e) {
  std::string out = "{\"time\":";
  proto::AppendJSONString(out, utcTime(e.timeMs));
  out += base::format(",\"timeMs\":%d", e.timeMs);
  const std::pair<const char*, const std::string*> texts[] = {
      {"operator", &e.operatorName}, {"address", &e.address}, {"action", &e.action},
      {"target", &e.target},         {"detail", &e.detail},
  };
  for (const auto& [key, value] : texts) {
    out += ",\"";
    out += key;
    out += "\":";
    appendVisibleString(out, *value);
  }
  return out + "}";
}

struct Audit::Impl {
  std::mutex mu;
  db::Db conn;
  std::string path;
  Options options;
};

Audit::Audit(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Audit::~Audit() = default;

base::Result<std::unique_ptr<Audit>> Audit::open(const std::string& path, Options options) {
  // The history makes the file and brings its schema, the audit table among it, up to date.
  if (auto h = History::open(path); !h) return h.error();
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  db::Db conn(raw);
  if (rc != SQLITE_OK) {
    return base::errorf("%s: %s", path, raw != nullptr ? sqlite3_errmsg(raw) : "cannot open");
  }
  sqlite3_busy_timeout(conn.get(), kBusyTimeoutMs);
  auto impl = std::make_unique<Impl>();
  impl->conn = std::move(conn);
  impl->path = path;
  impl->options = std::move(options);
  if (impl->options.syslogSocket.empty()) impl->options.syslogSocket = platform::kSyslogSocket;
  return std::unique_ptr<Audit>(new Audit(std::move(impl)));
}

base::Status Audit::record(AuditEvent e) {
  if (e.timeMs == 0) e.timeMs = unixMillisNow();
  {
    std::lock_guard lock(impl_->mu);
    db::Stmt s(impl_->conn.get(),
               "INSERT INTO audit(time_ms, operator, address, action, target, detail) "
               "VALUES(?, ?, ?, ?, ?, ?)");
    s.bind(1, e.timeMs).bind(2, e.operatorName).bind(3, e.address).bind(4, e.action);
    s.bind(5, e.target).bind(6, e.detail);
    if (auto st = s.run("audit"); !st) return base::wrap(impl_->path + ": %w", st.error());
  }
  if (impl_->options.syslog) return platform::sendSyslog("tova-ctl", auditJson(e), impl_->options.syslogSocket);
  return {};
}

base::Result<std::vector<AuditEvent>> Audit::query(std::int64_t sinceMs, std::int64_t untilMs) {
  std::lock_guard lock(impl_->mu);
  db::Stmt s(impl_->conn.get(),
             "SELECT time_ms, operator, address, action, target, detail FROM audit "
             "WHERE time_ms >= ?1 AND (?2 = 0 OR time_ms < ?2) ORDER BY time_ms, rowid");
  if (!s.ok()) return base::wrap(impl_->path + ": %w", db::error(impl_->conn.get(), "audit"));
  s.bind(1, sinceMs).bind(2, untilMs);
  std::vector<AuditEvent> out;
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) {
    out.push_back({s.integer(0), s.text(1), s.text(2), s.text(3), s.text(4), s.text(5)});
  }
  if (rc != SQLITE_DONE) return base::wrap(impl_->path + ": %w", db::error(impl_->conn.get(), "audit"));
  return out;
}

}  // namespace control
