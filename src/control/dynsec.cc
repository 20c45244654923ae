#include "control/dynsec.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include "base/format.h"
#include "base/random.h"
#include "base/render.h"
#include "mqtt/client.h"
#include "proto/proto.h"

namespace control {

const base::Error kErrDynsecExists("already exists");
const base::Error kErrDynsecNotFound("not found");
const base::Error kErrDynsecNoAnswer("no answer from the dynamic-security plugin");

namespace {

constexpr const char* kCommandTopic = "$CONTROL/dynamic-security/v1";
constexpr const char* kResponseTopic = "$CONTROL/dynamic-security/v1/response";

// ---- A small JSON reader for the plugin's responses. Their shape is open (lists of accounts
// with roles and groups, members added in later versions), so this reads any JSON into a tree
// rather than into a fixed record. Strings keep invalid UTF-8 as it came: what is shown is
// rendered anyway.

struct Json {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;                // string value, or a number's digits
  std::vector<std::string> names;  // object member names, in order
  std::vector<Json> items;         // array items, or object member values
  std::size_t begin = 0, end = 0;  // where the value stands in the input

  // The last member of that name (a later duplicate wins), or nullptr.
  const Json* member(std::string_view name) const {
    if (kind != Kind::kObject) return nullptr;
    for (std::size_t i = names.size(); i-- > 0;) {
      if (names[i] == name) return &items[i];
    }
    return nullptr;
  }
  std::string string(std::string_view name) const {
    const Json* m = member(name);
    return m != nullptr && m->kind == Kind::kString ? m->text : std::string();
  }
};

class JsonReader {
 public:
  explicit JsonReader(std::string_view s) : s_(s) {}

  base::Result<Json> read() {
    Json v;
    if (!value(v, 0)) return error();
    space();
    if (i_ != s_.size()) return fail("text after the value"), error();
    return v;
  }

 private:
  static constexpr int kMaxDepth = 64;

  base::Error error() const { return base::errorf("JSON at byte %d: %s", i_, why_); }
  bool fail(const char* why) {
    if (why_.empty()) why_ = why;
    return false;
  }
  void space() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }
  bool eat(char c) {
    space();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }

  bool value(Json& v, int depth) {
    if (depth > kMaxDepth) return fail("nested too deeply");
    space();
    if (i_ >= s_.size()) return fail("unexpected end");
    v.begin = i_;
    const char c = s_[i_];
    bool ok = false;
    if (c == '{') {
      ok = object(v, depth);
    } else if (c == '[') {
      ok = array(v, depth);
    } else if (c == '"') {
      v.kind = Json::Kind::kString;
      ok = string(v.text);
    } else if (s_.substr(i_, 4) == "true" || s_.substr(i_, 5) == "false") {
      v.kind = Json::Kind::kBool;
      v.boolean = c == 't';
      i_ += v.boolean ? 4 : 5;
      ok = true;
    } else if (s_.substr(i_, 4) == "null") {
      i_ += 4;
      ok = true;
    } else {
      ok = number(v);
    }
    v.end = i_;
    return ok;
  }

  bool object(Json& v, int depth) {
    v.kind = Json::Kind::kObject;
    ++i_;
    if (eat('}')) return true;
    do {
      space();
      std::string name;
      if (i_ >= s_.size() || s_[i_] != '"') return fail("member name expected");
      if (!string(name)) return false;
      if (!eat(':')) return fail("':' expected");
      v.names.push_back(std::move(name));
      v.items.emplace_back();
      if (!value(v.items.back(), depth + 1)) return false;
    } while (eat(','));
    return eat('}') || fail("'}' expected");
  }

  bool array(Json& v, int depth) {
    v.kind = Json::Kind::kArray;
    ++i_;
    if (eat(']')) return true;
    do {
      v.items.emplace_back();
      if (!value(v.items.back(), depth + 1)) return false;
    } while (eat(','));
    return eat(']') || fail("']' expected");
  }

  bool number(Json& v) {
    const std::size_t start = i_;
    auto digits = [&] {
      const std::size_t from = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ > from;
    };
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    if (!digits()) return fail("value expected");
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!digits()) return fail("digits expected");
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return fail("digits expected");
    }
    v.kind = Json::Kind::kNumber;
    v.text = std::string(s_.substr(start, i_ - start));
    return true;
  }

  static void putUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }

  bool hex4(char32_t& out) {
    if (s_.size() - i_ < 4) return fail("bad \\u escape");
    out = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      if (d < 0) return fail("bad \\u escape");
      out = out * 16 + static_cast<char32_t>(d);
    }
    return true;
  }

  bool string(std::string& out) {
    ++i_;  // the opening quote
    for (;;) {
      if (i_ >= s_.size()) return fail("unterminated string");
      const char c = s_[i_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return fail("control character in string");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= s_.size()) return fail("unterminated string");
      const char e = s_[i_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          char32_t u = 0;
          if (!hex4(u)) return false;
          if (u >= 0xD800 && u <= 0xDBFF && s_.substr(i_, 2) == "\\u") {
            const std::size_t back = i_;
            i_ += 2;
            char32_t low = 0;
            if (!hex4(low)) return false;
            if (low >= 0xDC00 && low <= 0xDFFF) {
              u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
            } else {
              i_ = back;  // not a pair: the high half stands alone
            }
          }
          if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;  // a lone half
          putUtf8(out, u);
          break;
        }
        default:
          return fail("bad escape");
      }
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::string why_;
};

std::string quoted(std::string_view text) {
  std::string out;
  proto::AppendJSONString(out, text);
  return out;
}

}  // namespace

base::Error dynsecRefusal(const std::string& command, const std::string& reason) {
  std::string text = base::format("the broker refused %s: %s", command, base::zeigeZeile(reason));
  if (reason == "Client already exists" || reason == "Role already exists" ||
      reason == "Group already exists") {
    return base::Error(std::move(text), kErrDynsecExists);
  }
  if (reason == "Client not found" || reason == "Role not found" || reason == "Group not found") {
    return base::Error(std::move(text), kErrDynsecNotFound);
  }
  return base::Error(std::move(text));
}

namespace {

DynsecAccount readAccount(const Json& j) {
  DynsecAccount a;
  if (j.kind == Json::Kind::kString) {  // listClients without "verbose"
    a.username = j.text;
    return a;
  }
  a.username = j.string("username");
  a.textname = j.string("textname");
  if (const Json* roles = j.member("roles");
      roles != nullptr && roles->kind == Json::Kind::kArray) {
    for (const Json& r : roles->items) {
      if (std::string name = r.string("rolename"); !name.empty())
        a.roles.push_back(std::move(name));
    }
  }
  return a;
}

}  // namespace

base::Result<std::vector<DynsecResponse>> readDynsecResponses(std::string_view json) {
  auto tree = JsonReader(json).read();
  if (!tree) return base::wrap("dynamic-security response: %w", tree.error());
  const Json* list = tree->member("responses");
  if (list == nullptr || list->kind != Json::Kind::kArray) {
    return base::Error("dynamic-security response without \"responses\"");
  }
  std::vector<DynsecResponse> out;
  for (const Json& item : list->items) {
    if (item.kind != Json::Kind::kObject) continue;
    DynsecResponse r;
    r.command = item.string("command");
    r.correlation = item.string("correlationData");
    if (const Json* e = item.member("error"); e != nullptr) {
      r.error = e->kind == Json::Kind::kString
                    ? e->text
                    : std::string(json.substr(e->begin, e->end - e->begin));
    }
    if (const Json* d = item.member("data"); d != nullptr) {
      r.data = std::string(json.substr(d->begin, d->end - d->begin));
    }
    out.push_back(std::move(r));
  }
  return out;
}

base::Result<std::vector<DynsecAccount>> readDynsecAccounts(std::string_view dataJson) {
  auto tree = JsonReader(dataJson).read();
  if (!tree) return base::wrap("dynamic-security data: %w", tree.error());
  std::vector<DynsecAccount> out;
  if (const Json* list = tree->member("clients"); list != nullptr) {
    if (list->kind != Json::Kind::kArray) return base::Error("\"clients\" is not a list");
    for (const Json& c : list->items) out.push_back(readAccount(c));
  } else if (const Json* one = tree->member("client"); one != nullptr) {
    if (one->kind != Json::Kind::kObject) return base::Error("\"client\" is not an object");
    out.push_back(readAccount(*one));
  } else {
    return base::Error("dynamic-security data without \"clients\" or \"client\"");
  }
  return out;
}

struct DynsecClient::State {
  std::mutex mu;
  std::condition_variable cv;
  // Commands waiting for their answer, by correlation value.
  std::map<std::string, std::optional<DynsecResponse>> pending;
};

namespace {

// Sends one command and waits for its answer. members: the command's JSON members after
// "command", each with a leading comma.
base::Result<DynsecResponse> call(mqtt::Client& client, DynsecClient::State& state,
                                  std::chrono::milliseconds timeout, const std::string& command,
                                  const std::string& members) {
  const std::string correlation = base::randHex(8);
  const std::string payload = "{\"commands\":[{\"command\":" + quoted(command) + members +
                              ",\"correlationData\":" + quoted(correlation) + "}]}";
  {
    std::lock_guard lock(state.mu);
    state.pending.emplace(correlation, std::nullopt);
  }
  auto forget = [&] {
    std::lock_guard lock(state.mu);
    state.pending.erase(correlation);
  };
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pub = client.publish(kCommandTopic, 1, false, payload);
  if (!pub->waitFor(timeout)) {
    forget();
    return base::Error(base::format("%s: the broker did not take the command within %d ms", command,
                                    timeout.count()),
                       kErrDynsecNoAnswer);
  }
  if (auto r = pub->result(); !r) {
    forget();
    return base::wrap(command + ": %w", r.error());
  }
  std::unique_lock lock(state.mu);
  auto it = state.pending.find(correlation);
  const bool answered = state.cv.wait_until(lock, deadline, [&] { return it->second.has_value(); });
  std::optional<DynsecResponse> response = std::move(it->second);
  state.pending.erase(it);
  lock.unlock();
  if (!answered || !response) {
    return base::Error(
        base::format("%s: no answer from the broker's dynamic-security plugin within %d ms (is "
                     "the plugin loaded, and may this account administer it?)",
                     command, timeout.count()),
        kErrDynsecNoAnswer);
  }
  if (response->error) return dynsecRefusal(command, *response->error);
  return std::move(*response);
}

base::Status done(const base::Result<DynsecResponse>& r) {
  if (!r) return r.error();
  return {};
}

}  // namespace

DynsecClient::DynsecClient(std::shared_ptr<mqtt::Client> client, std::shared_ptr<State> state,
                           std::chrono::milliseconds timeout)
    : client_(std::move(client)), state_(std::move(state)), timeout_(timeout) {}

DynsecClient::~DynsecClient() = default;

base::Result<std::unique_ptr<DynsecClient>> DynsecClient::open(std::shared_ptr<mqtt::Client> client,
                                                               std::chrono::milliseconds timeout) {
  auto state = std::make_shared<State>();
  // The handler holds the state, not this object: a late response may still come in after the
  // last command gave up waiting.
  auto sub = client->subscribe(kResponseTopic, 1, [state](mqtt::Client&, const mqtt::Message& m) {
    auto responses = readDynsecResponses(m.payload);
    if (!responses) return;  // not ours to judge; the waiting command times out
    bool any = false;
    {
      std::lock_guard lock(state->mu);
      for (DynsecResponse& r : *responses) {
        auto it = state->pending.find(r.correlation);
        if (it == state->pending.end() || it->second) continue;
        it->second = std::move(r);
        any = true;
      }
    }
    if (any) state->cv.notify_all();
  });
  if (!sub->waitFor(timeout)) {
    return base::Error(
        "the broker did not answer the subscription to the dynamic-security responses");
  }
  if (auto r = sub->result(); !r) return base::wrap("dynamic-security responses: %w", r.error());
  if (sub->subackCode() == 0x80) {
    return base::Error(
        "the broker refuses this account the dynamic-security responses: it needs an account "
        "that may administer the dynamic-security plugin");
  }
  return std::unique_ptr<DynsecClient>(
      new DynsecClient(std::move(client), std::move(state), timeout));
}

base::Status DynsecClient::createRole(const std::string& role, const std::vector<DynsecAcl>& acls) {
  std::string members = ",\"rolename\":" + quoted(role) + ",\"acls\":[";
  for (std::size_t i = 0; i < acls.size(); ++i) {
    const DynsecAcl& a = acls[i];
    if (i > 0) members += ',';
    members += "{\"acltype\":" + quoted(a.type) + ",\"topic\":" + quoted(a.topic) +
               ",\"priority\":" + std::to_string(a.priority) +
               ",\"allow\":" + (a.allow ? "true" : "false") + "}";
  }
  members += "]";
  return done(call(*client_, *state_, timeout_, "createRole", members));
}

base::Status DynsecClient::deleteRole(const std::string& role) {
  return done(call(*client_, *state_, timeout_, "deleteRole", ",\"rolename\":" + quoted(role)));
}

base::Status DynsecClient::createClient(const std::string& username, const std::string& password,
                                        const std::string& role, const std::string& textname) {
  const std::string members = ",\"username\":" + quoted(username) +
                              ",\"password\":" + quoted(password) +
                              ",\"textname\":" + quoted(textname) +
                              ",\"roles\":[{\"rolename\":" + quoted(role) + ",\"priority\":0}]";
  return done(call(*client_, *state_, timeout_, "createClient", members));
}

base::Status DynsecClient::deleteClient(const std::string& username) {
  return done(
      call(*client_, *state_, timeout_, "deleteClient", ",\"username\":" + quoted(username)));
}

base::Result<std::vector<DynsecAccount>> DynsecClient::listClients() {
  auto r = call(*client_, *state_, timeout_, "listClients",
                ",\"verbose\":true,\"count\":-1,\"offset\":0");
  if (!r) return r.error();
  return readDynsecAccounts(r->data);
}

base::Result<std::optional<DynsecAccount>> DynsecClient::getClient(const std::string& username) {
  auto r = call(*client_, *state_, timeout_, "getClient", ",\"username\":" + quoted(username));
  if (!r) {
    if (base::is(r.error(), kErrDynsecNotFound)) return std::optional<DynsecAccount>();
    return r.error();
  }
  auto accounts = readDynsecAccounts(r->data);
  if (!accounts) return accounts.error();
  if (accounts->empty()) return std::optional<DynsecAccount>();
  return std::optional<DynsecAccount>(std::move(accounts->front()));
}

}  // namespace control
