// A real mosquitto for integration tests, on free loopback ports, with a throwaway CA; and a
// small MQTT observer built on the mosquitto_sub / mosquitto_pub tools.
// Failures throw std::runtime_error (the test fails with the text); the broker's log is printed
// when the test that owns the broker has failed.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_process.h"
#include "pki.h"

namespace itest {

// The listeners of the broker, all bound to 127.0.0.1 (the unix one to a socket file).
enum class Transport {
  tcp,         // "tcp://127.0.0.1:PORT"
  tls,         // "ssl://127.0.0.1:PORT", server certificate of the test CA
  mtls,        // "ssl://127.0.0.1:PORT", also requires a client certificate of the test CA
  ws,          // "ws://127.0.0.1:PORT/mqtt"
  wss,         // "wss://127.0.0.1:PORT/mqtt", server certificate of the test CA
  unixSocket,  // "unix:///path/to/mqtt.sock"
};
inline constexpr Transport kAllTransports[] = {Transport::tcp,  Transport::tls,
                                               Transport::mtls, Transport::ws,
                                               Transport::wss,  Transport::unixSocket};
const char* transportName(Transport t);

enum class Auth {
  open,          // anonymous logins, no access control
  passwordFile,  // mosquitto_passwd file with BrokerOptions::accounts; no access control
  dynsec,        // dynamic-security plugin: accounts, passwords and roles changeable at run time
};

struct BrokerOptions {
  Auth auth = Auth::open;
  // Accounts present at start (user -> password), for passwordFile and dynsec. In dynsec mode
  // they get a role that allows publishing and subscribing everywhere.
  std::map<std::string, std::string> accounts = {};
  // Retained messages survive stop()/start() (mosquitto persistence in the temp directory).
  bool persistence = false;
  // Further lines of mosquitto's configuration ("max_queued_messages 5\n").
  std::string extraConfig = {};
};

// In passwordFile and dynsec mode this account always exists and may do everything; the
// observer (MqttCli) uses it. In dynsec mode the fixture also has an administrator account of
// its own for mosquitto_ctrl.
inline constexpr const char* kObserverUser = "observer";
inline constexpr const char* kObserverPass = "observer-pw";

class Mosquitto {
 public:
  // Makes the temp dir and PKI, picks ports and starts the broker; throws when it cannot.
  explicit Mosquitto(BrokerOptions options = {});
  ~Mosquitto();  // SIGKILL, reap, remove the temp dir; prints the log if the test failed
  Mosquitto(const Mosquitto&) = delete;
  Mosquitto& operator=(const Mosquitto&) = delete;

  std::string url(Transport t) const;
  int port(Transport t) const;  // 0 for unixSocket
  std::filesystem::path socketPath() const;

  Auth auth() const { return options_.auth; }
  const Pki& pki() const { return *pki_; }
  const std::string& caPem() const { return pki_->caPem; }
  const std::filesystem::path& caFile() const { return pki_->caFile; }
  const std::filesystem::path& dir() const { return dir_.path(); }  // temp dir, for test files

  // SIGTERM and reap (SIGKILL after 5 s).
  void stop();
  // SIGKILL and reap.
  void kill();
  // Starts again on the same ports and socket path (after stop or kill); waits for readiness.
  void start();
  bool running() const { return proc_ != nullptr; }
  pid_t pid() const;

  // The broker's log so far (log_type all: connects, packets, wills, refusals).
  std::string log() const;
  // Waits until a line of the log written after the last line found by an earlier call contains
  // needle; returns that line, or nullopt after timeout.
  std::optional<std::string> waitForLog(std::string_view needle, Duration timeout);

  // Dynamic-security mode only, against the running broker; each throws when mosquitto_ctrl
  // reports an error.
  // A new account; it may publish and subscribe everywhere unless refused below.
  void addClient(const std::string& user, const std::string& pass);
  // A new password. mosquitto ends the account's open connections at once (a client that
  // reconnects with the old password is refused with CONNACK 5).
  void setClientPassword(const std::string& user, const std::string& pass);
  // Refuses user's subscriptions whose topic filter matches aclPattern (a plain topic refuses
  // exactly that filter): SUBACK carries 0x80 for them. Everything else stays allowed. Like
  // every change of an account's roles, it ends the account's open connections: call it
  // before the client connects.
  void denySubscribe(const std::string& user, const std::string& aclPattern);
  // Disconnects the account's open connections and refuses its logins until enabled again.
  void disableClient(const std::string& user);
  void enableClient(const std::string& user);
  // Any other "mosquitto_ctrl dynsec ..." command; returns its standard output.
  std::string dynsec(const std::vector<std::string>& args);

 private:
  std::filesystem::path logPath() const;
  void pickPorts();
  void writeConfig() const;
  bool launch();  // false when a port was taken
  void setUpDynsec();
  void halt(int sig);

  BrokerOptions options_;
  TempDir dir_;
  std::unique_ptr<Pki> pki_;
  std::map<Transport, int> ports_;
  std::unique_ptr<ChildProcess> proc_;
  std::string pastStderr_;  // standard error of earlier runs
  int deniedRoles_ = 0;
  std::size_t logCursor_ = 0;  // where waitForLog searches next
};

// A message as seen by a subscriber.
struct Message {
  std::string topic;
  std::string payload;
};

// A running mosquitto_sub; subscribed (SUBACK received) once made.
class Subscription {
 public:
  Subscription(std::unique_ptr<ChildProcess> proc, std::vector<int> granted);
  // The broker's return codes per topic from SUBACK (0, 1, 2, or 128 for a refusal).
  const std::vector<int>& granted() const { return granted_; }
  // The next message not yet returned, or nullopt after timeout.
  std::optional<Message> next(Duration timeout);
  // The next message whose payload contains needle; earlier ones are skipped.
  std::optional<Message> nextContaining(std::string_view needle, Duration timeout);
  ChildProcess& process() { return *proc_; }

 private:
  std::unique_ptr<ChildProcess> proc_;
  std::vector<int> granted_;
};

// The MQTT observer: publishes and reads through mosquitto_pub / mosquitto_sub over the
// broker's tcp listener, with the observer account unless the broker is open (or another
// account is given).
class MqttCli {
 public:
  explicit MqttCli(const Mosquitto& broker);
  MqttCli(const Mosquitto& broker, std::string user, std::string pass);

  // Publishes payload (any bytes); throws when mosquitto_pub fails.
  void publish(const std::string& topic, std::string_view payload, int qos = 1,
               bool retain = false);
  // Removes a retained message.
  void clearRetained(const std::string& topic);
  // The retained payload of topic, or nullopt when there is none (waits up to timeout seconds
  // for it; with a retained message present it returns at once).
  std::optional<std::string> retained(const std::string& topic, int timeoutSeconds = 1);
  // Subscribes in the background; returns once the broker has answered the subscription (also
  // with a refusal, see Subscription::granted).
  std::unique_ptr<Subscription> subscribe(const std::string& topic, int qos = 1);

 private:
  std::vector<std::string> connectArgs() const;

  const Mosquitto& broker_;
  std::string user_, pass_;
};

}  // namespace itest
