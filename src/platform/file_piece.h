// Pieces of files, read and written by the agent itself for the control side: a file is fetched
// and sent in pieces, and written in pieces into a file beside it that replaces it only at the
// end, so that an upload that breaks off leaves the old file as it was. Paths are UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace platform {

// True for a path that names the same file whatever the working directory is ("/x" on POSIX;
// "C:\x" or "\\server\share\x" on Windows).
bool isAbsolutePath(std::string_view path);

struct FilePiece {
  std::string bytes;      // at most the length asked for; fewer at the end of the file
  std::int64_t size = 0;  // the whole file's size
};

// The bytes of the regular file at path from offset on, at most length of them.
base::Result<FilePiece> readFilePiece(const std::string& path, std::int64_t offset,
                                      std::int64_t length);

// The file beside path that the pieces of an upload go into.
std::string partPath(const std::string& path);

// Writes bytes at offset into the part file of path, which create makes new and empty first;
// without create it must exist already. offset must not lie beyond its end. Returns the part
// file's size afterwards. Writing no bytes at offset 0 only tells that size.
base::Result<std::int64_t> writeFilePiece(const std::string& path, std::int64_t offset,
                                          std::string_view bytes, bool create);

// Puts the part file in the place of path, in one step where the system allows it.
base::Status replaceWithPart(const std::string& path);

}  // namespace platform
