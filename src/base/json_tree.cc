#include "base/json_tree.h"

// Boost.JSON compiled into this file alone, header-only.
#include <boost/json/src.hpp>

#include "base/format.h"

namespace base::json {
namespace {

bool hex4(std::string_view s, std::size_t at, unsigned& out) {
  if (s.size() < at + 4) return false;
  out = 0;
  for (std::size_t k = at; k < at + 4; ++k) {
    const char c = s[k];
    unsigned d = 0;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    out = out * 16 + d;
  }
  return true;
}

// Every "\uXXXX" that is a UTF-16 half without its partner becomes "\uFFFD" (the same length,
// so byte positions in errors stay those of the input). Escapes are walked pairwise, so "\\u"
// is no escape of u; a backslash outside a string is an error to the parser anyway.
std::string mendLoneHalves(std::string_view s) {
  std::string out(s);
  for (std::size_t i = 0; i + 1 < s.size();) {
    if (s[i] != '\\') {
      ++i;
      continue;
    }
    unsigned u = 0;
    if (s[i + 1] != 'u' || !hex4(s, i + 2, u)) {
      i += 2;
      continue;
    }
    if (u >= 0xD800 && u <= 0xDBFF) {
      unsigned low = 0;
      if (s.substr(i + 6, 2) == "\\u" && hex4(s, i + 8, low) && low >= 0xDC00 && low <= 0xDFFF) {
        i += 12;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) out.replace(i + 2, 4, "FFFD");
    i += 6;
  }
  return out;
}

}  // namespace

base::Result<Value> read(std::string_view text, ReadOptions options) {
  std::string mended;
  if (options.lenient && text.find("\\u") != std::string_view::npos) {
    mended = mendLoneHalves(text);
    text = mended;
  }
  boost::json::parse_options po;
  po.max_depth = options.maxDepth;
  po.allow_invalid_utf8 = options.lenient;
  boost::json::parser p({}, po);
  boost::system::error_code ec;
  const std::size_t n = p.write(text.data(), text.size(), ec);
  if (ec) return base::errorf("JSON at byte %d: %s", n, ec.message());
  return p.release();
}

const Value* member(const Value& v, std::string_view name) {
  const Object* o = v.if_object();
  return o == nullptr ? nullptr : o->if_contains(boost::json::string_view(name.data(), name.size()));
}

std::string stringOf(const Value& v, std::string_view name) {
  const Value* m = member(v, name);
  return m != nullptr && m->is_string() ? text(m->get_string()) : std::string();
}

std::string write(const Value& v) { return boost::json::serialize(v); }

}  // namespace base::json
