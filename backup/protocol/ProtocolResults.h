// The results of the server protocol: the connection context, the client
// requests under "/client/" and the data connection's commands. Each code
// is defined here once; the folders above compare against these names.
#pragma once

#include <cstdint>

namespace protocol_result {

// An encryption type without a name: it is never sent.
constexpr int32_t kResultEncryptionTypeRefused = -6;
// The calling thread was asked to stop.
constexpr int32_t kResultStopped = -9;
// The server's certificate was refused.
constexpr int32_t kResultCertificateRefused = -12;
// A fragment of the object to send can't be measured or read.
constexpr int32_t kResultFragmentUnreadable = -13;
// The downloaded server configuration failed its check as an untrusted
// file and was deleted.
constexpr int32_t kResultDownloadedConfigurationRefused = -21;
// A server error line without the ":" before its number.
constexpr int32_t kResultMissingSeparator = -252;
// A reply that is none the command or request expects (also an error line
// without a code).
constexpr int32_t kResultUnexpectedReply = -253;
// A fragment size does not fit the patch size or the other fragments.
constexpr int32_t kResultFragmentSizeMismatch = 6;

// The connection's own failures, in the range the servers never answer.
constexpr int32_t kResultConnectionFailed = static_cast<int32_t>(0x80000001u);
constexpr int32_t kResultSendFailed = static_cast<int32_t>(0x80000002u);
constexpr int32_t kResultReceiveFailed = static_cast<int32_t>(0x80000003u);
constexpr int32_t kResultFileDataNotSent = static_cast<int32_t>(0x80000004u);
constexpr int32_t kResultAcknowledgementsLost = static_cast<int32_t>(0x80000005u);
// A client request answered 503.
constexpr int32_t kResultServersUnavailable = static_cast<int32_t>(0x80000006u);
constexpr int32_t kResultProxyFailed = static_cast<int32_t>(0x80000016u);
// The file a download goes to can't be made or opened.
constexpr int32_t kResultDownloadFileFailed = static_cast<int32_t>(0xFFF00001u);

// The servers' own numbers from an "ERROR:<n>" line that the uploads and
// the service's runs act on: the file's size was refused (5), no manifest
// is kept for the machine (7), the servers are busy and ask to be tried
// again later (11, 17), and a bad patch (14: the file goes whole next time).
constexpr int32_t kResultFileSizeRefused = 5;
constexpr int32_t kResultServerNoManifest = 7;
constexpr int32_t kResultServerBusy = 11;
constexpr int32_t kResultBadPatch = 14;
constexpr int32_t kResultServerBusyToo = 17;

}  // namespace protocol_result
