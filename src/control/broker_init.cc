#include "control/broker_init.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <charconv>

#include "base/format.h"
#include "proto/proto.h"

namespace control {
namespace {

std::string quoted(std::string_view s) {
  std::string out;
  proto::AppendJSONString(out, s);
  return out;
}

std::string aclsJson(const std::vector<DynsecAcl>& acls) {
  std::string out = "[";
  for (std::size_t i = 0; i < acls.size(); ++i) {
    const DynsecAcl& a = acls[i];
    if (i > 0) out += ",";
    out += "\n        {\"acltype\": " + quoted(a.type) + ", \"topic\": " + quoted(a.topic) +
           ", \"priority\": " + std::to_string(a.priority) +
           ", \"allow\": " + (a.allow ? "true" : "false") + "}";
  }
  return out + "]";
}

bool isIpv6(const std::string& address) {
  return address.find(':') != std::string::npos;
}

// The prefix as RabbitMQ's routing keys spell it, as a regular expression: dots escaped.
std::string rabbitPrefix(std::string_view prefix) {
  std::string out;
  for (char c : prefix) {
    if (c == '.' || c == '\\' || c == '^' || c == '$' || c == '|' || c == '(' || c == ')' ||
        c == '[' || c == ']' || c == '*' || c == '+' || c == '?' || c == '{' || c == '}') {
      out += '\\';
    }
    out += c == '/' ? '.' : c;
  }
  return out;
}

}  // namespace

BrokerLimits brokerLimits(std::uint64_t agents) {
  BrokerLimits l;
  l.queuedMessages = std::max<std::uint64_t>(1000, agents * 1100);
  l.queuedBytes = std::max<std::uint64_t>(16u << 20, agents * (3u << 19));
  l.connections = agents + kOperatorConnections;
  l.files = l.connections + kFileReserve;
  return l;
}

std::string mosquittoConf(const BrokerPlan& p) {
  const BrokerLimits l = brokerLimits(p.agents);
  std::string c;
  c += "# mosquitto for tova: " + std::to_string(p.agents) + " agents on " + p.host + ".\n";
  c += "# Made by `tova-ctl broker init`; `tova-ctl broker check` reads the limits below.\n\n";
  c += "per_listener_settings false\nallow_anonymous false\n";
  c += "plugin " + p.plugin + "\n";
  c += "plugin_opt_config_file " + p.stateDir + "/dynamic-security.json\n\n";
  c += "persistence true\npersistence_location " + p.stateDir + "/\nautosave_interval 60\n\n";
  c += "log_dest stderr\nlog_type error\nlog_type warning\nlog_type notice\nlog_type information\n";
  c += "connection_messages true\n\n";
  c += "# Small result messages go out at once instead of waiting for more to fill a packet.\n";
  c += "set_tcp_nodelay true\n\n";
  c += base::format(
      "# A fan-out to every agent at once sends the control side up to 1,100 messages and\n"
      "# 1.5 MiB per agent (1 MiB of output in chunks, as Base64 in JSON, and the final result)\n"
      "# faster than it may read them; mosquitto drops what is beyond these limits. Sized for\n"
      "# %d agents: 1,100 messages and 1.5 MiB per agent.\n"
      "max_queued_messages %d\nmax_queued_bytes %d\n",
      p.agents, l.queuedMessages, l.queuedBytes);
  c += base::format(
      "# Each listener takes up to %d connections, the agents and %d more for the operator's\n"
      "# own; the systemd unit allows %d open files (these for every listener and %d more for\n"
      "# the broker's own files).\n",
      l.connections, kOperatorConnections, brokerFiles(p), kFileReserve);
  // max_connections belongs to a listener (before the first one it would make a default
  // listener on port 1883).
  if (!p.bridgeDir.empty()) {
    c += "# The bridge to the control side's broker (its password is in a file of its own).\n";
    c += "include_dir " + p.bridgeDir + "\n\n";
  }
  const std::string tls = "certfile " + p.certFile + "\nkeyfile " + p.keyFile +
                          "\nmax_connections " + std::to_string(l.connections) + "\n";
  for (const std::string& a : p.addresses) {
    c += base::format("\n# MQTT over TLS on %s\nlistener %d %s\nprotocol mqtt\n", a, p.tlsPort, a);
    c += tls;
  }
  for (const std::string& a : p.addresses) {
    // Without socket_domain a WebSocket listener binds every interface despite its address.
    c += base::format(
        "\n# MQTT over WebSocket over TLS on %s (wss://%s:%d/mqtt)\nlistener %d %s\n"
        "protocol websockets\nsocket_domain %s\n",
        a, p.host, p.wssPort, p.wssPort, a, isIpv6(a) ? "ipv6" : "ipv4");
    c += tls;
  }
  return c;
}

std::uint64_t brokerFiles(const BrokerPlan& p) {
  return 2 * p.addresses.size() * brokerLimits(p.agents).connections + kFileReserve;
}

std::string systemdUnit(const BrokerPlan& p) {
  return base::format(
      "[Unit]\n"
      "Description=mosquitto for tova (%s)\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "User=mosquitto\n"
      "Group=mosquitto\n"
      "# Port %d may be below 1024.\n"
      "AmbientCapabilities=CAP_NET_BIND_SERVICE\n"
      "ExecStart=%s -c %s/mosquitto.conf\n"
      "ExecReload=/bin/kill -HUP $MAINPID\n"
      "# %d agents and %d connections for the operator on each of %d listeners, %d files of\n"
      "# the broker's own.\n"
      "LimitNOFILE=%d\n"
      "Restart=on-failure\n"
      "RestartSec=2\n"
      "NoNewPrivileges=true\n"
      "ProtectSystem=full\n"
      "ReadWritePaths=%s\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      p.dir, std::min(p.tlsPort, p.wssPort), p.mosquitto, p.dir, p.agents, kOperatorConnections,
      2 * p.addresses.size(), kFileReserve, brokerFiles(p), p.stateDir);
}

std::string bridgeConf(const BridgePlan& b, std::string_view prefix) {
  const std::string any = std::string(prefix) + "/+";
  std::string c = "connection " + b.name + "\naddress " + b.address + "\n";
  c += "remote_clientid " + b.name + "\nremote_username " + b.name + "\nremote_password " +
       b.password + "\n";
  if (!b.caFile.empty()) c += "bridge_cafile " + b.caFile + "\n";
  else c += "bridge_capath /etc/ssl/certs\n";
  c += "bridge_insecure false\nbridge_protocol_version mqttv311\ntry_private false\n";
  // A session of its own on the other broker (kept there across restarts): commands published
  // while the bridge reconnects wait for it instead of being lost; reconnects after 1 s, at
  // most 5 s apart.
  c += "notifications false\ncleansession false\nrestart_timeout 1 5\n";
  c += "# One way each: a retained status or result never comes back across the bridge.\n";
  c += "topic " + any + "/status out 1\ntopic " + any + "/res out 1\ntopic " + any +
       "/cmd in 1\n";
  return c;
}

std::vector<DynsecAcl> bridgeAcls(std::string_view prefix) {
  const std::string any = std::string(prefix) + "/+";
  return {
      {"publishClientSend", any + "/status", true, 1},
      {"publishClientSend", any + "/res", true, 1},
      {"subscribePattern", any + "/cmd", true, 1},
      {"publishClientReceive", any + "/cmd", true, 1},
      {"unsubscribePattern", "#", true, 1},
      {"subscribePattern", "#", false, 0},
      {"publishClientReceive", "#", false, 0},
      {"publishClientSend", "#", false, 0},
  };
}

base::Status addBridge(DynsecApi& api, std::string_view prefix, const std::string& name,
                       const std::string& password) {
  if (auto s = proto::CheckAgentID(name); !s) return base::wrap("bridge name: %w", s.error());
  const std::string role = "tova-bridge-" + name;
  if (auto s = api.createRole(role, bridgeAcls(prefix)); !s) {
    return base::Error(name + ": " + s.error().text(), s.error());
  }
  base::Status made = api.createClient(name, password, role, "tova bridge");
  if (made) return {};
  std::string undo;
  if (auto s = api.deleteRole(role); !s) undo = "; the role " + role + " stays: " + s.error().text();
  return base::Error(name + ": " + made.error().text() + undo, made.error());
}

std::vector<DynsecAcl> adminAcls() {
  const std::string topic = "$CONTROL/dynamic-security/#";
  return {
      {"publishClientSend", topic, true, 0},
      {"publishClientReceive", topic, true, 0},
      {"subscribePattern", topic, true, 0},
      {"unsubscribePattern", topic, true, 0},
  };
}

std::vector<DynsecAcl> controlAcls(std::string_view prefix) {
  const std::string any = std::string(prefix) + "/+";
  const std::string probe = proto::TopicCmd(prefix, kProbeAgent);
  // The discovery's probe: published and subscribed by the control side itself.
  const std::string discoveryProbe = std::string(prefix) + "/ctl-probe/+";
  // As for agents: the allowances first, then a refusal of everything else.
  return {
      {"publishClientSend", discoveryProbe, true, 1},
      {"subscribePattern", discoveryProbe, true, 1},
      {"publishClientReceive", discoveryProbe, true, 1},
      {"publishClientSend", any + "/cmd", true, 1},
      {"subscribePattern", any + "/res", true, 1},
      {"publishClientReceive", any + "/res", true, 1},
      {"subscribePattern", any + "/status", true, 1},
      {"publishClientReceive", any + "/status", true, 1},
      {"publishClientSend", any + "/status", true, 1},
      {"subscribeLiteral", probe, true, 1},
      {"publishClientReceive", probe, true, 1},
      {"unsubscribePattern", "#", true, 1},
      {"subscribePattern", "#", false, 0},
      {"publishClientReceive", "#", false, 0},
      {"publishClientSend", "#", false, 0},
  };
}

std::string dynsecPasswordHash(std::string_view password, std::string_view salt, int iterations) {
  unsigned char hash[64];
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), iterations, EVP_sha512(), sizeof hash, hash);
  return proto::EncodeBase64(std::string_view(reinterpret_cast<const char*>(hash), sizeof hash));
}

std::string dynsecConfig(const InitialAccount& admin, const InitialAccount& control,
                         std::string_view prefix, std::string (*saltSource)(std::size_t)) {
  // mosquitto's own iteration count; it reads any.
  constexpr int kIterations = 101;
  auto client = [&](const InitialAccount& a, const char* role, const char* text) {
    const std::string salt = saltSource(12);
    return "    {\"username\": " + quoted(a.user) + ", \"textName\": " + quoted(text) +
           ",\n     \"password\": " + quoted(dynsecPasswordHash(a.password, salt, kIterations)) +
           ",\n     \"salt\": " + quoted(proto::EncodeBase64(salt)) +
           ", \"iterations\": " + std::to_string(kIterations) +
           ",\n     \"roles\": [{\"rolename\": " + quoted(role) + "}]}";
  };
  std::string j = "{\n  \"clients\": [\n";
  j += client(admin, kAdminRole, "tova broker administrator") + ",\n";
  j += client(control, kControlRole, "tova control side") + "\n  ],\n";
  j += "  \"groups\": [],\n  \"roles\": [\n";
  j += "    {\"rolename\": " + quoted(kAdminRole) + ", \"acls\": " + aclsJson(adminAcls()) + "},\n";
  j += "    {\"rolename\": " + quoted(kControlRole) +
       ", \"acls\": " + aclsJson(controlAcls(prefix)) + "}\n  ],\n";
  j += "  \"defaultACLAccess\": {\"publishClientSend\": false, \"publishClientReceive\": false,"
       " \"subscribe\": false, \"unsubscribe\": true}\n}\n";
  return j;
}

std::string rabbitPasswordHash(std::string_view password, std::string_view salt4) {
  std::string input(salt4);
  input += password;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  std::string raw(salt4);
  raw.append(reinterpret_cast<const char*>(digest), sizeof digest);
  return proto::EncodeBase64(raw);
}

std::string rabbitDefinitions(const InitialAccount& control, std::string_view prefix,
                              std::string (*saltSource)(std::size_t)) {
  const std::string p = rabbitPrefix(prefix);
  std::string j = "{\n  \"vhosts\": [{\"name\": \"/\"}],\n  \"users\": [\n";
  j += "    {\"name\": " + quoted(control.user) +
       ", \"password_hash\": " + quoted(rabbitPasswordHash(control.password, saltSource(4))) +
       ", \"hashing_algorithm\": \"rabbit_password_hashing_sha256\", \"tags\": []}\n  ],\n";
  j += "  \"permissions\": [\n    {\"user\": " + quoted(control.user) +
       ", \"vhost\": \"/\", \"configure\": " + quoted("^mqtt-subscription-.*$") +
       ", \"write\": " + quoted("^(amq\\.topic|mqtt-subscription-.*)$") +
       ", \"read\": " + quoted("^(amq\\.topic|mqtt-subscription-.*)$") + "}\n  ],\n";
  // Publish commands and statuses (an empty retained status clears it); read results and
  // statuses, and the check's probe command topic. The discovery's probe
  // (<prefix>/ctl-probe/<random>) is both published and subscribed: RabbitMQ closes the
  // connection on a refused subscription or publish, so without it no status is found.
  const std::string discoveryProbe = "ctl-probe\\.[0-9a-f]+";
  j += "  \"topic_permissions\": [\n    {\"user\": " + quoted(control.user) +
       ", \"vhost\": \"/\", \"exchange\": \"amq.topic\", \"write\": " +
       quoted("^" + p + "\\.([^.]+\\.(cmd|status)|" + discoveryProbe + ")$") +
       ", \"read\": " +
       quoted("^" + p + "\\.([^.]+\\.(res|status)|" + rabbitPrefix(kProbeAgent) + "\\.cmd|" +
              discoveryProbe + ")$") +
       "}\n  ]\n}\n";
  return j;
}

std::string rabbitConf(const BrokerPlan& plan, const std::string& caFile,
                       const std::string& definitionsFile) {
  std::string c = "# RabbitMQ for tova: " + std::to_string(plan.agents) + " agents on " +
                  plan.host + ". Plugins: rabbitmq_mqtt rabbitmq_web_mqtt.\n";
  // No AMQP and no plain WebSocket: nothing here uses them, and their fixed ports would
  // collide with any other RabbitMQ on the machine.
  c += "listeners.tcp = none\nmqtt.listeners.tcp = none\nweb_mqtt.tcp.listener = none\n";
  int n = 1;
  for (const std::string& a : plan.addresses) {
    const std::string host = isIpv6(a) ? "[" + a + "]" : a;
    c += base::format("mqtt.listeners.ssl.%d = %s:%d\n", n++, host, plan.tlsPort);
  }
  c += "mqtt.allow_anonymous = false\n";
  c += "ssl_options.cacertfile = " + caFile + "\nssl_options.certfile = " + plan.certFile +
       "\nssl_options.keyfile = " + plan.keyFile + "\n";
  c += "ssl_options.verify = verify_none\nssl_options.fail_if_no_peer_cert = false\n";
  c += "# WebSocket over TLS on the first address.\n";
  if (!plan.addresses.empty()) c += "web_mqtt.ssl.ip = " + plan.addresses.front() + "\n";
  c += base::format("web_mqtt.ssl.port = %d\n", plan.wssPort);
  c += "web_mqtt.ssl.cacertfile = " + caFile + "\nweb_mqtt.ssl.certfile = " + plan.certFile +
       "\nweb_mqtt.ssl.keyfile = " + plan.keyFile + "\nweb_mqtt.ws_path = /mqtt\n";
  c += "load_definitions = " + definitionsFile + "\n";
  return c;
}

std::string ctlSettingsFile(const CtlSettingsPlan& p) {
  std::string c =
      "# tova-ctl's settings; flags and TOVA_CTL_* variables override each line.\n"
      "# No password stands here, only the files that hold them (mode 0600).\n";
  c += "broker = " + p.broker + "\n";
  c += "prefix = " + p.prefix + "\n";
  c += "user = " + p.user + "\n";
  c += "pass-file = " + p.passFile + "\n";
  if (!p.caFile.empty()) c += "ca = " + p.caFile + "\n";
  if (!p.adminUser.empty()) {
    c += "# The plugin's administrator, for `tova-ctl broker` and `code --provision`.\n";
    c += "admin-user = " + p.adminUser + "\n";
    c += "admin-pass-file = " + p.adminPassFile + "\n";
  }
  if (!p.brokerConf.empty()) c += "broker-conf = " + p.brokerConf + "\n";
  if (!p.keyFile.empty()) {
    c += "# The signing key; made by: tova-ctl keygen " + p.keyDir + "\n";
    c += "key = " + p.keyFile + "\n";
  }
  c += "# history = /path/to/history.sqlite\n";
  return c;
}

ConfiguredLimits readMosquittoLimits(std::string_view conf) {
  ConfiguredLimits l;
  std::size_t pos = 0;
  while (pos <= conf.size()) {
    std::size_t end = conf.find('\n', pos);
    if (end == std::string_view::npos) end = conf.size();
    std::string_view line = conf.substr(pos, end - pos);
    pos = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    const std::size_t sp = line.find_first_of(" \t");
    if (sp == std::string_view::npos || line.front() == '#') continue;
    const std::string_view key = line.substr(0, sp);
    std::string_view value = line.substr(sp);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    std::int64_t v = 0;
    const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    if (ec != std::errc() || ptr == value.data()) continue;
    if (key == "max_queued_messages") l.queuedMessages = v;
    else if (key == "max_queued_bytes") l.queuedBytes = v;
    else if (key == "max_connections") l.connections = v;
  }
  return l;
}

}  // namespace control
