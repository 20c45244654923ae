// The audit record on a real history file: events by time range, their JSON lines, and the
// system log as a daemon's socket of the test's own.
#include "control/audit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/random.h"
#include "control/history.h"

#if !defined(_WIN32)
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#endif

namespace control {
namespace {

class AuditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tova-audit-" + base::randHex(8));
    ASSERT_TRUE(std::filesystem::create_directory(dir_));
    const std::u8string f = (dir_ / "history.sqlite").u8string();
    file_.assign(f.begin(), f.end());
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path dir_;
  std::string file_;
};

TEST_F(AuditTest, EventsByTimeRangeOldestFirst) {
  auto audit = Audit::open(file_);
  ASSERT_TRUE(audit.ok()) << audit.error().text();
  const std::vector<AuditEvent> events = {
      {3000, "Anna Beispiel", "local", std::string(audit::kRun), "buero-1", "ipconfig /all"},
      {1000, "Bernd", "192.0.2.7", std::string(audit::kLoginFailed), "", ""},
      {2000, "Anna Beispiel", "local", std::string(audit::kStop), "buero-1", "c0ffee00"},
      {4000, "Anna Beispiel", "local", std::string(audit::kCodeMade), "s-4k2m", "30m"},
  };
  for (const AuditEvent& e : events) ASSERT_TRUE((*audit)->record(e).ok());

  const struct {
    std::int64_t since, until;
    std::vector<std::int64_t> times;
  } ranges[] = {
      {0, 0, {1000, 2000, 3000, 4000}},
      {2000, 4000, {2000, 3000}},  // since included, until not
      {4001, 0, {}},
      {0, 1000, {}},
  };
  for (const auto& r : ranges) {
    auto got = (*audit)->query(r.since, r.until);
    ASSERT_TRUE(got.ok()) << got.error().text();
    std::vector<std::int64_t> times;
    for (const AuditEvent& e : *got) times.push_back(e.timeMs);
    EXPECT_EQ(times, r.times) << r.since << ".." << r.until;
  }
  auto all = (*audit)->query(0, 0);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ((*all)[0], events[1]);  // every field as recorded

  // Another process's view of the same file, after a new event without a time of its own.
  const std::int64_t before = unixMillisNow();
  ASSERT_TRUE((*audit)->record({0, "Anna Beispiel", "local", std::string(audit::kLogout), "", ""}).ok());
  auto other = Audit::open(file_);
  ASSERT_TRUE(other.ok()) << other.error().text();
  auto late = (*other)->query(before, 0);
  ASSERT_TRUE(late.ok());
  ASSERT_EQ(late->size(), 1u);
  EXPECT_GE((*late)[0].timeMs, before);
  EXPECT_LE((*late)[0].timeMs, unixMillisNow());
}

TEST_F(AuditTest, JsonLines) {
  const struct {
    AuditEvent e;
    std::string want;
  } cases[] = {
      {{1767225600123, "Anna Beispiel", "local", "run", "buero-1", "ipconfig /all"},
       R"({"time":"2026-01-01T00:00:00.123Z","timeMs":1767225600123,"operator":"Anna Beispiel","address":"local","action":"run","target":"buero-1","detail":"ipconfig /all"})"},
      // Text from outside stays one line, with nothing a log reader would act on.
      {{5, "Eve\n{\"action\":\"logout\"}", "::1", "login-failed", "", "<b>\x1b[2J\xff"},
       R"({"time":"1970-01-01T00:00:00.005Z","timeMs":5,"operator":"Eve\n{\"action\":\"logout\"}","address":"::1","action":"login-failed","target":"","detail":"\u003cb\u003e\u001b[2J\ufffd"})"},
      // Invisible and direction-changing characters as escapes, letters as they are.
      {{5, "B\u00e4r \u202eX\u200b\U000e0001\u0085", "", "login", "", ""},
       R"({"time":"1970-01-01T00:00:00.005Z","timeMs":5,"operator":"Bär \u202eX\u200b\udb40\udc01\u0085","address":"","action":"login","target":"","detail":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(auditJson(c.e), c.want);
}

TEST_F(AuditTest, FromSeveralThreads) {
  auto audit = Audit::open(file_);
  ASSERT_TRUE(audit.ok()) << audit.error().text();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        EXPECT_TRUE((*audit)->record({1 + t * 100 + i, "op" + std::to_string(t), "local", "run", "a", ""}).ok());
      }
    });
  }
  for (std::thread& th : threads) th.join();
  auto all = (*audit)->query(0, 0);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 100u);
}

#if !defined(_WIN32)
TEST_F(AuditTest, EachEventAlsoToTheSystemLog) {
  const std::string socketPath = "/tmp/tova-audit-" + base::randHex(6) + ".sock";
  int daemon = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(daemon, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
  ASSERT_EQ(::bind(daemon, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);

  auto audit = Audit::open(file_, {.syslog = true, .syslogSocket = socketPath});
  ASSERT_TRUE(audit.ok()) << audit.error().text();
  const AuditEvent e{42, "Anna Beispiel", "local", "operator-add", "bernd", "role operator"};
  ASSERT_TRUE((*audit)->record(e).ok());
  char buf[1024];
  const ssize_t n = ::recv(daemon, buf, sizeof buf, MSG_DONTWAIT);
  ASSERT_GT(n, 0);
  const std::string got(buf, static_cast<std::size_t>(n));
  EXPECT_TRUE(got.ends_with("]: " + auditJson(e))) << got;
  EXPECT_TRUE(got.starts_with("<85>")) << got;

  // A log that is gone: the event is in the file all the same, and the error says why.
  ::close(daemon);
  ::unlink(socketPath.c_str());
  const base::Status st = (*audit)->record({43, "Anna Beispiel", "local", "logout", "", ""});
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().text().find("syslog"), std::string::npos) << st.error().text();
  auto all = (*audit)->query(0, 0);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 2u);
}
#endif

}  // namespace
}  // namespace control
