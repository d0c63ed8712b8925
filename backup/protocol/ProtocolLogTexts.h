// The log texts of the server protocol, grouped by the file that writes
// them. They are the system's own lines: a text changes only with what the
// log's readers expect of it.
#pragma once

namespace protocol_text {

// The connection context (ServerConnection): its sockets and proxy tunnels.
constexpr const char* kDeleteFailed = "Handled exception deleting socket.";
constexpr const char* kNonSslProxy = "Non-SSL proxies are not supported.";
constexpr const char* kTunnelHandshakeFailed = "SSL session to %s:%d failed through proxy %s:%d.";
constexpr const char* kProxyConnectionFailed = "Proxy connection failed to %s:%d through proxy %s:%d: %d %s";

// Every client request's reply judged (ClientRequest).
constexpr const char* kInvalidStatus = "Invalid HTTP Response Code %d for %s";

// The bandwidth test (BandwidthTestRequest).
constexpr const char* kBandwidthTestStarting = "Starting  bandwidth test.";
constexpr const char* kBandwidthTestFinished = "Bandwidth test finished with code 0x%08x";

// The client update download (ClientUpdate).
constexpr const char* kCreateFailed = "Unable to create file for update";
constexpr const char* kProxyTransportFailed = "Failed to download update file through HTTPS proxy: %d";
constexpr const char* kProxyStatusFailed = "Failed to download update file due to HTTPS proxy error: %d %s";
constexpr const char* kProxyHandshakeFailed = "Failed to negotiate SSL through proxy %s to %s";
constexpr const char* kTransportFailed = "Failed to download update file: %d";
constexpr const char* kHashMismatch = "Downloaded file %s does not match hash %s sent by server.";
constexpr const char* kStatusFailed = "Failed to download update file due to HTTP error: %d %s";
constexpr const char* kPlainRefused = "Update address %s is not https; client updates are only downloaded over https.";
constexpr const char* kNotRegularFile = "Update file %s is not a regular file; it is removed.";

// The machine's encryption type (EncryptionRequests).
constexpr const char* kNotSetType = "Unable to set notset encryption type.";

// The machine's quota and encryption settings (MachineInfoRequest).
constexpr const char* kEncryptionEmpty = "Encryption type sent, but value is empty";
constexpr const char* kEncryptionUnknown = "Encryption type sent, but value is not recognized";
constexpr const char* kQuotaEmpty = "Quota sent, but value is empty.";
constexpr const char* kQuotaInvalid = "Invalid quota value: %s";
constexpr const char* kInfoIncomplete = "machine_get_info did not return either quota or encryption settings.";

// The server configuration's seed device status (ServerConfigRequest).
constexpr const char* kInvalidSeedStatus = "Invalid seed device status: '%s'";

// The transfer log's report (TransferLogReport).
constexpr const char* kReporting = "LogTransfered: %s";

// The data connection's protocol version negotiation (DataConnection).
constexpr const char* kRefusedNegotiation = "protocol_version response: 0x%08x";
constexpr const char* kDowngrade =
    "Protocol negotiation with %s failed; connected again without it, using the oldest command forms";

// The manifest, its hash and the space used (ManifestCommands).
constexpr const char* kInvalidManifest = "Invalid manifest response: %s";
constexpr const char* kReceivingManifest = "Receiving manifest, length = %d";
constexpr const char* kUnparsableManifest = "Unable to parse manifest.";
constexpr const char* kInvalidSpaceUsed = "Invalid spaceused response: %s";
constexpr const char* kInvalidManifestHash = "Invalid manifest hash response: %s";

// The change list and the encoded files sent (FileTransfer).
constexpr const char* kNoMemory = "Failed to allocate memory to send changes";
constexpr const char* kCompressFailed = "Compressing change list failed";
constexpr const char* kStatFailed = "Failed to stat fragment";
constexpr const char* kSizeMismatch = "estimated size %lld does not match manifest size %lld for %s";
constexpr const char* kFragmentsDiffer = "fragment size %lld differs from first fragment size %lld in same file %s";
constexpr const char* kSendingFile = "Sending file: %s";
constexpr const char* kSendingFragment = "Sending fragment: %s%s";
constexpr const char* kNameNotSent = "Failed to send filename: %s, error %d";
constexpr const char* kSizeNotSent = "Failed to send file size: %s, error %d";
constexpr const char* kDataNotSent = "Failed to send data: %s, error %d";
constexpr const char* kShortRead = "Read %d bytes, expected %d";

// The batch upload: its patch list, the servers' requests, the
// acknowledgements and the DONE (BatchUpload).
constexpr const char* kNoDetail = "Unable to find a details entry for %s";
constexpr const char* kSentPatchList = "Sent patchlist (%d): %s";
constexpr const char* kInvalidBackupTime = "Invalid backuptime format: %s";
constexpr const char* kInvalidResponse = "Invalid backup response: %s";
constexpr const char* kBadFileSize = "%s: Bad filesize in manifest.  Backing up full file next time.";
constexpr const char* kInvalidLength = "Invalid hashlist length: %s";
constexpr const char* kReceivingList = "Receiving requested file list, length = %d";
constexpr const char* kInvalidFragment = "Invalid frag id (%s) for object %s";
constexpr const char* kInvalidHash = "Invalid object hash requested: %s";
constexpr const char* kUnknownPartial = "Servers requested a file with frags (%s) not contained in the backup set";
constexpr const char* kUnknownObject = "Servers requested a file (%s) not contained in the backup set";
constexpr const char* kHashToFile = "Hash to file:";
constexpr const char* kHashToFileLine = "    %s => %s %d (%s)";
constexpr const char* kBadPatchLog = "%s: Bad patch detected.  Backing up full file next time.\n";
constexpr const char* kInvalidAck = "Invalid ack response: %s";
constexpr const char* kAckTimeout = "Timeout waiting for ACKs after %d attempts.";
constexpr const char* kDoneResponse = "DONE response: %s";
constexpr const char* kInvalidDone = "Invalid DONE response: %s";

}  // namespace protocol_text
