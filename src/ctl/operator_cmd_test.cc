#include "ctl/operator_cmd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "control/operator_store.h"
#include "control/password.h"
#include "control/audit.h"
#include "ctl/audit_cmd.h"
#include "ctl/commands.h"

namespace ctl {
namespace {

class OperatorCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/operator_cmd_test.XXXXXX";
    dir_ = mkdtemp(tmpl);
    db_ = dir_ + "/history.sqlite";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string passwordFile(const std::string& name, const std::string& content,
                           int mode = 0600) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << content;
    ::chmod(path.c_str(), static_cast<mode_t>(mode));
    return path;
  }

  // Runs tova-ctl operator ARGS... on the test's file; the exit code, and what it printed.
  int run(std::vector<std::string> args, std::string* out = nullptr) {
    args.push_back("--history");
    args.push_back(db_);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int rc = cmdOperator(args);
    std::fflush(stdout);
    std::fflush(stderr);
    const std::string o = testing::internal::GetCapturedStdout();
    const std::string e = testing::internal::GetCapturedStderr();
    if (out != nullptr) *out = o + e;
    return rc;
  }

  std::optional<control::Operator> stored(const std::string& name) {
    auto st = control::SqliteOperatorStore::open(db_);
    if (!st) return std::nullopt;
    auto op = (*st)->find(name);
    return op ? *op : std::nullopt;
  }

  std::string dir_, db_;
};

bool verifies(const control::Operator& op, std::string password) {
  auto s = control::Secret::take(password);
  return s && control::verifyPassword(op.passwordHash, *s);
}

TEST_F(OperatorCmdTest, AddsOperatorsWithPasswordsFromAPrivateFile) {
  const std::string pw = passwordFile("pw", "geheim-123\nrest of the file\n");
  const struct {
    std::vector<std::string> args;
    int rc;
    std::string says;
  } cases[] = {
      {{"add", "anna", "--role", "admin", "--display", "Anna Beispiel", "--password-file", pw},
       0, "added anna (admin)"},
      {{"add", "bert", "--role", "operator", "--agents", "buero-*", "kasse", "--password-file",
        pw},
       0, "added bert (operator)"},
      {{"add", "carl", "--role", "viewer", "--password-file", pw}, 0, "added carl (viewer)"},
      {{"add", "anna", "--role", "viewer", "--password-file", pw}, 1,
       "an operator of that name exists"},
      {{"add", "dora", "--role", "boss", "--password-file", pw}, kExitUsage, "--role is"},
      {{"add", "dora", "--password-file", pw}, kExitUsage, "needs --role"},
      {{"add", "Dora", "--role", "viewer", "--password-file", pw}, kExitUsage, "lower-case"},
      {{"add", "dora", "extra", "--role", "viewer", "--password-file", pw}, kExitUsage,
       "patterns come after --agents"},
      {{"add", "dora", "--role", "viewer", "--display", "Dora\x1b[2J", "--password-file", pw},
       kExitUsage, "only printable"},
      {{"add", "dora", "--role", "viewer", "--password", "geheim-123"}, kExitUsage, ""},
      {{"add", "dora", "--role", "viewer", "--password-file", passwordFile("short", "kurz\n")}, 1,
       "at least 8 characters"},
      {{"add", "dora", "--role", "viewer", "--password-file",
        passwordFile("open", "geheim-123\n", 0644)},
       1, ""},
      {{"add", "dora", "--role", "viewer", "--password-file", dir_ + "/missing"}, 1, "missing"},
      {{"remove", "dora", "--password-file", pw}, kExitUsage, "for add and passwd"},
      {{"list", "--role", "admin"}, kExitUsage, "for add"},
      {{"frobnicate"}, kExitUsage, "unknown operator command"},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(run(c.args, &out), c.rc) << c.args[0] << " " << c.args[1] << ": " << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    EXPECT_EQ(out.find("geheim"), std::string::npos) << out;
  }
  EXPECT_FALSE(stored("dora"));
  auto anna = stored("anna");
  ASSERT_TRUE(anna);
  EXPECT_EQ(anna->displayName, "Anna Beispiel");
  EXPECT_EQ(anna->role, control::Role::kAdmin);
  EXPECT_TRUE(verifies(*anna, "geheim-123"));
  EXPECT_FALSE(verifies(*anna, "geheim-123\nrest of the file"));
  EXPECT_EQ(anna->passwordHash.find("geheim"), std::string::npos);
  auto bert = stored("bert");
  ASSERT_TRUE(bert);
  EXPECT_EQ(bert->agents, (std::vector<std::string>{"buero-*", "kasse"}));
  EXPECT_EQ(bert->displayName, "bert");

  std::string listing;
  ASSERT_EQ(run({"list"}, &listing), 0);
  EXPECT_NE(listing.find("anna"), std::string::npos);
  EXPECT_NE(listing.find("Anna Beispiel"), std::string::npos);
  EXPECT_NE(listing.find("buero-* kasse"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("argon2"), std::string::npos);
}

TEST_F(OperatorCmdTest, ChangesPasswordsResetsTheSecondFactorKeepsAnAdmin) {
  const std::string pw = passwordFile("pw", "erstes-passwort\n");
  ASSERT_EQ(run({"add", "anna", "--role", "admin", "--password-file", pw}), 0);
  ASSERT_EQ(run({"add", "bert", "--role", "operator", "--password-file", pw}), 0);

  ASSERT_EQ(run({"passwd", "bert", "--password-file", passwordFile("pw2", "zweites-passwort")}), 0);
  auto bert = stored("bert");
  ASSERT_TRUE(bert);
  EXPECT_TRUE(verifies(*bert, "zweites-passwort"));
  EXPECT_FALSE(verifies(*bert, "erstes-passwort"));
  EXPECT_TRUE(verifies(*stored("anna"), "erstes-passwort"));

  // An enrolled second factor, as the console leaves it.
  {
    auto st = control::SqliteOperatorStore::open(db_);
    ASSERT_TRUE(st);
    bert->totpSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
    bert->totpEnabled = true;
    bert->totpLastStep = 55;
    bert->recoveryHashes = {std::string(64, 'a')};
    ASSERT_TRUE((*st)->update(*bert));
  }
  std::string listing;
  ASSERT_EQ(run({"list"}, &listing), 0);
  EXPECT_NE(listing.find(" on "), std::string::npos) << listing;
  EXPECT_EQ(listing.find("GEZDGNBV"), std::string::npos);
  ASSERT_EQ(run({"reset-2fa", "bert"}), 0);
  bert = stored("bert");
  ASSERT_TRUE(bert);
  EXPECT_EQ(bert->totpSecret, "");
  EXPECT_FALSE(bert->totpEnabled);
  EXPECT_EQ(bert->totpLastStep, -1);
  EXPECT_TRUE(bert->recoveryHashes.empty());
  EXPECT_TRUE(verifies(*bert, "zweites-passwort"));  // the password stays

  std::string out;
  EXPECT_EQ(run({"remove", "anna"}, &out), 1);
  EXPECT_NE(out.find("last admin"), std::string::npos) << out;
  EXPECT_EQ(run({"passwd", "nobody", "--password-file", pw}, &out), 1);
  EXPECT_NE(out.find("no operator"), std::string::npos) << out;
  EXPECT_EQ(run({"remove", "bert"}), 0);
  EXPECT_FALSE(stored("bert"));
  EXPECT_EQ(run({"reset-2fa", "bert"}), 1);
}

// Each change of an operator is in the audit record with who made it; what failed is not, and
// neither the password, its hash nor a second factor's secret is anywhere in it.
TEST_F(OperatorCmdTest, ChangesAreAuditedWithoutSecrets) {
  const std::string pw = passwordFile("pw", "sehr-geheim-42\n");
  const std::vector<std::string> by = {"--by", "Anna Admin"};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), by.begin(), by.end());
    return run(args);
  };
  ASSERT_EQ(with({"add", "anna", "--role", "admin", "--password-file", pw}), 0);
  ASSERT_EQ(with({"add", "bert", "--role", "operator", "--agents", "buero-*", "--display",
                  "Bert B.", "--password-file", pw}), 0);
  {
    auto st = control::SqliteOperatorStore::open(db_);
    ASSERT_TRUE(st);
    auto bert = stored("bert");
    ASSERT_TRUE(bert);
    bert->totpSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
    bert->totpEnabled = true;
    ASSERT_TRUE((*st)->update(*bert));
  }
  ASSERT_EQ(with({"passwd", "bert", "--password-file", passwordFile("pw2", "noch-geheimer-43")}), 0);
  ASSERT_EQ(with({"reset-2fa", "bert"}), 0);
  ASSERT_EQ(with({"remove", "anna"}), 1);  // the last admin stays, and nothing is recorded
  ASSERT_EQ(with({"remove", "bert"}), 0);

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int rc = cmdAudit({"export", "--since", "1h", "--format", "json", "--history", db_});
  std::fflush(stdout);
  const std::string exported = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(rc, 0) << err;
  std::vector<std::string> lines;
  for (std::size_t at = 0, lf; (lf = exported.find('\n', at)) != std::string::npos; at = lf + 1) {
    lines.push_back(exported.substr(at, lf - at));
  }
  const std::string who = R"("operator":"Anna Admin","address":"local",)";
  const std::vector<std::string> want = {
      who + R"("action":"operator-add","target":"anna","detail":"role admin, display name anna"})",
      who + R"("action":"operator-add","target":"bert","detail":"role operator, agents buero-*, display name \"Bert B.\""})",
      who + R"("action":"operator-passwd","target":"bert","detail":""})",
      who + R"("action":"operator-reset-2fa","target":"bert","detail":""})",
      who + R"("action":"operator-remove","target":"bert","detail":""})",
  };
  ASSERT_EQ(lines.size(), want.size()) << exported;
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_TRUE(lines[i].starts_with("{\"time\":\"")) << lines[i];
    EXPECT_TRUE(lines[i].ends_with(want[i])) << lines[i] << "\nwant the end " << want[i];
  }
  // The whole file's audit table, not only what export shows.
  auto audit = control::Audit::open(db_);
  ASSERT_TRUE(audit.ok());
  auto all = (*audit)->query(0, 0);
  ASSERT_TRUE(all.ok());
  std::string everything;
  for (const control::AuditEvent& e : *all) everything += control::auditJson(e);
  for (const char* secret : {"sehr-geheim", "noch-geheimer", "argon2", "GEZDGNBV"}) {
    EXPECT_EQ(everything.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace ctl
