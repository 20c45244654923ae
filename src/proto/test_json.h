// The test data files (vectors, Ed25519 cases) as records the tests look into: read with the
// JSON tree of base/json_tree.h, numbers kept as their digits. Test code only.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_tree.h"

namespace proto::testjson {

struct Value {
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
  Type type = Type::kNull;
  bool boolean = false;
  std::string text;  // a string's UTF-8, or a number's digits
  std::vector<Value> array;
  std::map<std::string, Value> object;

  bool has(const std::string& key) const { return object.count(key) != 0; }
  const Value& operator[](const std::string& key) const {
    static const Value kNull;
    auto it = object.find(key);
    return it == object.end() ? kNull : it->second;
  }

  static Value of(const base::json::Value& j) {
    Value v;
    switch (j.kind()) {
      case boost::json::kind::null:
        break;
      case boost::json::kind::bool_:
        v.type = Type::kBool;
        v.boolean = j.get_bool();
        break;
      case boost::json::kind::int64:
      case boost::json::kind::uint64:
      case boost::json::kind::double_:
        v.type = Type::kNumber;
        v.text = base::json::write(j);
        break;
      case boost::json::kind::string:
        v.type = Type::kString;
        v.text = base::json::text(j.get_string());
        break;
      case boost::json::kind::array:
        v.type = Type::kArray;
        for (const base::json::Value& e : j.get_array()) v.array.push_back(of(e));
        break;
      case boost::json::kind::object:
        v.type = Type::kObject;
        for (const auto& m : j.get_object()) v.object[std::string(m.key())] = of(m.value());
        break;
    }
    return v;
  }
};

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // False on a syntax fault.
  bool parse(Value& out) {
    auto tree = base::json::read(s_, {.maxDepth = 1000});
    if (!tree) return false;
    out = Value::of(*tree);
    return true;
  }

 private:
  std::string_view s_;
};

}  // namespace proto::testjson
