#include "console/json.h"

#include "base/format.h"
#include "base/json_tree.h"
#include "proto/proto.h"

namespace console {
namespace {

namespace json = boost::json;

base::Status take(const json::object& o, const char* name, std::string& out) {
  const json::value* v = o.if_contains(name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return base::errorf("%s: not a string", name);
  out.assign(v->as_string().data(), v->as_string().size());
  return {};
}

base::Status take(const json::object& o, const char* name, std::vector<std::string>& out) {
  const json::value* v = o.if_contains(name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return base::errorf("%s: not a list", name);
  for (const json::value& e : v->as_array()) {
    if (!e.is_string()) return base::errorf("%s: not a list of strings", name);
    out.emplace_back(e.as_string().data(), e.as_string().size());
  }
  return {};
}

base::Status take(const json::object& o, const char* name, std::int64_t& out) {
  const json::value* v = o.if_contains(name);
  if (v == nullptr || v->is_null()) return {};
  if (v->is_int64()) {
    out = v->as_int64();
  } else if (v->is_uint64() && v->as_uint64() <= 100000000) {
    out = static_cast<std::int64_t>(v->as_uint64());
  } else {
    return base::errorf("%s: not a whole number", name);
  }
  return {};
}

base::Status take(const json::object& o, const char* name, bool& out) {
  const json::value* v = o.if_contains(name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_bool()) return base::errorf("%s: not true or false", name);
  out = v->as_bool();
  return {};
}

}  // namespace

base::Result<PageRequest> readPageRequest(std::string_view text) {
  auto v = base::json::read(text, {.maxDepth = 8});
  if (!v) return base::Error("not JSON");
  if (!v->is_object()) return base::Error("not a JSON object");
  const json::object& o = v->as_object();
  PageRequest r;
  for (base::Status s :
       {take(o, "t", r.t), take(o, "token", r.token), take(o, "key", r.key),
        take(o, "agents", r.agents), take(o, "mode", r.mode),
        take(o, "line", r.line), take(o, "dir", r.dir), take(o, "env", r.env),
        take(o, "secretEnv", r.secretEnv),
        take(o, "timeout", r.timeout), take(o, "run", r.run), take(o, "agent", r.agent),
        take(o, "id", r.id), take(o, "account", r.account), take(o, "ttl", r.ttl), take(o, "note", r.note),
        take(o, "unbound", r.unbound)}) {
    if (!s) return s.error();
  }
  return r;
}

void JsonObject::key(std::string_view k) {
  if (out_.size() > 1) out_ += ',';
  proto::AppendJSONString(out_, k);
  out_ += ':';
}

JsonObject& JsonObject::str(std::string_view k, std::string_view value) {
  key(k);
  proto::AppendJSONString(out_, value);
  return *this;
}

JsonObject& JsonObject::num(std::string_view k, std::int64_t value) {
  key(k);
  out_ += std::to_string(value);
  return *this;
}

JsonObject& JsonObject::boolean(std::string_view k, bool value) {
  key(k);
  out_ += value ? "true" : "false";
  return *this;
}

JsonObject& JsonObject::strings(std::string_view k, const std::vector<std::string>& values) {
  key(k);
  out_ += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out_ += ',';
    proto::AppendJSONString(out_, values[i]);
  }
  out_ += ']';
  return *this;
}

JsonObject& JsonObject::raw(std::string_view k, std::string_view value) {
  key(k);
  out_ += value;
  return *this;
}

std::string JsonObject::done() {
  out_ += '}';
  return std::move(out_);
}

}  // namespace console
