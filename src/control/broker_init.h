// A broker deployment for the control side and its agents, as text: mosquitto's configuration
// with the dynamic-security plugin's first accounts, a systemd unit sized for the agents, and
// the equivalent definitions for RabbitMQ. Writing the files and making certificates is the
// command line's part; everything here is pure, so that it can be checked as it stands.
//
// Two accounts exist from the start: the plugin's administrator, who may use the plugin's
// command topic and nothing else, and the control account, whose role allows exactly what
// `tova-ctl run`, `status` and the console do: publish commands, subscribe to and receive
// results and statuses, publish on a status topic (an empty retained message clears an agent
// that is gone), and subscribe to and receive one probe command topic, so that `broker check`
// can see a command it published come back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "control/dynsec.h"

namespace control {

// The agent name whose command topic the control role may also read; no agent should take it.
inline constexpr std::string_view kProbeAgent = "tova-ctl-probe";

// What the broker must allow for a number of agents.
struct BrokerLimits {
  // Messages and bytes mosquitto may queue for one client (the control side) that reads more
  // slowly than its agents send: a fan-out to every agent, each sending a command's whole output
  // (up to 1 MiB in chunks of up to 16 KiB, many more when a program writes line by line).
  std::uint64_t queuedMessages = 0;
  std::uint64_t queuedBytes = 0;
  // Connections: the agents and room for the operator's own.
  std::uint64_t connections = 0;
  // Open files of the broker process with one listener: the connections plus its own files.
  std::uint64_t files = 0;
};
// Per agent: 1,100 queued messages (64 full chunks, or a program that writes a line at a time up
// to about 1,000 lines, and its final result) and 1.5 MiB (1 MiB of output in Base64 with the
// JSON around it); at least mosquitto's own defaults. 64 more connections than agents for the
// operator; 512 more files than connections.
BrokerLimits brokerLimits(std::uint64_t agents);
inline constexpr std::uint64_t kOperatorConnections = 64;
inline constexpr std::uint64_t kFileReserve = 512;

struct BrokerPlan {
  std::string dir;                     // absolute deployment directory
  std::string host;                    // the name agents and the control side connect to
  std::vector<std::string> addresses;  // the addresses to listen on (IPv4 or IPv6), nothing else
  int tlsPort = 8883;
  int wssPort = 443;
  std::uint64_t agents = 1000;
  std::string prefix = "tova";
  std::string plugin;  // path of mosquitto_dynamic_security.so
  std::string certFile, keyFile;  // the server's certificate chain and key, absolute
  std::string stateDir;           // absolute; persistence and the plugin's file
  std::string mosquitto = "/usr/sbin/mosquitto";
  std::string bridgeDir;  // absolute; non-empty: its *.conf files are included
};

// A bridge from this broker (where agents connect) to the control side's broker: statuses and
// results go out, commands come in, each topic one way only, so that neither broker's retained
// statuses can come back over the bridge after a restart.
struct BridgePlan {
  std::string name;      // the account on the other broker, also the bridge's client id
  std::string password;
  std::string address;   // host:port of the other broker's MQTT-over-TLS listener
  std::string caFile;    // its CA; empty: the system's roots
};
std::string bridgeConf(const BridgePlan& bridge, std::string_view prefix);
// What a bridge's account on the control side's broker may do: publish statuses and results of
// every agent, subscribe to and receive their commands.
std::vector<DynsecAcl> bridgeAcls(std::string_view prefix);
// Makes the role "tova-bridge-NAME" and the account; undoes the role when the account fails.
base::Status addBridge(DynsecApi& api, std::string_view prefix, const std::string& name,
                       const std::string& password);

std::string mosquittoConf(const BrokerPlan& plan);
// The broker's file limit: the connections of every listener and the reserve.
std::uint64_t brokerFiles(const BrokerPlan& plan);
std::string systemdUnit(const BrokerPlan& plan);

// The ACLs of the plugin's administrator and of the control account.
std::vector<DynsecAcl> adminAcls();
std::vector<DynsecAcl> controlAcls(std::string_view prefix);
inline constexpr const char* kAdminRole = "tova-admin";
inline constexpr const char* kControlRole = "tova-control";

struct InitialAccount {
  std::string user;
  std::string password;
};
// The plugin's file with the two accounts and their roles; every other access is refused by
// default. saltSource gives 12 random bytes per call (the password hashes' salts).
std::string dynsecConfig(const InitialAccount& admin, const InitialAccount& control,
                         std::string_view prefix,
                         std::string (*saltSource)(std::size_t bytes));

// mosquitto's stored form of a password: PBKDF2-HMAC-SHA512, 64 bytes, as Base64.
std::string dynsecPasswordHash(std::string_view password, std::string_view salt, int iterations);

// RabbitMQ: the definitions file (load_definitions) with the control account and its rights,
// and rabbitmq.conf for MQTT over TLS and WebSocket over TLS on the plan's ports and addresses.
std::string rabbitDefinitions(const InitialAccount& control, std::string_view prefix,
                              std::string (*saltSource)(std::size_t bytes));
std::string rabbitConf(const BrokerPlan& plan, const std::string& caFile,
                       const std::string& definitionsFile);
// rabbit_password_hashing_sha256: Base64 of salt (4 bytes) and SHA-256(salt . password).
std::string rabbitPasswordHash(std::string_view password, std::string_view salt4);

// The control side's settings file for this deployment.
struct CtlSettingsPlan {
  std::string broker;    // URL
  std::string user;      // the control account
  std::string passFile;  // its password's file
  std::string caFile;    // empty: the system's roots
  std::string prefix;
  std::string adminUser, adminPassFile;
  std::string brokerConf;  // mosquitto.conf, whose limits `broker check` compares
  std::string keyDir, keyFile;  // where `tova-ctl keygen` is to put the signing key
};
std::string ctlSettingsFile(const CtlSettingsPlan& plan);

// Reads "max_queued_messages", "max_queued_bytes" and "max_connections" from a mosquitto.conf
// text (the last of each wins, as in mosquitto); a value absent is mosquitto's default (1000,
// 0 = unlimited, -1 = unlimited).
struct ConfiguredLimits {
  std::int64_t queuedMessages = 1000;
  std::int64_t queuedBytes = 0;
  std::int64_t connections = -1;
};
ConfiguredLimits readMosquittoLimits(std::string_view conf);

}  // namespace control
