// mosquitto's dynamic-security plugin, driven through its command topic: accounts ("clients"
// in the plugin's words) and roles made, listed and deleted at run time by an account that may
// use $CONTROL/dynamic-security/#.
//
// Each command goes out as a message of its own with a correlation value of its own, and its
// answer is the response that carries the same value back; a command without an answer within
// the time limit fails. A refusal keeps the plugin's own reason text, rendered: it comes from
// outside and ends up on a terminal.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace mqtt {
class Client;
}

namespace control {

// The plugin refused to make an account or role because one of that name exists; the error's
// cause, compare with base::is.
extern const base::Error kErrDynsecExists;
// The plugin has no account or role of that name.
extern const base::Error kErrDynsecNotFound;
// No answer came within the time limit: no plugin on the broker, or the account may not use it
// (the broker then drops the command without a word).
extern const base::Error kErrDynsecNoAnswer;

struct DynsecAcl {
  std::string type;  // "subscribeLiteral", "publishClientSend", ...
  std::string topic;
  bool allow = true;
  int priority = 0;  // higher ones are consulted first
};

struct DynsecAccount {
  std::string username;
  std::string textname;
  std::vector<std::string> roles;
};

// The commands that provisioning needs; a real plugin behind DynsecClient, a scripted one in
// tests.
class DynsecApi {
 public:
  virtual ~DynsecApi() = default;
  virtual base::Status createRole(const std::string& role, const std::vector<DynsecAcl>& acls) = 0;
  virtual base::Status deleteRole(const std::string& role) = 0;
  // The account with its password, holding exactly one role.
  virtual base::Status createClient(const std::string& username, const std::string& password,
                                    const std::string& role, const std::string& textname) = 0;
  // The plugin also ends the account's open connections.
  virtual base::Status deleteClient(const std::string& username) = 0;
  virtual base::Result<std::vector<DynsecAccount>> listClients() = 0;
  // nullopt when there is no such account.
  virtual base::Result<std::optional<DynsecAccount>> getClient(const std::string& username) = 0;
};

class DynsecClient final : public DynsecApi {
 public:
  // Subscribes client (connected, with an account allowed to use the plugin) to the plugin's
  // responses. Every later command waits at most timeout for its answer.
  static base::Result<std::unique_ptr<DynsecClient>> open(std::shared_ptr<mqtt::Client> client,
                                                          std::chrono::milliseconds timeout);
  ~DynsecClient() override;

  base::Status createRole(const std::string& role, const std::vector<DynsecAcl>& acls) override;
  base::Status deleteRole(const std::string& role) override;
  base::Status createClient(const std::string& username, const std::string& password,
                            const std::string& role, const std::string& textname) override;
  base::Status deleteClient(const std::string& username) override;
  base::Result<std::vector<DynsecAccount>> listClients() override;
  base::Result<std::optional<DynsecAccount>> getClient(const std::string& username) override;

  struct State;  // shared with the response handler, which may outlive this object

 private:
  DynsecClient(std::shared_ptr<mqtt::Client> client, std::shared_ptr<State> state,
               std::chrono::milliseconds timeout);

  std::shared_ptr<mqtt::Client> client_;
  std::shared_ptr<State> state_;
  std::chrono::milliseconds timeout_;
};

// The plugin's answer to one command, as read from a response message: the command's name, its
// correlation value, the refusal text (empty on success) and the "data" member as JSON text
// (written anew from the tree, compact).
// Exposed for tests of the reading of hostile or odd responses.
struct DynsecResponse {
  std::string command;
  std::string correlation;
  std::optional<std::string> error;
  std::string data;  // JSON text of "data", empty when absent
};
base::Result<std::vector<DynsecResponse>> readDynsecResponses(std::string_view json);

// The error for a refusal by the plugin: the command and the plugin's reason, rendered; the
// refusals that callers act on ("... already exists", "... not found") carry the sentinels
// above as their cause.
base::Error dynsecRefusal(const std::string& command, const std::string& reason);

// The accounts of a "listClients" (verbose) or "getClient" data member.
base::Result<std::vector<DynsecAccount>> readDynsecAccounts(std::string_view dataJson);

}  // namespace control
