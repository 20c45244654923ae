// The console echo of one command's output: chunks from both streams are cut into lines, and
// each line is rendered safely and shown behind the command's tag in one console write.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace tova {

class echo {
 public:
  explicit echo(std::string tag) : tag_(std::move(tag)) {}
  echo(const echo&) = delete;
  echo& operator=(const echo&) = delete;

  // Shows every line that the chunk completes and keeps the rest; a carriage return right
  // before a line feed is dropped.
  void write(std::string_view chunk);
  // Shows what no line feed ended, unchanged.
  void flush();

 private:
  // Renders and writes one console line; mu_ is held.
  void line(std::string_view bytes);

  std::mutex mu_;  // guards part_ and orders this echo's console lines
  const std::string tag_;
  std::string part_;
};

// An echo whose tag is the given text, unchanged.
std::unique_ptr<echo> newEcho(std::string tag);

}  // namespace tova
