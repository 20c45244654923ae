#include "platform/file_piece.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "base/format.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

fs::path toPath(std::string_view utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

base::Error fileError(std::string_view what, const std::string& path, const std::error_code& ec) {
  return base::errorf("%s %s: %s", what, path, ec.message());
}

}  // namespace

bool isAbsolutePath(std::string_view path) {
  return !path.empty() && toPath(path).is_absolute();
}

base::Result<FilePiece> readFilePiece(const std::string& path, std::int64_t offset,
                                      std::int64_t length) {
  const fs::path p = toPath(path);
  std::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  if (ec) return fileError("open", path, ec);
  if (!fs::is_regular_file(st)) return base::errorf("open %s: keine gewöhnliche datei", path);
  std::ifstream in(p, std::ios::binary);
  if (!in) return base::errorf("open %s: nicht lesbar", path);
  in.seekg(0, std::ios::end);
  FilePiece piece;
  piece.size = static_cast<std::int64_t>(in.tellg());
  if (offset > piece.size) {
    return base::errorf("read %s: versatz %d hinter dem ende (%d bytes)", path, offset, piece.size);
  }
  const std::int64_t n = std::min(length, piece.size - offset);
  piece.bytes.resize(static_cast<std::size_t>(n));
  in.seekg(offset);
  in.read(piece.bytes.data(), n);
  if (in.gcount() != n) return base::errorf("read %s: gelesen %d von %d bytes", path, in.gcount(), n);
  return piece;
}

std::string partPath(const std::string& path) { return path + ".tova-teil"; }

base::Result<std::int64_t> writeFilePiece(const std::string& path, std::int64_t offset,
                                          std::string_view bytes, bool create) {
  const std::string part = partPath(path);
  const fs::path p = toPath(part);
  std::error_code ec;
  std::int64_t size = 0;
  if (create) {
    std::ofstream made(p, std::ios::binary | std::ios::trunc);
    if (!made) return base::errorf("create %s: nicht schreibbar", part);
  } else {
    const auto got = fs::file_size(p, ec);
    if (ec) return fileError("open", part, ec);
    size = static_cast<std::int64_t>(got);
  }
  if (offset > size) {
    return base::errorf("write %s: versatz %d hinter dem ende (%d bytes)", part, offset, size);
  }
  if (bytes.empty()) return size;
  std::fstream out(p, std::ios::binary | std::ios::in | std::ios::out);
  if (!out) return base::errorf("open %s: nicht schreibbar", part);
  out.seekp(offset);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.flush();
  if (!out) return base::errorf("write %s: fehlgeschlagen", part);
  return std::max(size, offset + static_cast<std::int64_t>(bytes.size()));
}

base::Status replaceWithPart(const std::string& path) {
  std::error_code ec;
  fs::rename(toPath(partPath(path)), toPath(path), ec);
  if (ec) return fileError("rename", partPath(path), ec);
  return {};
}

}  // namespace platform
