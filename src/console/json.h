// The JSON of the messages between the page and the server (see hub.h for the messages).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace console {

// A message from the page; members that a type does not use stay empty.
struct PageRequest {
  std::string t;
  std::string token;  // "auth": a link's one-time token
  std::string key;    // "auth": the key this page was given before
  std::vector<std::string> agents;
  std::string mode;
  std::string line;
  std::string dir;
  std::vector<std::string> env;
  std::vector<std::string> secretEnv;
  std::int64_t timeout = 0;
  std::string run;
  std::string agent;
  std::string id;
  std::string account;
  std::string ttl;
  std::string note;  // code: for whom
  bool unbound = false;  // run: also to agents whose status names no session
};

// Errors: the text is not a JSON object, a member has the wrong type.
base::Result<PageRequest> readPageRequest(std::string_view text);

// One JSON object, written member by member; strings escaped as the protocol's writer does
// (<, > and & too, invalid UTF-8 as U+FFFD).
class JsonObject {
 public:
  JsonObject& str(std::string_view key, std::string_view value);
  JsonObject& num(std::string_view key, std::int64_t value);
  JsonObject& boolean(std::string_view key, bool value);
  JsonObject& strings(std::string_view key, const std::vector<std::string>& values);
  // value must be JSON text already.
  JsonObject& raw(std::string_view key, std::string_view value);
  std::string done();

 private:
  void key(std::string_view k);
  std::string out_ = "{";
};

}  // namespace console
