#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/format.h"
#include "base/random.h"
#include "platform/files.h"

namespace platform {
namespace {

class PosixFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tova-files-" + base::randHex(8));
    ASSERT_TRUE(std::filesystem::create_directory(dir_));
    oldMask_ = ::umask(0);
  }
  void TearDown() override {
    ::umask(oldMask_);
    std::filesystem::remove_all(dir_);
  }
  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 0777;
  }
  std::filesystem::path dir_;
  mode_t oldMask_ = 0;
};

TEST_F(PosixFilesTest, ModesAsWrittenWhateverTheUmask) {
  for (mode_t mask : {0u, 022u, 077u}) {
    ::umask(mask);
    const std::string priv = (dir_ / base::format("priv-%d", mask)).string();
    const std::string shared = (dir_ / base::format("shared-%d", mask)).string();
    ASSERT_TRUE(writeNewFile(priv, "k", FileAccess::kOwnerOnly).ok());
    ASSERT_TRUE(writeNewFile(shared, "p", FileAccess::kShared).ok());
    EXPECT_EQ(modeOf(priv), 0600u) << mask;
    EXPECT_EQ(modeOf(shared), 0644u & ~mask) << mask;
  }
}

TEST_F(PosixFilesTest, PrivateFileRefusedWhenGroupOrOthersMayReadIt) {
  const std::string file = (dir_ / "key").string();
  ASSERT_TRUE(writeNewFile(file, "secret", FileAccess::kOwnerOnly).ok());
  for (mode_t mode : {0640u, 0604u, 0644u, 0610u, 0602u}) {
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    auto got = readPrivateFile(file);
    ASSERT_FALSE(got.ok()) << std::oct << mode;
    EXPECT_EQ(got.error().text(),
              base::format("%s: readable by group or others (mode 0%d%d%d); run: chmod 600 %s",
                           file, (mode >> 6) & 7, (mode >> 3) & 7, mode & 7, file));
  }
  for (mode_t mode : {0600u, 0400u}) {
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    auto got = readPrivateFile(file);
    ASSERT_TRUE(got.ok()) << std::oct << mode << " " << got.error().text();
    EXPECT_EQ(*got, "secret");
  }
}

// A write that fails half way (here: the file size limit, as a full disk would) leaves no file
// behind, so the next keygen is not refused with "exists".
TEST_F(PosixFilesTest, FailedWriteLeavesNoFile) {
  const std::string file = (dir_ / "key").string();
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit small = old;
  small.rlim_cur = 4;
  const sighandler_t oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const base::Status st = writeNewFile(file, "longer than four bytes", FileAccess::kOwnerOnly);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text().rfind(file + ": ", 0), 0u) << st.error().text();
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(writeNewFile(file, "k", FileAccess::kOwnerOnly).ok());
}

}  // namespace
}  // namespace platform
