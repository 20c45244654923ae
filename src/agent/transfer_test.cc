#include "agent/transfer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/random.h"
#include "platform/file_piece.h"

namespace tova {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string u8(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tova-transfer-" + base::randHex(8));
    ASSERT_TRUE(fs::create_directory(dir_));
    path_ = u8(dir_ / "ziel.bin");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string part() const {
    std::ifstream in(fs::path(dir_ / "ziel.bin.tova-teil"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
  std::string path_;
};

// Pieces taken up out of order by several threads are written in the order of their offsets.
TEST_F(TransferTest, PiecesOvertakenOnTheirWayAreWrittenInOrder) {
  ASSERT_TRUE(writePieceInOrder(path_, 0, "aaaa", true).ok());
  const std::vector<std::pair<std::int64_t, std::string>> pieces = {
      {16, "eeee"}, {8, "cccc"}, {12, "dddd"}, {4, "bbbb"}};
  std::vector<std::thread> threads;
  std::vector<base::Result<std::int64_t>> got(pieces.size(), base::Error("not run"));
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    threads.emplace_back([&, i] {
      got[i] = writePieceInOrder(path_, pieces[i].first, pieces[i].second, false, 5s);
    });
    std::this_thread::sleep_for(5ms);  // the later pieces first
  }
  for (std::thread& t : threads) t.join();
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    ASSERT_TRUE(got[i].ok()) << got[i].error().text();
    EXPECT_GE(*got[i], pieces[i].first + 4);
  }
  EXPECT_EQ(part(), "aaaabbbbccccddddeeee");
}

// A piece whose predecessor never comes is refused after the wait, as before, and leaves the
// part file as it was; the offset 0 and the piece that makes the file never wait.
TEST_F(TransferTest, APieceBeyondTheEndIsRefusedAfterTheWait) {
  ASSERT_TRUE(writePieceInOrder(path_, 0, "aaaa", true).ok());
  const auto t0 = std::chrono::steady_clock::now();
  auto gap = writePieceInOrder(path_, 8, "cccc", false, 100ms);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
  ASSERT_FALSE(gap.ok());
  EXPECT_NE(gap.error().text().find("hinter dem ende"), std::string::npos) << gap.error().text();
  EXPECT_EQ(part(), "aaaa");
  const auto t1 = std::chrono::steady_clock::now();
  auto probe = writePieceInOrder(path_, 0, "", false, 5s);
  ASSERT_TRUE(probe.ok());
  EXPECT_EQ(*probe, 4);
  ASSERT_TRUE(writePieceInOrder(path_, 0, "xy", true, 5s).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 1s);
  EXPECT_EQ(part(), "xy");
}

}  // namespace
}  // namespace tova
