// Fuzz target of the HTTP response parser: the input is what the server
// sends on a loopback connection to a GET (the status line, the head, the
// body by length, chunks or to the close), answered again the same way on
// every new connection of the request (a retry, or an authentication
// round with Basic or Digest credentials). Whatever the bytes, Perform ends
// with one of its results, and a response read whole holds no more body
// than came.
//
// Built with clang -fsanitize=fuzzer this file is a libFuzzer target; the
// shared driver of platform/testing runs it without libFuzzer.
#include "common/transport/HttpRequest.h"
#include "common/transport/SocketClient.h"
#include "platform/testing/FuzzSupport.h"

#include <wx/mstream.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

void Check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "http response fuzz check failed: %s\n", what);
  std::abort();
}

struct Peer {
  Peer(const uint8_t* bytes, size_t count) : data(bytes), size(count) {}
  const uint8_t* data;
  size_t size;
  int connections = 0;
  std::unique_ptr<SocketClient> socket;
};

int32_t Connect(HttpRequest&, SocketClient*& socket, void* context) {
  Peer& peer = *static_cast<Peer*>(context);
  if (peer.socket && peer.socket->GetState() == SocketClient::kConnected && socket == peer.socket.get()) return 0;
  peer.socket = std::make_unique<SocketClient>();
  Check(peer.socket->Connect("127.0.0.1", platform::testing::FuzzPeerPort()), "the loopback peer answers");
  platform::testing::ServeFuzzReply(peer.data, peer.size);
  ++peer.connections;
  socket = peer.socket.get();
  return 0;
}

bool Credentials(HttpRequest&, uint32_t& schemes, bool, wxString& user, wxString& password, wxString&, int32_t attempt,
                 void*) {
  // The schemes this target can answer without a security package.
  schemes &= HttpRequest::kBasic | HttpRequest::kDigest;
  user = "ann";
  password = "secret";
  return schemes != 0 && attempt < 3;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::testing::InitializeFuzzTarget();
  Check(InitSockets(), "the socket layer starts");
  platform::testing::FuzzPeerPort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 200000) return 0;
  Peer peer(data, size);
  wxMemoryOutputStream body;
  int32_t result = 0;
  {
    HttpRequest request(Connect, &peer, &body);
    request.SetPath("/client/fuzz?x=1");
    request.SetHeader("Host", "backup.example.com", true);
    request.SetProxyCredentialsCallback(Credentials, nullptr);
    result = request.Perform(false);
    Check(result == 0 || result == transport_result::kResultChallengeUnanswered ||
              result == transport_result::kResultInvalidResponse ||
              result == transport_result::kResultUnsupportedMethod ||
              result == transport_result::kResultNoUsableScheme || result == transport_result::kResultReceiveFailed ||
              result == transport_result::kResultSendFailed || result == transport_result::kResultOutputFailed,
          "Perform ends with one of its results");
    if (result == 0) {
      Check(request.GetStatus() >= 0 && request.GetStatus() <= 999, "a status has three digits");
      Check(request.GetBytesReceived() <= static_cast<int64_t>(size), "no more body than came");
    }
  }
  Check(static_cast<size_t>(body.GetLength()) <= size * static_cast<size_t>(peer.connections + 1),
        "the output holds no more than came");
  return 0;
}
