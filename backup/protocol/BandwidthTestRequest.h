// The bandwidth test: an upload of 1 MiB of random bytes written straight
// onto the kept socket to the client host, as a request header announcing
// the body and then the body in 16 pieces of 64 KiB, back to back. No
// answer is read; the rate clients show comes from the progress messages.
//
// What clients see, in order: generic 72 with the test's size (1048576)
// before the body, 74 with 65536 after each piece, and, from the test as a
// whole (RunBandwidthTest), 73 with its result. The messages go to a sink
// the caller gives: the service's broadcast queue (BroadcastTo), or none.
//
// The upload's credential is the servers' test account, two settings of
// the options section with built-in defaults: the user name as text, the
// password as an encrypted value. It travels as plain "user:password"
// after "Basic ", unlike the client requests' credential, over the TLS
// connection of the client host.
#pragma once

#include "backup/protocol/ServerConnection.h"
#include "common/transport/PipeMessage.h"

#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

class BroadcastQueue;

constexpr size_t kBandwidthTestBytes = 1048576;
constexpr size_t kBandwidthTestPieceBytes = 65536;

// The settings of the test credential, in the options section.
constexpr const char* kBandwidthTestUserSetting = "bandwidthtestuser";
constexpr const char* kBandwidthTestPasswordSetting = "bandwidthtestpassword";
constexpr const char* kDefaultBandwidthTestUser = "netrate";
constexpr const char* kDefaultBandwidthTestPassword = "R4teTest9Uplink0";

wxString GetBandwidthTestUser();
wxString GetBandwidthTestPassword();

// Where the progress messages go; an empty function drops them.
using PipeMessageSink = std::function<void(std::unique_ptr<PipeMessage>)>;
// A sink that pushes each message onto the queue for every client.
PipeMessageSink BroadcastTo(BroadcastQueue& queue);

// The request: 0 when every piece was sent, kResultStopped when the
// calling thread was asked to stop (before the header or between pieces),
// 0x80000002 when a send failed (the socket is then discarded), or
// GetClientSocket's result when no socket could be had. The payload must
// be kBandwidthTestBytes long; any other length sends nothing and gives
// 0x80000002. After the last piece the socket stays in the connection's
// client slot; the caller closes the connection's sockets.
[[nodiscard]] int32_t RunBandwidthTestRequest(ServerConnection& connection, const void* payload, size_t length,
                                              const PipeMessageSink& progress);

// The whole test, as its thread runs it: the random payload, the request,
// the log of its result, generic 73 with the result to the sink, and the
// connection's sockets closed. Its result is the request's, or the random
// source's failure code.
[[nodiscard]] int32_t RunBandwidthTest(ServerConnection& connection, const PipeMessageSink& progress);
