#include "ctl/broker_init_cmd.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include "base/format.h"
#include "base/random.h"
#include "base/render.h"
#include "control/broker_init.h"
#include "ctl/cli.h"
#include "ctl/commands.h"
#include "ctl/options.h"
#include "platform/files.h"
#include "proto/proto.h"

namespace ctl {
namespace {

namespace fs = std::filesystem;

constexpr const char* kInitHelp =
    "usage: tova-ctl broker init DIR --host NAME --listen ADDR [--listen ADDR]...\n"
    "         (--make-ca | --cert FILE --key FILE) [--tls-port 8883] [--wss-port 443]\n"
    "         [--agents 1000] [--prefix tova] [--admin-user tova-admin] [--control-user tova-ctl]\n"
    "         [--plugin PATH] [--rabbitmq]\n"
    "         [--bridge-to HOST:PORT --bridge-user NAME --bridge-pass-file FILE [--bridge-ca FILE]]\n"
    "\n"
    "Writes a broker deployment into DIR (new or empty): mosquitto.conf with MQTT over TLS and\n"
    "WebSocket over TLS bound to the --listen addresses only, queue and connection limits sized\n"
    "for --agents, the server certificate (your own, or one of a CA made here: its fingerprint\n"
    "is shown), the dynamic-security plugin's file with an administrator and a control account\n"
    "that may do what tova-ctl needs and nothing else, a systemd unit (tova-mosquitto.service)\n"
    "with the file limit for the agents, the two passwords in files of mode 0600 (shown here\n"
    "once), and ctl.conf, tova-ctl's settings for this broker. As root the broker's files are\n"
    "handed to the mosquitto account.\n"
    "With --rabbitmq: rabbitmq.conf and rabbitmq-definitions.json with the control account\n"
    "instead (agents are added with rabbitmqctl).\n"
    "With --bridge-to: this broker is a site's, bridged to the control side's broker at\n"
    "HOST:PORT (MQTT over TLS) with the account that `tova-ctl broker add-bridge NAME` made\n"
    "there: statuses and results go there, commands come from there, each one way only.\n";

int usage(const std::string& problem) {
  return ctl::usage(kInitHelp, problem);
}

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

std::string bioText(BIO* b) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

bool isIpAddress(const std::string& s) {
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(s.c_str());
  ASN1_OCTET_STRING_free(ip);
  return ip != nullptr;
}

// Debian's place of the plugin, under the machine's multiarch directory.
std::string defaultPlugin() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/usr/lib", ec)) {
    const fs::path candidate = e.path() / "mosquitto_dynamic_security.so";
    if (fs::exists(candidate, ec)) return candidate.string();
  }
  return "/usr/lib/x86_64-linux-gnu/mosquitto_dynamic_security.so";
}

base::Status addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return base::errorf("certificate extension %s refused", value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return {};
}

// A certificate for key, signed by issuerKey (itself when issuer is null).
base::Result<Cert> makeCert(EVP_PKEY* key, const std::string& commonName, X509* issuer,
                            EVP_PKEY* issuerKey, bool ca, const std::string& san) {
  Cert cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  base::randomBytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert.get();
  if (ca) {
    if (auto s = addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE"); !s) {
      return s.error();
    }
    if (auto s = addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        !s) {
      return s.error();
    }
  } else {
    for (const auto& [nid, value] :
         {std::pair{NID_basic_constraints, std::string("critical,CA:FALSE")},
          {NID_key_usage, std::string("critical,digitalSignature")},
          {NID_ext_key_usage, std::string("serverAuth")},
          {NID_subject_alt_name, san}}) {
      if (auto s = addExtension(cert.get(), signer, nid, value); !s) return s.error();
    }
  }
  if (auto s = addExtension(cert.get(), signer, NID_subject_key_identifier, "hash"); !s) {
    return s.error();
  }
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0) {
    return base::Error("cannot sign the certificate");
  }
  return cert;
}

std::string certPem(X509* cert) {
  Bio b(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(b.get(), cert);
  return bioText(b.get());
}

std::string keyPem(EVP_PKEY* key) {
  Bio b(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(b.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return bioText(b.get());
}

std::string fingerprint(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(cert, EVP_sha256(), md, &n);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    if (i > 0) out += ':';
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

std::string randomSalt(std::size_t n) {
  std::string s(n, '\0');
  base::randomBytes(reinterpret_cast<unsigned char*>(s.data()), n);
  return s;
}

std::string str(const fs::path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

struct Writer {
  fs::path dir;
  std::vector<std::string> written;
  base::Status file(const std::string& name, std::string_view bytes, platform::FileAccess a) {
    const std::string path = str(dir / name);
    if (auto s = platform::writeNewFile(path, bytes, a); !s) return s;
    written.push_back(path);
    return {};
  }
};

base::Result<std::string> readInput(const std::string& path) {
  return platform::readFile(path);
}

std::optional<std::uint64_t> number(const std::string& text, std::uint64_t max) {
  if (text.empty() || text.size() > 12) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v == 0 || v > max) return std::nullopt;
  return v;
}

std::string flag(const Args& a, const std::string& name, const std::string& fallback) {
  auto it = a.flags.find(name);
  return it == a.flags.end() ? fallback : it->second;
}

}  // namespace

int cmdBrokerInit(const std::vector<std::string>& argvIn) {
  // --key here is the server's key, not the signing key of the common flags.
  std::vector<std::string> argv;
  std::optional<std::string> serverKey;
  for (std::size_t i = 0; i < argvIn.size(); ++i) {
    if (argvIn[i] == "--key" && i + 1 < argvIn.size()) {
      serverKey = argvIn[++i];
    } else if (argvIn[i].rfind("--key=", 0) == 0) {
      serverKey = argvIn[i].substr(6);
    } else {
      argv.push_back(argvIn[i]);
    }
  }
  auto parsed = parseArgs(argv,
                          {"host", "listen", "tls-port", "wss-port", "agents", "cert", "plugin",
                           "admin-user", "control-user", "bridge-to", "bridge-user",
                           "bridge-pass-file", "bridge-ca"},
                          {"make-ca", "rabbitmq"});
  if (!parsed) return usage(parsed.error().text());
  const Args& a = *parsed;
  if (a.help) return usage("");
  if (a.positional.size() != 1) return usage("need DIR");
  const bool rabbit = a.flags.count("rabbitmq") > 0;
  const bool makeCa = a.flags.count("make-ca") > 0;
  const std::string certIn = flag(a, "cert", "");
  if (makeCa == (!certIn.empty() || serverKey)) {
    return usage("give either --make-ca or --cert FILE --key FILE");
  }
  if (!makeCa && (certIn.empty() || !serverKey)) return usage("--cert and --key go together");

  control::BrokerPlan plan;
  plan.host = flag(a, "host", "");
  if (plan.host.empty()) return usage("need --host NAME (the name agents connect to)");
  for (auto [it, end] = a.flags.equal_range("listen"); it != end; ++it) {
    if (!isIpAddress(it->second)) {
      return usage("--listen " + base::zeigeWort(it->second) + ": not an IPv4 or IPv6 address");
    }
    plan.addresses.push_back(it->second);
  }
  if (plan.addresses.empty()) {
    return usage("need --listen ADDR: the address agents reach the broker at (repeatable)");
  }
  const auto tlsPort = number(flag(a, "tls-port", "8883"), 65535);
  const auto wssPort = number(flag(a, "wss-port", "443"), 65535);
  const auto agents = number(flag(a, "agents", "1000"), 10000000);
  if (!tlsPort || !wssPort || *tlsPort == *wssPort) {
    return usage("--tls-port and --wss-port: two different ports 1-65535");
  }
  if (!agents) return usage("--agents: a number from 1");
  plan.tlsPort = static_cast<int>(*tlsPort);
  plan.wssPort = static_cast<int>(*wssPort);
  plan.agents = *agents;
  plan.prefix = a.settings.prefix;
  plan.plugin = flag(a, "plugin", defaultPlugin());
  const std::string adminUser = flag(a, "admin-user", "tova-admin");
  const std::string controlUser = flag(a, "control-user", "tova-ctl");
  for (const std::string* u : {&adminUser, &controlUser}) {
    if (auto s = proto::CheckAgentID(*u); !s) return usage("account name: " + s.error().text());
  }
  if (adminUser == controlUser) return usage("the administrator and the control account differ");

  control::BridgePlan bridge;
  bridge.address = flag(a, "bridge-to", "");
  bridge.name = flag(a, "bridge-user", "");
  bridge.caFile = flag(a, "bridge-ca", "");
  if (!bridge.address.empty()) {
    if (rabbit) return usage("--bridge-to is for mosquitto");
    if (bridge.address.find(':') == std::string::npos) {
      bridge.address += ":8883";
    }
    const std::string passFile = flag(a, "bridge-pass-file", "");
    if (bridge.name.empty() || passFile.empty()) {
      return usage("--bridge-to needs --bridge-user and --bridge-pass-file (from broker add-bridge)");
    }
    auto pass = platform::readPrivateFile(passFile);
    if (!pass) return usage("--bridge-pass-file: " + pass.error().text());
    bridge.password = *pass;
    while (!bridge.password.empty() &&
           (bridge.password.back() == '\n' || bridge.password.back() == '\r')) {
      bridge.password.pop_back();
    }
    if (bridge.password.find_first_of(" \t\n\r#") != std::string::npos) {
      return usage("--bridge-pass-file: a password without blanks or #");
    }
  }

  std::error_code ec;
  const fs::path dir = fs::absolute(fs::path(std::u8string(a.positional[0].begin(),
                                                           a.positional[0].end())),
                                    ec);
  if (fs::exists(dir, ec) && !fs::is_empty(dir, ec)) {
    say(str(dir) + ": not empty; broker init writes into a new or empty directory");
    return 1;
  }
  fs::create_directories(dir / "state", ec);
  if (ec) {
    say(str(dir) + ": " + ec.message());
    return 1;
  }
  // The broker's account reads the configuration and certificates below it.
  fs::permissions(dir, fs::perms(0755), ec);
  fs::permissions(dir / "state", fs::perms(0700), ec);
  plan.dir = str(dir);
  plan.stateDir = str(dir / "state");
  plan.certFile = str(dir / "server.crt");
  plan.keyFile = str(dir / "server.key");
  if (!bridge.address.empty()) {
    fs::create_directories(dir / "bridge.d", ec);
    fs::permissions(dir / "bridge.d", fs::perms(0700), ec);
    plan.bridgeDir = str(dir / "bridge.d");
  }

  Writer w{dir, {}};
  auto fail = [&](const base::Error& e) {
    say(e.text());
    return 1;
  };
  using platform::FileAccess;
  std::string caFile;
  std::string caPrint;
  if (makeCa) {
    Key caKey(EVP_EC_gen("P-256"), EVP_PKEY_free);
    Key serverKeyPair(EVP_EC_gen("P-256"), EVP_PKEY_free);
    if (!caKey || !serverKeyPair) return fail(base::Error("cannot make a key pair"));
    auto ca = makeCert(caKey.get(), "tova broker CA " + plan.host, nullptr, caKey.get(), true, "");
    if (!ca) return fail(ca.error());
    std::string san = (isIpAddress(plan.host) ? "IP:" : "DNS:") + plan.host;
    for (const std::string& addr : plan.addresses) {
      if (addr != plan.host && addr != "0.0.0.0" && addr != "::") san += ",IP:" + addr;
    }
    auto server = makeCert(serverKeyPair.get(), plan.host, ca->get(), caKey.get(), false, san);
    if (!server) return fail(server.error());
    caFile = str(dir / "ca.crt");
    caPrint = fingerprint(ca->get());
    for (auto s : {w.file("ca.crt", certPem(ca->get()), FileAccess::kShared),
                   w.file("ca.key", keyPem(caKey.get()), FileAccess::kOwnerOnly),
                   w.file("server.crt", certPem(server->get()), FileAccess::kShared),
                   w.file("server.key", keyPem(serverKeyPair.get()), FileAccess::kOwnerOnly)}) {
      if (!s) return fail(s.error());
    }
  } else {
    auto cert = readInput(certIn);
    if (!cert) return fail(cert.error());
    auto key = readInput(*serverKey);
    if (!key) return fail(key.error());
    if (auto s = w.file("server.crt", *cert, FileAccess::kShared); !s) return fail(s.error());
    if (auto s = w.file("server.key", *key, FileAccess::kOwnerOnly); !s) return fail(s.error());
    caFile = a.settings.caFile;
  }

  const control::InitialAccount admin{adminUser, base::randHex(16)};
  const control::InitialAccount control{controlUser, base::randHex(16)};
  if (auto s = w.file("ctl.pass", control.password + "\n", FileAccess::kOwnerOnly); !s) {
    return fail(s.error());
  }
  control::CtlSettingsPlan settings;
  settings.user = control.user;
  settings.passFile = str(dir / "ctl.pass");
  settings.caFile = caFile;
  settings.prefix = plan.prefix;
  settings.broker = base::format("ssl://%s:%d", plan.host, plan.tlsPort);
  settings.keyDir = str(dir);
  settings.keyFile = str(dir / "tova-ctl.key");

  if (rabbit) {
    const std::string defs = str(dir / "rabbitmq-definitions.json");
    for (auto s :
         {w.file("rabbitmq-definitions.json",
                 control::rabbitDefinitions(control, plan.prefix, randomSalt),
                 FileAccess::kOwnerOnly),
          w.file("rabbitmq.conf", control::rabbitConf(plan, caFile.empty() ? "" : caFile, defs),
                 FileAccess::kShared),
          w.file("enabled_plugins", "[rabbitmq_mqtt,rabbitmq_web_mqtt].\n", FileAccess::kShared),
          w.file("ctl.conf", control::ctlSettingsFile(settings), FileAccess::kOwnerOnly)}) {
      if (!s) return fail(s.error());
    }
  } else {
    settings.adminUser = admin.user;
    settings.adminPassFile = str(dir / "admin.pass");
    settings.brokerConf = str(dir / "mosquitto.conf");
    for (auto s :
         {w.file("admin.pass", admin.password + "\n", FileAccess::kOwnerOnly),
          w.file("state/dynamic-security.json",
                 control::dynsecConfig(admin, control, plan.prefix, randomSalt),
                 FileAccess::kOwnerOnly),
          w.file("mosquitto.conf", control::mosquittoConf(plan), FileAccess::kShared),
          w.file("tova-mosquitto.service", control::systemdUnit(plan), FileAccess::kShared),
          bridge.address.empty() ? base::Status()
                                 : w.file("bridge.d/bridge.conf",
                                          control::bridgeConf(bridge, plan.prefix),
                                          FileAccess::kOwnerOnly),
          w.file("ctl.conf", control::ctlSettingsFile(settings), FileAccess::kOwnerOnly)}) {
      if (!s) return fail(s.error());
    }
  }

  // The broker runs as the mosquitto account: it owns its state and may read its key.
  std::string owners;
  if (!rabbit && platform::mayChangeOwners()) {
    for (auto s : {platform::setOwnerAndMode(plan.stateDir, "mosquitto", "mosquitto", 0700),
                   platform::setOwnerAndMode(plan.stateDir + "/dynamic-security.json", "mosquitto",
                                             "mosquitto", 0600),
                   platform::setOwnerAndMode(plan.keyFile, "root", "mosquitto", 0640),
                   plan.bridgeDir.empty()
                       ? base::Status()
                       : platform::setOwnerAndMode(plan.bridgeDir, "mosquitto", "mosquitto", 0700),
                   plan.bridgeDir.empty()
                       ? base::Status()
                       : platform::setOwnerAndMode(plan.bridgeDir + "/bridge.conf", "mosquitto",
                                                   "mosquitto", 0600)}) {
      if (!s) return fail(base::wrap("handing the broker's files to its account: %w", s.error()));
    }
    owners = "state/ and server.key belong to the mosquitto account\n";
  } else if (!rabbit) {
    owners =
        "not root: the files stay yours; run the broker as this account, or run broker init as "
        "root to hand them to the mosquitto account\n";
  }

  std::string out = "wrote " + str(dir) + "\n";
  if (!caPrint.empty()) {
    out += "CA certificate:    " + caFile + "\nCA fingerprint:    SHA256 " + caPrint + "\n";
  }
  if (!rabbit) {
    out += "administrator:     " + admin.user + "\nadmin password:    " + admin.password +
           "  (in admin.pass)\n";
  }
  out += "control account:   " + control.user + "\ncontrol password:  " + control.password +
         "  (in ctl.pass)\n";
  out += "(the passwords are shown this once; their files have mode 0600)\n";
  out += owners;
  const control::BrokerLimits l = control::brokerLimits(plan.agents);
  if (rabbit) {
    out += "start:  RABBITMQ_CONFIG_FILE=" + str(dir / "rabbitmq") +
           " RABBITMQ_ENABLED_PLUGINS_FILE=" + str(dir / "enabled_plugins") + " rabbitmq-server\n";
  } else {
    out += base::format(
        "sized for %d agents: max_queued_messages %d, max_queued_bytes %d, max_connections %d "
        "per listener, LimitNOFILE=%d\n",
        plan.agents, l.queuedMessages, l.queuedBytes, l.connections, control::brokerFiles(plan));
    out += "start:  install -m 644 " + str(dir / "tova-mosquitto.service") +
           " /etc/systemd/system/ && systemctl daemon-reload && systemctl enable --now "
           "tova-mosquitto\n";
  }
  out += "then:   export TOVA_CTL_CONFIG=" + str(dir / "ctl.conf") +
         "  (or copy it to ~/.config/tova/ctl.conf)\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace ctl
