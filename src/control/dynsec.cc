#include "control/dynsec.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include "base/format.h"
#include "base/json_tree.h"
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

namespace json = base::json;

DynsecAccount readAccount(const json::Value& j) {
  DynsecAccount a;
  if (j.is_string()) {  // listClients without "verbose"
    a.username = json::text(j.get_string());
    return a;
  }
  a.username = json::stringOf(j, "username");
  a.textname = json::stringOf(j, "textname");
  if (const json::Value* roles = json::member(j, "roles"); roles != nullptr && roles->is_array()) {
    for (const json::Value& r : roles->get_array()) {
      if (std::string name = json::stringOf(r, "rolename"); !name.empty())
        a.roles.push_back(std::move(name));
    }
  }
  return a;
}

// The plugin's answers are text from outside: whatever of them is shown is rendered.
base::Result<json::Value> readAnswer(std::string_view text) {
  return json::read(text, {.lenient = true});
}

}  // namespace

base::Result<std::vector<DynsecResponse>> readDynsecResponses(std::string_view text) {
  auto tree = readAnswer(text);
  if (!tree) return base::wrap("dynamic-security response: %w", tree.error());
  const json::Value* list = json::member(*tree, "responses");
  if (list == nullptr || !list->is_array()) {
    return base::Error("dynamic-security response without \"responses\"");
  }
  std::vector<DynsecResponse> out;
  for (const json::Value& item : list->get_array()) {
    if (!item.is_object()) continue;
    DynsecResponse r;
    r.command = json::stringOf(item, "command");
    r.correlation = json::stringOf(item, "correlationData");
    if (const json::Value* e = json::member(item, "error"); e != nullptr) {
      r.error = e->is_string() ? json::text(e->get_string()) : json::write(*e);
    }
    if (const json::Value* d = json::member(item, "data"); d != nullptr) r.data = json::write(*d);
    out.push_back(std::move(r));
  }
  return out;
}

base::Result<std::vector<DynsecAccount>> readDynsecAccounts(std::string_view dataJson) {
  auto tree = readAnswer(dataJson);
  if (!tree) return base::wrap("dynamic-security data: %w", tree.error());
  std::vector<DynsecAccount> out;
  if (const json::Value* list = json::member(*tree, "clients"); list != nullptr) {
    if (!list->is_array()) return base::Error("\"clients\" is not a list");
    for (const json::Value& c : list->get_array()) out.push_back(readAccount(c));
  } else if (const json::Value* one = json::member(*tree, "client"); one != nullptr) {
    if (!one->is_object()) return base::Error("\"client\" is not an object");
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
