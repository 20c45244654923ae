// The server side of a WebSocket on a fake broker's connection, for brokers that answer in
// WebSocket frames rather than in MQTT packets (a close frame instead of a CONNACK).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "fake_broker.h"

namespace itest {

// Reads the client's upgrade request and answers 101 with subprotocol "mqtt"; false when the
// request did not come or carried no key.
bool wsAccept(FakeConnection& conn, std::chrono::milliseconds timeout);
// The payload of the next frame from the client, unmasked; nullopt on end of stream or timeout.
std::optional<std::string> wsReadFrame(FakeConnection& conn, std::chrono::milliseconds timeout);
// A server frame (unmasked): a close frame with code and reason, or a binary one.
std::string wsCloseFrame(int code, std::string_view reason);
std::string wsBinaryFrame(std::string_view payload);

}  // namespace itest
