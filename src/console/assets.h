// The page's files, compiled into the program from src/console/web.
#pragma once

#include <cstddef>
#include <string_view>

namespace console {

struct Asset {
  const char* path;  // "/index.html", "/app.js", ...
  const char* contentType;
  const unsigned char* data;
  std::size_t size;

  std::string_view body() const { return {reinterpret_cast<const char*>(data), size}; }
};

extern const Asset kAssets[];
extern const std::size_t kAssetCount;

// The file served at path ("/" is the page itself); nullptr for any other path.
const Asset* findAsset(std::string_view path);

}  // namespace console
