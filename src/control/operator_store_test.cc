#include "control/operator_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "control/history.h"

namespace control {
namespace {

Operator make(std::string name, Role role, std::vector<std::string> agents = {}) {
  Operator op;
  op.name = std::move(name);
  op.displayName = "Display " + op.name;
  op.role = role;
  op.agents = std::move(agents);
  op.passwordHash = "$argon2id$v=19$m=65536,t=2,p=1$c2FsdA$aGFzaA";
  op.createdMs = 1700000000000;
  return op;
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/operator_store_test.XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Both stores pass the same cases.
class OperatorStoreTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (std::string(GetParam()) == "memory") {
      store_ = std::make_unique<MemoryOperatorStore>();
    } else {
      auto s = SqliteOperatorStore::open(dir_.file("team.sqlite"));
      ASSERT_TRUE(s) << s.error().text();
      store_ = std::move(*s);
    }
  }
  TempDir dir_;
  std::unique_ptr<OperatorStore> store_;
};

TEST_P(OperatorStoreTest, AddFindListUpdateRemove) {
  OperatorStore& st = *store_;
  Operator anna = make("anna", Role::kAdmin);
  anna.totpSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
  anna.totpEnabled = true;
  anna.totpLastStep = 1234;
  anna.recoveryHashes = {std::string(64, 'a'), std::string(64, 'b')};
  ASSERT_TRUE(st.add(anna));
  ASSERT_TRUE(st.add(make("bert", Role::kOperator, {"buero-*", "kasse"})));
  ASSERT_TRUE(st.add(make("carl", Role::kViewer)));

  auto again = st.add(make("anna", Role::kViewer));
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::is(again.error(), kErrOperatorExists));

  auto found = st.find("anna");
  ASSERT_TRUE(found && *found);
  const Operator& a = **found;
  EXPECT_EQ(a.displayName, "Display anna");
  EXPECT_EQ(a.role, Role::kAdmin);
  EXPECT_EQ(a.passwordHash, anna.passwordHash);
  EXPECT_EQ(a.totpSecret, anna.totpSecret);
  EXPECT_TRUE(a.totpEnabled);
  EXPECT_EQ(a.totpLastStep, 1234);
  EXPECT_EQ(a.recoveryHashes, anna.recoveryHashes);
  EXPECT_EQ(a.createdMs, 1700000000000);

  auto missing = st.find("dora");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  auto all = st.list();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].name, "anna");
  EXPECT_EQ((*all)[1].name, "bert");
  EXPECT_EQ((*all)[1].agents, (std::vector<std::string>{"buero-*", "kasse"}));
  EXPECT_EQ((*all)[2].name, "carl");

  Operator bert = (*all)[1];
  bert.agents = {"lager-?"};
  bert.displayName = "Bert Neu";
  bert.recoveryHashes = {std::string(64, 'c')};
  ASSERT_TRUE(st.update(bert));
  auto b = st.find("bert");
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*b)->agents, std::vector<std::string>{"lager-?"});
  EXPECT_EQ((*b)->displayName, "Bert Neu");
  EXPECT_EQ((*b)->recoveryHashes, std::vector<std::string>{std::string(64, 'c')});

  auto ghost = st.update(make("dora", Role::kViewer));
  ASSERT_FALSE(ghost);
  EXPECT_TRUE(base::is(ghost.error(), kErrNoOperator));

  ASSERT_TRUE(st.remove("carl"));
  auto gone = st.remove("carl");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::is(gone.error(), kErrNoOperator));
  all = st.list();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
}

TEST_P(OperatorStoreTest, RefusesInvalidOperators) {
  Operator badName = make("Anna", Role::kViewer);
  Operator badDisplay = make("anna", Role::kViewer);
  badDisplay.displayName = "Anna\nRoot";
  Operator badPattern = make("anna", Role::kOperator, {"buero *"});
  Operator emptyPattern = make("anna", Role::kOperator, {""});
  for (const Operator* op : {&badName, &badDisplay, &badPattern, &emptyPattern}) {
    EXPECT_FALSE(store_->add(*op)) << op->name << " " << op->displayName;
  }
  auto all = store_->list();
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
}

TEST_P(OperatorStoreTest, KeepsOneAdmin) {
  OperatorStore& st = *store_;
  ASSERT_TRUE(st.add(make("anna", Role::kAdmin)));
  ASSERT_TRUE(st.add(make("bert", Role::kOperator)));
  auto demote = st.update(make("anna", Role::kOperator));
  ASSERT_FALSE(demote);
  EXPECT_TRUE(base::is(demote.error(), kErrLastAdmin));
  auto rm = st.remove("anna");
  ASSERT_FALSE(rm);
  EXPECT_TRUE(base::is(rm.error(), kErrLastAdmin));
  // A second admin, and the first may go.
  ASSERT_TRUE(st.update(make("bert", Role::kAdmin)));
  EXPECT_TRUE(st.update(make("anna", Role::kViewer)));
  EXPECT_TRUE(st.remove("anna"));
  EXPECT_TRUE(st.update(make("bert", Role::kAdmin)));  // staying admin is no change of role
}

TEST_P(OperatorStoreTest, StepsAndRecoveryCodesAreUsedOnce) {
  OperatorStore& st = *store_;
  Operator anna = make("anna", Role::kOperator);
  anna.recoveryHashes = {std::string(64, 'a'), std::string(64, 'b')};
  ASSERT_TRUE(st.add(anna));
  const struct {
    std::int64_t step;
    bool ok;
  } steps[] = {{100, true}, {100, false}, {99, false}, {101, true}, {5, false}, {200, true}};
  for (const auto& c : steps) {
    auto r = st.useTotpStep("anna", c.step);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.ok) << c.step;
  }
  auto a = st.find("anna");
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->totpLastStep, 200);

  auto used = st.useRecoveryCode("anna", std::string(64, 'b'));
  ASSERT_TRUE(used);
  EXPECT_TRUE(*used);
  used = st.useRecoveryCode("anna", std::string(64, 'b'));
  ASSERT_TRUE(used);
  EXPECT_FALSE(*used);
  a = st.find("anna");
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->recoveryHashes, std::vector<std::string>{std::string(64, 'a')});

  auto nobody = st.useTotpStep("dora", 1);
  ASSERT_FALSE(nobody);
  EXPECT_TRUE(base::is(nobody.error(), kErrNoOperator));
  auto nobodyCode = st.useRecoveryCode("dora", std::string(64, 'a'));
  ASSERT_FALSE(nobodyCode);
  EXPECT_TRUE(base::is(nobodyCode.error(), kErrNoOperator));
}

TEST_P(OperatorStoreTest, PasswordAndSecondFactorChangeAloneLeaveTheRest) {
  OperatorStore& st = *store_;
  ASSERT_TRUE(st.add(make("anna", Role::kAdmin)));
  ASSERT_TRUE(st.add(make("bert", Role::kOperator, {"buero-*"})));
  // An admin makes bert a viewer of kasse meanwhile; bert's login then changes his own parts.
  ASSERT_TRUE(st.update(make("bert", Role::kViewer, {"kasse"})));
  ASSERT_TRUE(st.setPassword("bert", "$argon2id$new"));
  SecondFactor f;
  f.totpSecret = "GEZDGNBV";
  f.totpEnabled = true;
  f.totpLastStep = 7;
  f.recoveryHashes = {std::string(64, 'd'), std::string(64, 'e')};
  ASSERT_TRUE(st.setSecondFactor("bert", f));
  auto b = st.find("bert");
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*b)->role, Role::kViewer);
  EXPECT_EQ((*b)->agents, std::vector<std::string>{"kasse"});
  EXPECT_EQ((*b)->passwordHash, "$argon2id$new");
  EXPECT_EQ((*b)->totpSecret, "GEZDGNBV");
  EXPECT_TRUE((*b)->totpEnabled);
  EXPECT_EQ((*b)->totpLastStep, 7);
  EXPECT_EQ((*b)->recoveryHashes, f.recoveryHashes);
  // Reset: nothing left of it.
  ASSERT_TRUE(st.setSecondFactor("bert", {}));
  b = st.find("bert");
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*b)->totpSecret, "");
  EXPECT_FALSE((*b)->totpEnabled);
  EXPECT_EQ((*b)->totpLastStep, -1);
  EXPECT_TRUE((*b)->recoveryHashes.empty());
  EXPECT_EQ((*b)->passwordHash, "$argon2id$new");

  auto nobody = st.setPassword("dora", "x");
  ASSERT_FALSE(nobody);
  EXPECT_TRUE(base::is(nobody.error(), kErrNoOperator));
  auto nobody2 = st.setSecondFactor("dora", f);
  ASSERT_FALSE(nobody2);
  EXPECT_TRUE(base::is(nobody2.error(), kErrNoOperator));
}

INSTANTIATE_TEST_SUITE_P(Stores, OperatorStoreTest, ::testing::Values("memory", "sqlite"));

TEST(SqliteOperatorStore, SharesTheHistoryFileAndLeavesItsSchema) {
  TempDir dir;
  const std::string path = dir.file("state/history.sqlite");
  {
    auto h = History::open(path);
    ASSERT_TRUE(h) << h.error().text();
  }
  {
    auto st = SqliteOperatorStore::open(path);
    ASSERT_TRUE(st) << st.error().text();
    ASSERT_TRUE((*st)->add(make("anna", Role::kAdmin)));
  }
  // The history opens the file as before, at its own schema version.
  auto h = History::open(path);
  ASSERT_TRUE(h) << h.error().text();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(stmt, 0), kHistorySchemaVersion);
  sqlite3_finalize(stmt);
  sqlite3_close(db);

  // A store opened before the history made the file: the history still makes its tables.
  const std::string fresh = dir.file("fresh.sqlite");
  {
    auto st = SqliteOperatorStore::open(fresh);
    ASSERT_TRUE(st) << st.error().text();
    struct stat info{};
    ASSERT_EQ(::stat(fresh.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
  auto h2 = History::open(fresh);
  ASSERT_TRUE(h2) << h2.error().text();
  auto again = SqliteOperatorStore::open(fresh);
  ASSERT_TRUE(again) << again.error().text();
  auto all = (*again)->list();
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
}

TEST(SqliteOperatorStore, TwoConnectionsRacingWithOneCodeLetOneWin) {
  TempDir dir;
  const std::string path = dir.file("team.sqlite");
  auto a = SqliteOperatorStore::open(path);
  auto b = SqliteOperatorStore::open(path);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*a)->add(make("anna", Role::kOperator)));
  for (std::int64_t step = 1; step <= 50; ++step) {
    std::atomic<int> wins{0};
    std::atomic<int> errors{0};
    auto race = [&](OperatorStore& st) {
      auto r = st.useTotpStep("anna", step);
      if (!r) ++errors;
      else if (*r) ++wins;
    };
    std::thread t1([&] { race(**a); });
    std::thread t2([&] { race(**b); });
    t1.join();
    t2.join();
    EXPECT_EQ(errors.load(), 0);
    EXPECT_EQ(wins.load(), 1) << step;
  }
}

}  // namespace
}  // namespace control
