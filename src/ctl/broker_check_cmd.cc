#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>

#include "base/format.h"
#include "base/random.h"
#include "base/render.h"
#include "control/broker_init.h"
#include "control/dynsec.h"
#include "control/provision.h"
#include "ctl/broker_init_cmd.h"
#include "ctl/cli.h"
#include "ctl/commands.h"
#include "ctl/options.h"
#include "mqtt/client.h"
#include "mqtt/url.h"
#include "platform/files.h"
#include "platform/listeners.h"
#include "proto/proto.h"

namespace ctl {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr const char* kCheckHelp =
    "usage: tova-ctl broker check [--agents N] [--conf FILE]\n"
    "\n"
    "Connects with the control side's settings and says what keeps tova-ctl from working:\n"
    "the connection (name lookup, TCP, TLS), the control account's login, its rights to\n"
    "subscribe to results and statuses and to publish commands (a probe message to\n"
    "<prefix>/tova-ctl-probe/cmd must come back), the administrator's access to the\n"
    "dynamic-security plugin (admin-user in the settings file), and, from the broker's\n"
    "mosquitto.conf (broker-conf in the settings file, or --conf) and its process or systemd\n"
    "unit, whether its queue and file limits suffice for the agents it knows (or --agents N,\n"
    "when more).\n"
    "Exits with 0 when everything holds, 1 when something does not, 2 on a usage problem.\n";

constexpr auto kStepTimeout = 5s;

struct Report {
  int failures = 0;
  void ok(const std::string& what, const std::string& text) { line("ok  ", what, text); }
  void fail(const std::string& what, const std::string& text) {
    ++failures;
    line("FAIL", what, text);
  }
  void skip(const std::string& what, const std::string& text) { line("--  ", what, text); }
  static void line(const char* mark, const std::string& what, const std::string& text) {
    std::printf("%s  %-14s %s\n", mark, what.c_str(), text.c_str());
    std::fflush(stdout);
  }
};

bool isTls(mqtt::Transport t) {
  return t == mqtt::Transport::kTls || t == mqtt::Transport::kWss;
}

// Name lookup, TCP and TLS one after the other, each with its own words when it fails. Returns
// false when a step failed.
bool checkConnection(const Settings& s, const mqtt::BrokerUrl& url, Report& r) {
  if (url.transport == mqtt::Transport::kUnix) {
    r.skip("connection", "unix socket " + url.socketPath);
    return true;
  }
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  boost::system::error_code ec;
  const auto endpoints = resolver.resolve(url.host, url.port, ec);
  if (ec) {
    r.fail("DNS", base::format("cannot resolve %s: %s", url.host, ec.message()));
    return false;
  }
  r.ok("DNS", base::format("%s has %d address(es)", url.host, endpoints.size()));

  asio::ip::tcp::socket socket(io);
  std::string refusals;
  bool connected = false;
  for (const auto& e : endpoints) {
    const std::string where = e.endpoint().address().to_string() + " port " + url.port;
    socket = asio::ip::tcp::socket(io);
    std::optional<boost::system::error_code> got;
    socket.async_connect(e.endpoint(), [&](const boost::system::error_code& c) { got = c; });
    io.restart();
    io.run_for(kStepTimeout);
    if (!got) {
      socket.close(ec);
      io.restart();
      io.run_for(100ms);
      refusals += "; " + where + ": no answer within 5 s (a firewall, or nothing there)";
      continue;
    }
    if (*got) {
      refusals += "; " + where + ": " + got->message();
      continue;
    }
    r.ok("TCP", "connected to " + where);
    connected = true;
    break;
  }
  if (!connected) {
    r.fail("TCP", "no address of " + url.host + " accepts a connection" + refusals);
    return false;
  }
  if (!isTls(url.transport)) return true;

  auto native = tlsContext(s);
  if (!native) {
    r.fail("TLS", native.error().text());
    return false;
  }
  SSL_CTX_up_ref(native->get());
  asio::ssl::context ctx(native->get());
  asio::ssl::stream<asio::ip::tcp::socket&> tls(socket, ctx);
  SSL* ssl = tls.native_handle();
  SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
           const_cast<char*>(url.host.c_str()));
  if (!s.insecure) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str()) != 1) {
      ERR_clear_error();
      SSL_set1_host(ssl, url.host.c_str());
    }
  }
  std::optional<boost::system::error_code> shook;
  tls.async_handshake(asio::ssl::stream_base::client,
                      [&](const boost::system::error_code& c) { shook = c; });
  io.restart();
  io.run_for(kStepTimeout);
  if (!shook) {
    r.fail("TLS", "no TLS handshake within 5 s (is port " + url.port + " a TLS listener?)");
    return false;
  }
  if (*shook) {
    const long verify = SSL_get_verify_result(ssl);
    std::string why = verify != X509_V_OK
                          ? std::string("the broker's certificate: ") +
                                X509_verify_cert_error_string(verify)
                          : shook->message();
    if (verify == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
        verify == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN ||
        verify == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT) {
      why += s.caFile.empty() ? " (give the broker's CA: ca in the settings, --ca)"
                              : " (" + s.caFile + " is not its CA)";
    }
    if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH) {
      why += " (the certificate does not name " + url.host + ")";
    }
    r.fail("TLS", why);
    return false;
  }
  r.ok("TLS", std::string(SSL_get_version(ssl)) + ", certificate verified" +
                  (s.insecure ? " (not: insecure)" : ""));
  return true;
}

base::Result<std::shared_ptr<mqtt::Client>> login(const Settings& s, const std::string& user,
                                                  const std::string& pass) {
  mqtt::Options o;
  o.broker = s.broker;
  o.clientId = "tova-ctl-check-" + base::randHex(4);
  o.user = user;
  o.password = pass;
  o.connectTimeout = 10s;
  const auto url = mqtt::parseBrokerUrl(s.broker);
  if (url && isTls(url->transport)) {
    auto tls = tlsContext(s);
    if (!tls) return tls.error();
    o.tls = *tls;
  }
  o.maxIncomingPacketBytes = 16 * 1024 * 1024;
  auto client = std::make_shared<mqtt::Client>(std::move(o));
  auto token = client->connect();
  token->wait();
  if (auto st = token->result(); !st) return st.error();
  return client;
}

// Whether a subscription is granted: "" when it is, else the words for the refusal.
std::string subscribeRefusal(mqtt::Client& c, const std::string& topic,
                             mqtt::MessageHandler handler) {
  auto t = c.subscribe(topic, 1, std::move(handler));
  if (!t->waitFor(10s)) return "no answer to the subscription within 10 s";
  if (auto st = t->result(); !st) return "refused: " + base::zeigeWort(st.error().text());
  if (auto code = t->subackCode(); code && *code == 0x80) return "refused by the broker (0x80)";
  return "";
}

struct Probe {
  std::mutex mu;
  std::condition_variable cv;
  std::string expected;
  bool seen = false;
};

std::optional<std::uint64_t> unitFileLimit(const std::string& confPath) {
  const std::filesystem::path unit =
      std::filesystem::path(confPath).parent_path() / "tova-mosquitto.service";
  auto text = platform::readFile(unit.string());
  if (!text) return std::nullopt;
  const std::size_t at = text->find("\nLimitNOFILE=");
  if (at == std::string::npos) return std::nullopt;
  std::uint64_t v = 0;
  for (std::size_t i = at + 13; i < text->size() && (*text)[i] >= '0' && (*text)[i] <= '9'; ++i) {
    v = v * 10 + static_cast<std::uint64_t>((*text)[i] - '0');
  }
  return v;
}

}  // namespace

int cmdBrokerCheck(const std::vector<std::string>& argv) {
  auto parsed = parseArgs(argv, {"agents", "conf"}, {});
  if (!parsed) return ctl::usage(kCheckHelp, parsed.error().text());
  const Args& a = *parsed;
  if (a.help) return ctl::usage(kCheckHelp, "");
  if (!a.positional.empty()) return ctl::usage(kCheckHelp, "check takes no arguments");
  const Settings& s = a.settings;
  std::uint64_t expected = 0;
  if (auto it = a.flags.find("agents"); it != a.flags.end()) {
    const std::string& v = it->second;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), expected);
    if (ec != std::errc() || end != v.data() + v.size() || v.empty()) {
      return ctl::usage(kCheckHelp, "--agents: a number");
    }
  }
  if (s.broker.empty()) {
    return ctl::usage(kCheckHelp, "no broker: give --broker, TOVA_CTL_BROKER or a settings file");
  }
  const auto url = mqtt::parseBrokerUrl(s.broker);
  if (!url || url->transport == mqtt::Transport::kUnknown) {
    return ctl::usage(kCheckHelp, "broker " + base::zeigeWort(s.broker) + ": not a broker URL");
  }
  Report r;
  std::printf("checking %s as %s\n", base::zeigeWort(s.broker).c_str(),
              s.user.empty() ? "(no account)" : base::zeigeWort(s.user).c_str());
  if (!checkConnection(s, *url, r)) return 1;

  // The control account: login, subscriptions, and a probe command that must come back.
  auto client = login(s, s.user, s.pass);
  if (!client) {
    r.fail("login", base::zeigeWort(client.error().text()));
    return 1;
  }
  r.ok("login", "the broker accepted " + base::zeigeWort(s.user));
  for (const char* kind : {"res", "status"}) {
    const std::string topic = s.prefix + "/+/" + kind;
    const std::string refusal = subscribeRefusal(**client, topic, [](mqtt::Client&,
                                                                     const mqtt::Message&) {});
    const std::string what = std::string(kind) == "res" ? "results" : "statuses";
    if (refusal.empty()) {
      r.ok(what, "may subscribe to " + topic);
    } else {
      r.fail(what, "not allowed to subscribe to " + topic + ": " + refusal +
                       "; the control role needs subscribePattern and publishClientReceive on it");
    }
  }
  {
    const std::string topic = proto::TopicCmd(s.prefix, control::kProbeAgent);
    auto probe = std::make_shared<Probe>();
    probe->expected = "tova-ctl broker check " + base::randHex(8);
    const std::string refusal =
        subscribeRefusal(**client, topic, [probe](mqtt::Client&, const mqtt::Message& m) {
          std::lock_guard lock(probe->mu);
          if (m.payload == probe->expected) probe->seen = true;
          probe->cv.notify_all();
        });
    if (!refusal.empty()) {
      r.fail("commands", "cannot read the probe topic " + topic + " (" + refusal +
                             "): the control role lacks subscribeLiteral and publishClientReceive "
                             "on it, which broker init gives it");
    } else {
      auto pub = (*client)->publish(topic, 1, false, probe->expected);
      pub->waitFor(10s);
      std::unique_lock lock(probe->mu);
      const bool back = probe->cv.wait_for(lock, 3s, [&] { return probe->seen; });
      if (back) {
        r.ok("commands", "may publish commands (a probe to " + topic + " came back)");
      } else {
        r.fail("commands", "not allowed to publish commands: a probe to " + topic +
                               " did not come back; the control role needs publishClientSend on " +
                               s.prefix + "/+/cmd");
      }
    }
  }
  (*client)->disconnect(500ms);

  // The administrator and the agents the plugin knows.
  std::uint64_t known = 0;
  if (s.adminUser.empty()) {
    r.skip("administrator", "not checked: no admin-user in the settings file");
  } else if (!s.adminPassError.empty()) {
    r.fail("administrator", s.adminPassError);
  } else if (auto admin = login(s, s.adminUser, s.adminPass); !admin) {
    r.fail("administrator", base::zeigeWort(s.adminUser) + " cannot log in: " +
                                base::zeigeWort(admin.error().text()));
  } else {
    auto api = control::DynsecClient::open(*admin, kStepTimeout);
    base::Result<std::vector<control::DynsecAccount>> accounts =
        api ? (*api)->listClients() : base::Result<std::vector<control::DynsecAccount>>(api.error());
    if (!accounts) {
      r.fail("administrator",
             base::zeigeWort(s.adminUser) +
                 " cannot reach the dynamic-security plugin (no answer on "
                 "$CONTROL/dynamic-security/v1: the plugin is not loaded, or the account may not "
                 "use it): " +
                 accounts.error().text());
    } else {
      for (const control::DynsecAccount& acc : *accounts) {
        if (acc.textname == control::kAgentTextname || acc.textname == control::kCodeTextname) {
          ++known;
        }
      }
      r.ok("administrator", base::format("reaches the plugin; %d agent and code accounts", known));
    }
    (*admin)->disconnect(500ms);
  }
  const std::uint64_t agents = std::max(known, expected);

  // The broker's limits against what those agents need.
  std::string conf = s.brokerConf;
  if (auto it = a.flags.find("conf"); it != a.flags.end()) conf = it->second;
  const control::BrokerLimits need = control::brokerLimits(agents);
  if (conf.empty()) {
    r.skip("queue limits", "not checked: no broker-conf in the settings file (or --conf FILE)");
  } else if (auto text = platform::readFile(conf); !text) {
    r.fail("queue limits", text.error().text());
  } else {
    const control::ConfiguredLimits have = control::readMosquittoLimits(*text);
    std::string problems;
    if (have.queuedMessages > 0 && static_cast<std::uint64_t>(have.queuedMessages) <
                                       need.queuedMessages) {
      problems += base::format("max_queued_messages is %d, %d agents need %d; ",
                               have.queuedMessages, agents, need.queuedMessages);
    }
    if (have.queuedBytes > 0 && static_cast<std::uint64_t>(have.queuedBytes) < need.queuedBytes) {
      problems += base::format("max_queued_bytes is %d, %d agents need %d; ", have.queuedBytes,
                               agents, need.queuedBytes);
    }
    if (problems.empty()) {
      r.ok("queue limits", base::format("max_queued_messages %d, max_queued_bytes %d suffice "
                                        "for %d agents",
                                        have.queuedMessages, have.queuedBytes, agents));
    } else {
      r.fail("queue limits", problems + "a fan-out's results to the control side beyond them are "
                                        "dropped by the broker (in " + conf + ")");
    }
  }
  const std::uint64_t reserve = control::kOperatorConnections + control::kFileReserve;
  std::optional<std::uint64_t> files;
  std::string source;
  if (url->transport != mqtt::Transport::kUnix) {
    int port = 0;
    std::from_chars(url->port.data(), url->port.data() + url->port.size(), port);
    files = platform::fileLimitOfListener(port);
    source = "the broker's process";
  }
  if (!files && !conf.empty()) {
    files = unitFileLimit(conf);
    source = "LimitNOFILE of tova-mosquitto.service";
  }
  if (!files) {
    r.skip("file limit", "not checked: the broker runs elsewhere and no unit file is known");
  } else if (*files < agents + reserve) {
    r.fail("file limit", base::format(
                             "%s may open %d files; %d agents need %d (the agents and a reserve "
                             "of %d): agents beyond it cannot connect and the operator is locked "
                             "out; raise LimitNOFILE",
                             source, *files, agents, agents + reserve, reserve));
  } else {
    r.ok("file limit", base::format("%s may open %d files, enough for %d agents", source,
                                    *files, agents));
  }
  if (r.failures > 0) {
    std::printf("%d problem(s)\n", r.failures);
    return 1;
  }
  std::printf("everything holds\n");
  return 0;
}

}  // namespace ctl
