// The log lines the plain and the TLS socket share.
#pragma once

namespace socket_log {

constexpr const char* kInvalidStateForSend = "Invalid socket state for send: %d";
constexpr const char* kInvalidStateForRecv = "Invalid socket state for recv: %d";
constexpr const char* kSendFailed = "Network send failed: %d";
constexpr const char* kRecvFailed = "Network recv failed: %d";

}  // namespace socket_log
