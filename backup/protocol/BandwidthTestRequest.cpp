/*
 * Measures upload speed by sending a fixed amount of random data over the client connection as an
 * HTTP request and reporting progress to a sink. RunBandwidthTest makes the data, calls
 * RunBandwidthTestRequest and then closes the sockets. The request part sends the header, then the
 * body in equal pieces, with a cancel check before each piece. The server's answer isn't read, so
 * a result of 0 means only that every send succeeded.
 */
#include "backup/protocol/BandwidthTestRequest.h"

#include "backup/protocol/ClientRequest.h"
#include "backup/protocol/ProtocolLogTexts.h"
#include "backup/protocol/ProtocolResults.h"
#include "common/foundation/MemoryBuffer.h"
#include "common/foundation/RandomBytes.h"
#include "common/foundation/WorkerThread.h"
#include "common/settings/SettingsSection.h"
#include "common/transport/PipeMessageCodes.h"
#include "common/transport/PipeThread.h"

#include <wx/log.h>

namespace {

// An empty sink is allowed; the message is then simply deleted.
void Report(const PipeMessageSink& sink, std::unique_ptr<PipeMessage> message) {
  if (sink) sink(std::move(message));
}

}  // namespace

wxString GetBandwidthTestUser() {
  SettingsSection options(kOptionsSection, true);
  return options.GetString(kBandwidthTestUserSetting, kDefaultBandwidthTestUser);
}

wxString GetBandwidthTestPassword() {
  SettingsSection options(kOptionsSection, true);
  return options.GetEncryptedString(kBandwidthTestPasswordSetting, kDefaultBandwidthTestPassword);
}

// The sink holds a reference to the queue, so the queue must outlive it.
PipeMessageSink BroadcastTo(BroadcastQueue& queue) {
  return [&queue](std::unique_ptr<PipeMessage> message) { PushBroadcastMessage(queue, std::move(message)); };
}

int32_t RunBandwidthTestRequest(ServerConnection& connection, const void* payload, size_t length,
                                const PipeMessageSink& progress) {
  if (IsCurrentThreadCancelled()) return protocol_result::kResultStopped;
  // The length has to match exactly, because the header announces kBandwidthTestBytes as the
  // content length.
  if (payload == nullptr || length != kBandwidthTestBytes) return protocol_result::kResultSendFailed;
  SocketClient* socket = nullptr;
  const int32_t supplied = connection.GetClientSocket(socket);
  if (supplied != 0) return supplied;

  // The cancel state is read after the failure, so a send that fails while the thread is being
  // stopped counts as a stop and not as a send error.
  auto failed = [&connection]() {
    connection.CloseSocket(connection.clientSocket, true);
    return IsCurrentThreadCancelled() ? protocol_result::kResultStopped : protocol_result::kResultSendFailed;
  };
  const wxString header = "GET /dev/null HTTP/1.1\r\nHost: " + connection.clientHost +
                          "\r\nAuthorization: Basic " + GetBandwidthTestUser() + ":" + GetBandwidthTestPassword() +
                          wxString::Format("\r\nContent-Length: %u\r\n\r\n", static_cast<unsigned>(kBandwidthTestBytes));
  // Keeps the converted text alive for the send and gives its length in bytes, which can exceed
  // the number of characters.
  const wxScopedCharBuffer bytes = header.utf8_str();
  if (!socket->Send(bytes.data(), static_cast<int32_t>(bytes.length()))) return failed();
  Report(progress, std::make_unique<PipeMessage>(PipeCode::kBandwidthTestStarted,
                                                 static_cast<int64_t>(kBandwidthTestBytes)));

  const char* data = static_cast<const char*>(payload);
  // Every send takes a whole piece, so the total must be a multiple of kBandwidthTestPieceBytes.
  for (size_t offset = 0; offset < length; offset += kBandwidthTestPieceBytes) {
    if (IsCurrentThreadCancelled()) return protocol_result::kResultStopped;
    if (!socket->Send(data + offset, static_cast<int32_t>(kBandwidthTestPieceBytes))) return failed();
    Report(progress, std::make_unique<PipeMessage>(PipeCode::kBandwidthTestProgress,
                                                   static_cast<int64_t>(kBandwidthTestPieceBytes)));
  }
  return 0;
}

int32_t RunBandwidthTest(ServerConnection& connection, const PipeMessageSink& progress) {
  wxLogVerbose(protocol_text::kBandwidthTestStarting);
  MemoryBuffer payload;
  int32_t result = GenerateRandomBytes(payload, kBandwidthTestBytes);
  if (result == 0) {
    result = RunBandwidthTestRequest(connection, payload.GetData(), payload.GetDataLen(), progress);
    wxLogVerbose(protocol_text::kBandwidthTestFinished, static_cast<unsigned>(result));
  }
  // Sent on every outcome, also when no random data could be made, so a listener gets an end
  // message with the result even if no start message came.
  Report(progress, std::make_unique<PipeMessage>(PipeCode::kBandwidthTestEnded, result));
  connection.CloseSockets(false);
  return result;
}
