// The snippet library in a real history file.
#include "control/snippet_store.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/random.h"
#include "control/history.h"

namespace control {
namespace {

class SnippetStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tova-snippets-" + base::randHex(8));
    ASSERT_TRUE(std::filesystem::create_directory(dir_));
    file_ = (dir_ / "history.sqlite").string();
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::unique_ptr<SnippetStore> open(SnippetStore::Access a = SnippetStore::Access::kWrite) {
    auto s = SnippetStore::open(file_, a);
    EXPECT_TRUE(s.ok()) << s.error().text();
    return s.ok() ? std::move(*s) : nullptr;
  }
  std::filesystem::path dir_;
  std::string file_;
};

TEST_F(SnippetStoreTest, VariantsAreAddedReplacedAndRemoved) {
  auto store = open();
  ASSERT_TRUE(store);
  const SnippetVariant win{.os = "windows",
                           .mode = SnippetMode::kWords,
                           .words = {"ping", "-n", "4", "{host}", ""},
                           .line = {}};
  const SnippetVariant lin{
      .os = "linux", .mode = SnippetMode::kShell, .words = {}, .line = "ping -c 4 {host}\n"};
  auto r = store->setVariant("ping", std::string("connectivity"), lin);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_FALSE(*r);
  r = store->setVariant("ping", std::nullopt, win);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_FALSE(*r);

  // Another connection to the file sees it, the variants in their order, an empty word kept.
  {
    auto reader = open(SnippetStore::Access::kRead);
    ASSERT_TRUE(reader);
    auto found = reader->find("ping");
    ASSERT_TRUE(found.ok() && found->has_value());
    EXPECT_EQ(**found, (Snippet{.name = "ping", .description = "connectivity",
                                .variants = {win, lin}}));
  }

  SnippetVariant lin2 = lin;
  lin2.line = "ping -c 1 {host}";
  r = store->setVariant("ping", std::string("new"), lin2);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  auto found = store->find("ping");
  ASSERT_TRUE(found.ok() && found->has_value());
  EXPECT_EQ((*found)->description, "new");
  EXPECT_EQ((*found)->variants.back(), lin2);

  // A variant that fails the check is not saved.
  SnippetVariant unsafe = lin;
  unsafe.line = "echo '{host}'";
  r = store->setVariant("ping", std::nullopt, unsafe);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("inside '...'"), std::string::npos);
  EXPECT_EQ((*store->find("ping"))->variants.back(), lin2);

  auto gone = store->remove("ping", std::string("linux"));
  ASSERT_TRUE(gone.ok());
  EXPECT_TRUE(*gone);
  EXPECT_EQ((*store->find("ping"))->variants, std::vector<SnippetVariant>{win});
  EXPECT_FALSE(*store->remove("ping", std::string("linux")));
  EXPECT_TRUE(*store->remove("ping", std::string("windows")));  // the last: the snippet goes
  EXPECT_FALSE(store->find("ping")->has_value());
  EXPECT_FALSE(*store->remove("ping"));
  auto all = store->list();
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(all->empty());
}

TEST_F(SnippetStoreTest, StarterSetKeepsWhatTheOperatorChanged) {
  auto store = open();
  ASSERT_TRUE(store);
  const SnippetVariant mine{
      .os = "linux", .mode = SnippetMode::kWords, .words = {"ping", "{host}"}, .line = {}};
  ASSERT_TRUE(store->setVariant("ping", std::string("mine"), mine).ok());
  int added = 0;
  for (const Snippet& s : starterSnippets()) {
    auto r = store->addIfMissing(s);
    ASSERT_TRUE(r.ok()) << r.error().text();
    added += *r ? 1 : 0;
  }
  EXPECT_EQ(added, 5);
  auto all = store->list();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 6u);
  for (const Snippet& s : *all) {
    if (s.name == "ping") {
      EXPECT_EQ(s.variants, std::vector<SnippetVariant>{mine});
    } else {
      const auto starter = starterSnippets();
      EXPECT_NE(std::find(starter.begin(), starter.end(), s), starter.end()) << s.name;
    }
  }
  for (const Snippet& s : starterSnippets()) EXPECT_FALSE(*store->addIfMissing(s));
}

TEST_F(SnippetStoreTest, SharesTheHistoryFile) {
  // The history's own file, with its commands, gets the library; and reading needs the file.
  EXPECT_FALSE(SnippetStore::open(file_, SnippetStore::Access::kRead).ok());
  {
    auto h = History::open(file_);
    ASSERT_TRUE(h.ok());
  }
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->addIfMissing(starterSnippets()[0]).ok());
  auto h = History::open(file_, History::Access::kRead);
  ASSERT_TRUE(h.ok()) << h.error().text();
  auto list = (*h)->list({});
  EXPECT_TRUE(list.ok());
}

}  // namespace
}  // namespace control
