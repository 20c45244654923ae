// The session controller: start, login loop, serving, reconnects, shutdown and the exit code.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "agent/broker.h"
#include "base/error.h"
#include "base/sync.h"
#include "mqtt/client.h"
#include "platform/signals.h"

namespace tova {

inline constexpr int kExitEnded = 0;        // the session ran and ended
inline constexpr int kExitNoSession = 1;    // login or subscription failed, given code refused
inline constexpr int kExitCannotStart = 2;  // configuration, key, TLS, code form, agent name

using SignalQueue = base::QueueOfOne<platform::Signal>;

// Runs one session with the arguments after the program name; returns the exit code. When
// commandsLeft is given, it tells whether commands were still running after the shutdown's grace.
int sitzung(const std::vector<std::string>& args, bool* commandsLeft = nullptr);

// The program after the platform's set-up: runs sitzung and returns its exit code for main to
// return. When commands outlived the shutdown's grace, their threads still use the console, the
// MQTT client and the agent; then the console is flushed and the process ends at once with the
// exit code, without running static destructors under those threads.
int agentMain(const std::vector<std::string>& args);

// True when err is, or wraps, the broker's login refusal (CONNACK 4 or 5).
bool isAuthError(const base::Error& err);

// Reconnects client after waits of 2, 4, 8, 16, 32, 32 ... s: "" when connected, "signal" when
// a signal ended a wait, "beendet" when the broker refused the login, "fatal" when fatal (which
// shares the notifier of signals) got an entry before a connect.
std::string neuVerbinden(mqtt::Client& client, SignalQueue& signals, FatalQueue* fatal = nullptr);

// True when the environment variable name is set and not empty.
bool envSet(const char* name);

}  // namespace tova
