// The JSON tree (Boost.JSON) for everything that is not the protocol: the page's messages, the
// answers of the broker's dynamic-security plugin, the test data files. The protocol's own
// messages keep proto's exact reader: its rules are the protocol's.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/result.h"

namespace base::json {

using Value = boost::json::value;
using Object = boost::json::object;
using Array = boost::json::array;

struct ReadOptions {
  std::size_t maxDepth = 64;  // containers nested deeper are an error
  // For text from outside that is rendered before it is shown: bytes that are not UTF-8 stay
  // as they came, and a lone UTF-16 half ("\ud800" without its partner) reads as U+FFFD.
  bool lenient = false;
};

// One JSON value, the whole text. Errors: "JSON at byte N: <what>".
base::Result<Value> read(std::string_view text, ReadOptions options = {});

// The member of an object (nullptr when v is no object or has no such member; of duplicate
// names the last one counts).
const Value* member(const Value& v, std::string_view name);
// A string member's text, or "" when it is absent or not a string.
std::string stringOf(const Value& v, std::string_view name);
inline std::string text(const boost::json::string& s) { return std::string(s.data(), s.size()); }
// The value as compact JSON text.
std::string write(const Value& v);

}  // namespace base::json
