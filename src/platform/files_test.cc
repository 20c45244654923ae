#include "platform/files.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/random.h"

namespace platform {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tova-files-" + base::randHex(8));
    ASSERT_TRUE(std::filesystem::create_directory(dir_));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const char* name) const { return (dir_ / name).string(); }
  std::filesystem::path dir_;
};

TEST_F(FilesTest, PrivateFileRoundTripsAndIsNeverOverwritten) {
  const std::string content("line\n\0binary\xff", 13);
  const std::string file = path("key");
  ASSERT_TRUE(writeNewFile(file, content, FileAccess::kOwnerOnly).ok());
  auto got = readPrivateFile(file);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, content);
  auto plain = readFile(file);
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  EXPECT_EQ(*plain, content);

  for (FileAccess access : {FileAccess::kOwnerOnly, FileAccess::kShared}) {
    const auto again = writeNewFile(file, "other", access);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().text().rfind(file + ": ", 0), 0u) << again.error().text();
  }
  EXPECT_EQ(*readFile(file), content);
}

TEST_F(FilesTest, MissingFilesAndFoldersAreErrorsNamingThePath) {
  const std::string missing = path("missing");
  for (const auto& r : {readFile(missing), readPrivateFile(missing)}) {
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find(missing), std::string::npos) << r.error().text();
  }
  EXPECT_FALSE(readFile(dir_.string()).ok());
  EXPECT_FALSE(writeNewFile(path("missing/file"), "x", FileAccess::kShared).ok());
}

}  // namespace
}  // namespace platform
