// How the agent presents itself to the broker: client options, status messages, and what runs on
// every accepted connect and on every lost connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agent/config.h"
#include "base/error.h"
#include "base/sync.h"
#include "mqtt/client.h"
#include "proto/proto.h"

struct ssl_ctx_st;

namespace tova {

class agent;
class outbox;

// Filled by the connection-lost handler with the error that ended the connection.
using LostQueue = base::QueueOfOne<base::Error>;
// Filled with a mark when the command subscription failed or was refused.
struct FatalMark {};
using FatalQueue = base::QueueOfOne<FatalMark>;

// The host name, or empty when it cannot be read.
std::string hostnameSafe();

// The online status of agentID at ts: agent, state, os, arch, host, version, pid, ts.
proto::Status onlineStatus(const std::string& agentID, std::int64_t ts);
// The offline status of agentID at ts: agent, state, ts.
proto::Status offlineStatus(const std::string& agentID, std::int64_t ts);

// Options for one client of one login attempt: a fresh client identifier, clean session,
// keep-alive 20 s, time-outs 15 s, the TLS settings, the offline status as retained last will,
// the login, and the two handlers. cfg is copied. The client's results go through an outbox of
// its own, which keeps them across lost connections.
mqtt::Options clientOptions(std::shared_ptr<ssl_ctx_st> tls, std::shared_ptr<agent> ag,
                            std::string offlineStatusJSON, std::shared_ptr<LostQueue> lost,
                            std::shared_ptr<FatalQueue> fatal, const config& cfg);

// Run after every accepted connect: subscribes to the command topic (results through out) and
// waits for the broker's answer; once it is granted, publishes the online status (retained, not
// waited for), sends the results that out still holds unacknowledged again and logs the ready
// line. A failed or refused subscription logs the refusal and calls fatal, and no online status
// is published.
void onConnect(mqtt::Client& client, const config& cfg, const std::shared_ptr<agent>& ag,
               const std::shared_ptr<outbox>& out, const std::function<void()>& fatal);

inline constexpr std::string_view kReadyLine =
    "verbunden und bereit -- warte auf Befehle (Strg-C beendet die Sitzung)";

}  // namespace tova
