#include "broker_fixture.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <iostream>
#include <regex>
#include <stdexcept>
#include <thread>

namespace itest {
namespace {

using namespace std::chrono_literals;

constexpr const char* kMosquitto = "/usr/sbin/mosquitto";
constexpr const char* kDynsecPlugin = "/usr/lib/x86_64-linux-gnu/mosquitto_dynamic_security.so";
constexpr const char* kEverythingRole = "everything";
// The plugin's administrator, used by mosquitto_ctrl alone: a change to the roles of a
// connected account ends its connections, mosquitto_ctrl's own included.
constexpr const char* kAdminUser = "dynsec-admin";
constexpr const char* kAdminPass = "dynsec-admin-pw";
constexpr Transport kPortTransports[] = {Transport::tcp, Transport::tls, Transport::mtls,
                                         Transport::ws, Transport::wss};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

bool canConnectTcp(int port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr = loopback(port);
  return fd.get() >= 0 && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

bool canConnectUnix(const std::filesystem::path& path) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return fd.get() >= 0 && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

std::string hexDecode(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::runtime_error("mosquitto_sub printed a bad hex digit");
  };
  if (hex.size() % 2 != 0) throw std::runtime_error("mosquitto_sub printed odd-length hex");
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    out.push_back(static_cast<char>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
  }
  return out;
}

// Runs a tool to its end; returns its standard output. Throws when it fails or takes too long.
std::string runTool(const std::filesystem::path& program, std::vector<std::string> args,
                    std::string_view input = {}, bool closeInput = true) {
  ChildProcess p(program, ProcessOptions{.args = std::move(args)});
  if (!input.empty()) p.writeStdin(input);
  if (closeInput) p.closeStdin();
  std::optional<int> rc = p.waitExit(15s);
  if (!rc || *rc != 0) throw std::runtime_error("tool failed: " + p.describe());
  return p.text(Stream::out);
}

}  // namespace

const char* transportName(Transport t) {
  switch (t) {
    case Transport::tcp:
      return "tcp";
    case Transport::tls:
      return "tls";
    case Transport::mtls:
      return "mtls";
    case Transport::ws:
      return "ws";
    case Transport::wss:
      return "wss";
    case Transport::unixSocket:
      return "unix";
  }
  return "?";
}

Mosquitto::Mosquitto(BrokerOptions options) : options_(std::move(options)) {
  pki_ = std::make_unique<Pki>(dir_.path());
  if (options_.auth == Auth::passwordFile) {
    std::filesystem::path file = dir_.path() / "passwords";
    writeFile(file, "");
    runTool("/usr/bin/mosquitto_passwd", {"-b", file.string(), kObserverUser, kObserverPass});
    for (const auto& [user, pass] : options_.accounts) {
      runTool("/usr/bin/mosquitto_passwd", {"-b", file.string(), user, pass});
    }
  } else if (options_.auth == Auth::dynsec) {
    runTool("/usr/bin/mosquitto_ctrl",
            {"dynsec", "init", (dir_.path() / "dynsec.json").string(), kAdminUser, kAdminPass});
  }
  // Another process may take a picked port before mosquitto binds it: pick again then.
  for (int attempt = 0;; ++attempt) {
    pickPorts();
    writeConfig();
    if (launch()) break;
    if (attempt == 4) throw std::runtime_error("mosquitto: ports kept being taken\n" + log());
  }
  if (options_.auth == Auth::dynsec) setUpDynsec();
}

Mosquitto::~Mosquitto() {
  if (proc_) halt(SIGKILL);
  if (::testing::Test::HasFailure() || std::uncaught_exceptions() > 0) {
    std::cerr << "--- mosquitto log (" << dir_.path().string() << ") ---\n"
              << log() << "--- end of mosquitto log ---\n";
  }
}

void Mosquitto::pickPorts() {
  // All sockets stay open until every port is known, so the ports differ.
  std::vector<std::unique_ptr<Fd>> held;
  for (Transport t : kPortTransports) {
    auto fd = std::make_unique<Fd>(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    if (fd->get() < 0 || ::bind(fd->get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
        ::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
      throw std::runtime_error(std::string("picking a port: ") + std::strerror(errno));
    }
    ports_[t] = ntohs(addr.sin_port);
    held.push_back(std::move(fd));
  }
}

void Mosquitto::writeConfig() const {
  const std::string dir = dir_.path().string();
  std::string c;
  c += "per_listener_settings false\n";
  c += options_.auth == Auth::open ? "allow_anonymous true\n" : "allow_anonymous false\n";
  if (options_.auth == Auth::passwordFile) c += "password_file " + dir + "/passwords\n";
  if (options_.auth == Auth::dynsec) {
    c += std::string("plugin ") + kDynsecPlugin + "\n";
    c += "plugin_opt_config_file " + dir + "/dynsec.json\n";
  }
  if (options_.persistence) {
    c += "persistence true\npersistence_location " + dir + "/\n";
  }
  c += options_.extraConfig;
  if (::geteuid() == 0) c += "user root\n";
  c += "set_tcp_nodelay true\n";
  c += "log_dest file " + logPath().string() + "\n";
  c += "log_type all\nlog_timestamp_format %H:%M:%S\nconnection_messages true\n";
  const std::string server = "certfile " + pki_->serverCertFile.string() + "\nkeyfile " +
                             pki_->serverKeyFile.string() + "\n";
  auto listener = [&](Transport t) {
    return "\nlistener " + std::to_string(ports_.at(t)) + " 127.0.0.1\n";
  };
  c += listener(Transport::tcp);
  c += listener(Transport::tls) + server;
  c += listener(Transport::mtls) + server + "cafile " + pki_->caFile.string() +
       "\nrequire_certificate true\n";
  // Without socket_domain a websockets listener binds every interface despite the address.
  c += listener(Transport::ws) + "protocol websockets\nsocket_domain ipv4\n";
  c += listener(Transport::wss) + "protocol websockets\nsocket_domain ipv4\n" + server;
  c += "\nlistener 0 " + socketPath().string() + "\n";
  writeFile(dir_.path() / "mosquitto.conf", c);
}

bool Mosquitto::launch() {
  std::error_code ignored;
  std::filesystem::remove(socketPath(), ignored);
  const std::size_t logBefore = std::filesystem::file_size(logPath(), ignored);
  proc_ = std::make_unique<ChildProcess>(
      kMosquitto, ProcessOptions{.args = {"-c", (dir_.path() / "mosquitto.conf").string()}});
  auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    if (proc_->exited()) {
      proc_->waitExit(1s);
      pastStderr_ += proc_->text(Stream::err);
      proc_.reset();
      const std::string text = readFile(logPath());
      const std::string_view thisRun =
          std::string_view(text).substr(std::min(logBefore, text.size()));
      if (thisRun.find("Error: Address already in use") != std::string::npos ||
          thisRun.find("Error: Unable to create websockets listener") != std::string::npos) {
        return false;
      }
      throw std::runtime_error("mosquitto ended at start:\n" + log());
    }
    bool ready = canConnectUnix(socketPath());
    for (Transport t : kPortTransports) ready = ready && canConnectTcp(ports_.at(t));
    if (ready) return true;
    if (std::chrono::steady_clock::now() > deadline) {
      halt(SIGKILL);
      throw std::runtime_error("mosquitto not ready after 10 s:\n" + log());
    }
    std::this_thread::sleep_for(10ms);
  }
}

void Mosquitto::setUpDynsec() {
  dynsec({"createRole", kEverythingRole});
  for (const char* type :
       {"publishClientSend", "publishClientReceive", "subscribePattern", "unsubscribePattern"}) {
    dynsec({"addRoleACL", kEverythingRole, type, "#", "allow"});
  }
  addClient(kObserverUser, kObserverPass);
  for (const auto& [user, pass] : options_.accounts) addClient(user, pass);
}

void Mosquitto::halt(int sig) {
  if (!proc_) return;
  proc_->sendSignal(sig);
  if (!proc_->waitExit(5s)) {
    proc_->sendSignal(SIGKILL);
    proc_->waitExit(5s);
  }
  pastStderr_ += proc_->text(Stream::err);
  proc_.reset();
}

void Mosquitto::stop() {
  halt(SIGTERM);
}

void Mosquitto::kill() {
  halt(SIGKILL);
}

void Mosquitto::start() {
  if (proc_) throw std::runtime_error("mosquitto is already running");
  // The ports were free a moment ago; a port still held by someone else gets a few seconds.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!launch()) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("mosquitto cannot get its ports back:\n" + log());
    }
    std::this_thread::sleep_for(100ms);
  }
}

pid_t Mosquitto::pid() const {
  return proc_ ? proc_->pid() : -1;
}

int Mosquitto::port(Transport t) const {
  auto it = ports_.find(t);
  return it == ports_.end() ? 0 : it->second;
}

std::filesystem::path Mosquitto::socketPath() const {
  return dir_.path() / "mqtt.sock";
}

std::string Mosquitto::url(Transport t) const {
  const std::string hostPort = "127.0.0.1:" + std::to_string(port(t));
  switch (t) {
    case Transport::tcp:
      return "tcp://" + hostPort;
    case Transport::tls:
    case Transport::mtls:
      return "ssl://" + hostPort;
    case Transport::ws:
      return "ws://" + hostPort + "/mqtt";
    case Transport::wss:
      return "wss://" + hostPort + "/mqtt";
    case Transport::unixSocket:
      return "unix://" + socketPath().string();
  }
  return {};
}

std::filesystem::path Mosquitto::logPath() const {
  return dir_.path() / "mosquitto.log";
}

std::string Mosquitto::log() const {
  std::string text;
  std::error_code ec;
  if (std::filesystem::exists(logPath(), ec)) text = readFile(logPath());
  text += pastStderr_;
  if (proc_) text += proc_->text(Stream::err);
  return text;
}

std::optional<std::string> Mosquitto::waitForLog(std::string_view needle, Duration timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::error_code ec;
    const std::string text =
        std::filesystem::exists(logPath(), ec) ? readFile(logPath()) : std::string();
    // Only whole lines: mosquitto may be in the middle of writing the last one.
    std::size_t pos = logCursor_;
    for (std::size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
      std::string line = text.substr(pos, nl - pos);
      if (line.find(needle) != std::string::npos) {
        logCursor_ = nl + 1;
        return line;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

std::string Mosquitto::dynsec(const std::vector<std::string>& args) {
  if (options_.auth != Auth::dynsec) throw std::runtime_error("broker not in dynsec mode");
  if (!proc_) throw std::runtime_error("dynsec needs the running broker");
  std::vector<std::string> full = {"-h",    "127.0.0.1", "-p", std::to_string(port(Transport::tcp)),
                                   "-u",    kAdminUser,  "-P", kAdminPass,
                                   "dynsec"};
  full.insert(full.end(), args.begin(), args.end());
  ChildProcess p("/usr/bin/mosquitto_ctrl", ProcessOptions{.args = std::move(full)});
  p.closeStdin();
  std::optional<int> rc = p.waitExit(15s);
  // mosquitto_ctrl exits with 0 also when the plugin refuses the command; it prints an error.
  if (!rc || *rc != 0 || p.text(Stream::err).find("Error") != std::string::npos ||
      p.text(Stream::out).find("Error") != std::string::npos) {
    throw std::runtime_error("mosquitto_ctrl failed: " + p.describe());
  }
  return p.text(Stream::out);
}

void Mosquitto::addClient(const std::string& user, const std::string& pass) {
  dynsec({"createClient", user, "-p", pass});
  dynsec({"addClientRole", user, kEverythingRole});
}

void Mosquitto::setClientPassword(const std::string& user, const std::string& pass) {
  dynsec({"setClientPassword", user, pass});
}

void Mosquitto::denySubscribe(const std::string& user, const std::string& aclPattern) {
  const std::string role = "deny-" + std::to_string(++deniedRoles_);
  dynsec({"createRole", role});
  dynsec({"addRoleACL", role, "subscribePattern", aclPattern, "deny"});
  // Roles of a higher priority are consulted first, so the refusal beats "everything".
  dynsec({"addClientRole", user, role, "10"});
}

void Mosquitto::disableClient(const std::string& user) {
  dynsec({"disableClient", user});
}

void Mosquitto::enableClient(const std::string& user) {
  dynsec({"enableClient", user});
}

Subscription::Subscription(std::unique_ptr<ChildProcess> proc, std::vector<int> granted)
    : proc_(std::move(proc)), granted_(std::move(granted)) {}

std::optional<Message> Subscription::next(Duration timeout) {
  // "MSG", topic, hex payload, "END", separated by tabs; the closing END tells a whole line
  // from one still being written.
  auto whole = [](const std::string& line) {
    return line.rfind("MSG\t", 0) == 0 && line.size() >= 8 &&
           line.compare(line.size() - 4, 4, "\tEND") == 0;
  };
  std::optional<std::string> line = proc_->waitForLineWhere(whole, timeout, Stream::out);
  if (!line) return std::nullopt;
  const std::string body = line->substr(4, line->size() - 8);
  const std::size_t tab = body.rfind('\t');
  if (tab == std::string::npos) throw std::runtime_error("mosquitto_sub printed " + *line);
  return Message{body.substr(0, tab), hexDecode(body.substr(tab + 1))};
}

std::optional<Message> Subscription::nextContaining(std::string_view needle, Duration timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now());
    if (left < Duration(0)) return std::nullopt;
    std::optional<Message> m = next(left);
    if (!m || m->payload.find(needle) != std::string::npos) return m;
  }
}

MqttCli::MqttCli(const Mosquitto& broker)
    : MqttCli(broker, broker.auth() == Auth::open ? "" : kObserverUser,
              broker.auth() == Auth::open ? "" : kObserverPass) {}

MqttCli::MqttCli(const Mosquitto& broker, std::string user, std::string pass)
    : broker_(broker), user_(std::move(user)), pass_(std::move(pass)) {}

std::vector<std::string> MqttCli::connectArgs() const {
  std::vector<std::string> args = {"-h", "127.0.0.1", "-p",
                                   std::to_string(broker_.port(Transport::tcp))};
  if (!user_.empty()) args.insert(args.end(), {"-u", user_, "-P", pass_});
  return args;
}

void MqttCli::publish(const std::string& topic, std::string_view payload, int qos, bool retain) {
  std::vector<std::string> args = connectArgs();
  args.insert(args.end(), {"-t", topic, "-q", std::to_string(qos)});
  if (retain) args.push_back("-r");
  // Standard input carries any bytes; an empty message needs -n instead.
  args.push_back(payload.empty() ? "-n" : "-s");
  runTool("/usr/bin/mosquitto_pub", std::move(args), payload);
}

void MqttCli::clearRetained(const std::string& topic) {
  publish(topic, "", 1, true);
}

std::optional<std::string> MqttCli::retained(const std::string& topic, int timeoutSeconds) {
  std::vector<std::string> args = connectArgs();
  args.insert(args.end(), {"-t", topic, "--retained-only", "-C", "1", "-W",
                           std::to_string(timeoutSeconds), "-F", "%x"});
  ChildProcess p("/usr/bin/mosquitto_sub", ProcessOptions{.args = std::move(args)});
  std::optional<int> rc = p.waitExit(std::chrono::seconds(timeoutSeconds + 10));
  constexpr int kTimedOut = 27;
  if (rc == kTimedOut) return std::nullopt;
  if (rc != 0) throw std::runtime_error("mosquitto_sub failed: " + p.describe());
  std::string hex = p.text(Stream::out);
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
  return hexDecode(hex);
}

std::unique_ptr<Subscription> MqttCli::subscribe(const std::string& topic, int qos) {
  std::vector<std::string> args = connectArgs();
  args.insert(args.end(), {"-t", topic, "-q", std::to_string(qos), "-d", "-F", "MSG\t%t\t%x\tEND"});
  // mosquitto_sub writes through stdio; line buffering makes each line arrive when printed.
  args.insert(args.begin(), {"-oL", "/usr/bin/mosquitto_sub"});
  auto p =
      std::make_unique<ChildProcess>("/usr/bin/stdbuf", ProcessOptions{.args = std::move(args)});
  static const std::regex kSuback(R"(^Subscribed \(mid: \d+\): ([0-9, ]+)$)");
  std::optional<std::string> line = p->waitForMatch(kSuback, 10s, Stream::out);
  if (!line) throw std::runtime_error("mosquitto_sub got no SUBACK: " + p->describe());
  std::smatch m;
  std::regex_match(*line, m, kSuback);
  std::vector<int> granted;
  std::string codes = m[1].str();
  static const std::regex kNumber(R"(\d+)");
  for (auto it = std::sregex_iterator(codes.begin(), codes.end(), kNumber);
       it != std::sregex_iterator(); ++it) {
    granted.push_back(std::stoi(it->str()));
  }
  return std::make_unique<Subscription>(std::move(p), std::move(granted));
}

}  // namespace itest
