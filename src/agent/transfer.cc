#include "agent/transfer.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "platform/file_piece.h"

namespace tova {
namespace {

std::mutex writing;
std::condition_variable written;

// The size of the part file of path; -1 when it is not there.
std::int64_t partSize(const std::string& path) {
  const std::string part = platform::partPath(path);
  std::error_code ec;
  const auto size = std::filesystem::file_size(
      std::filesystem::path(std::u8string(part.begin(), part.end())), ec);
  return ec ? -1 : static_cast<std::int64_t>(size);
}

}  // namespace

base::Result<std::int64_t> writePieceInOrder(const std::string& path, std::int64_t offset,
                                             std::string_view bytes, bool create,
                                             std::chrono::milliseconds wait) {
  std::unique_lock lock(writing);
  if (!create && offset > 0) {
    const auto until = std::chrono::steady_clock::now() + wait;
    // A part file that is not there (yet) waits too: the piece that makes it may be behind.
    written.wait_until(lock, until, [&] { return offset <= partSize(path); });
  }
  base::Result<std::int64_t> size = platform::writeFilePiece(path, offset, bytes, create);
  lock.unlock();
  written.notify_all();
  return size;
}

}  // namespace tova
