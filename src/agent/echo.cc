#include "agent/echo.h"

#include <cstddef>

#include "base/render.h"
#include "base/console.h"

namespace tova {

std::unique_ptr<echo> newEcho(std::string tag) {
  return std::make_unique<echo>(std::move(tag));
}

void echo::write(std::string_view chunk) {
  std::lock_guard lock(mu_);
  // Lines completed by the chunk are cut from the pending bytes followed by the chunk itself;
  // only the unfinished rest is copied into part_.
  std::size_t start = 0;
  std::size_t nl = chunk.find('\n');
  if (nl == std::string_view::npos) {
    part_.append(chunk);
    return;
  }
  if (!part_.empty()) {
    part_.append(chunk.substr(0, nl));
    std::string_view first = part_;
    if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
    line(first);
    part_.clear();
    start = nl + 1;
    nl = chunk.find('\n', start);
  }
  while (nl != std::string_view::npos) {
    std::string_view l = chunk.substr(start, nl - start);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    line(l);
    start = nl + 1;
    nl = chunk.find('\n', start);
  }
  part_.append(chunk.substr(start));
}

void echo::flush() {
  std::lock_guard lock(mu_);
  if (part_.empty()) return;
  line(part_);
  std::string().swap(part_);
}

void echo::line(std::string_view bytes) {
  std::string out;
  out.reserve(10 + tag_.size() + 5 + bytes.size() + 1);
  out.append(10, ' ');
  out += tag_;
  out += " \u2502 ";
  base::zeigeZeile(out, bytes);
  out += '\n';
  base::writeConsole(out);
}

}  // namespace tova
