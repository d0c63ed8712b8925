// The log texts of the transport, grouped by the file that logs them. They
// are the lines the support staff search the logs for: each stays as it is.
#pragma once

namespace transport_text {

// The completion-port engine (AsyncIOEngine.cpp).
constexpr const char* kCreatePortFailed = "Failed to create completion port";
// The texts are printf-style formats, so a call must pass its arguments in the order and of the
// types the placeholders name; a changed placeholder means a change at each place that logs it.
constexpr const char* kRegisterHandleFailed = "Failed to register handle for completion port";
// Pads to eight hex digits: a result of 0x102 is logged as 0x00000102.
constexpr const char* kUnexpectedWaitResult = "Unexpected result for wait: 0x%08x";
constexpr const char* kDequeueFailed = "Failed to dequeue from the completion port; the pipe worker ends";
constexpr const char* kHandleDropped = "A watched handle can no longer be waited on; it is no longer watched";

// The key of the URL key source and the protected key files (FetchEncryptionKey.cpp).
constexpr const char* kKeyPlainHttpRefused =
    "Configuration's encryption key url %s uses http; key material is only fetched over https.";
constexpr const char* kKeyUrlNoServer = "Configuration's encryption key url does not include a server.";
// Takes the URL first, then the number of the error.
constexpr const char* kKeyDownloadFailed = "Unable to download encryption key from %s: %d.";
// The asterisk in "CKey*" is plain text and not part of a placeholder; the only argument here is
// the number.
constexpr const char* kKeyFileOpenFailed = "Unable to open CKey*: %d";
constexpr const char* kKeyFileReadFailed = "Unable to read from CKey*: %d";
constexpr const char* kKeyFileDecryptFailed = "Unable to decrypt CKey*.";
constexpr const char* kKeyFileNotFound = "Unable to find CKey*.";
// The one text of this group with two arguments: a string, then the error number.
constexpr const char* kKeyFileDeleteFailed = "Unable to delete CKey*: %s, %d";

// The HTTP client (HttpRequest.cpp): responses it can't read, authentication.
constexpr const char* kInvalidResponseLog = "Invalid HTTP response: %s";
constexpr const char* kInvalidHeadersLog = "Invalid HTTP headers.";
constexpr const char* kInvalidChunkLog = "Invalid HTTP chunk size line.";
constexpr const char* kInvalidLengthLog = "Invalid HTTP Content-Length: %s";
constexpr const char* kQopUnsupportedLog = "Server does not allow auth qop; supported types: %s";
constexpr const char* kUnknownAlgorithmLog = "Server uses unrecognized algorithm %s";
constexpr const char* kPlainProxyCredentialsLog =
    "The proxy accepts only plain-text credentials: the proxy password reaches it unencrypted.";

// The pipe connections (PipeConnection.cpp) and their thread (PipeThread.cpp).
constexpr const char* kBufferAllocationFailed = "Unable to alloc buffer for named pipe.";
constexpr const char* kPipeReadFailed = "Failed ReadFile: %d";
constexpr const char* kPipeWriteFailed = "Failed WriteFile: %d";
constexpr const char* kClientNotReading =
    "A pipe client has read nothing for %u ms with %u messages waiting; its connection is closed.";
// %u needs an unsigned int; a size_t count has to be converted first, as it is wider on 64-bit
// builds.
constexpr const char* kConnectionsLeft = "%u pipe connections did not end at shutdown";

// Finding the proxy of a host (ProxyDiscovery.cpp) and answering its
// challenge (ProxyCredentials.cpp).
constexpr const char* kProxyCacheClearing = "Clearing proxy cache";
constexpr const char* kProxyAutoDetecting = "Attempting proxy auto-detection for %s";
// The script comes first and the host second, the same order as in the found and using lines
// below, where the proxy precedes the host.
constexpr const char* kProxyUsingPac = "Using PAC script %s to find proxy for %s.";
constexpr const char* kProxyDefaultSettings = "Retrieving proxy info for %s from default computer settings.";
constexpr const char* kNoProxyFound = "No proxy information found, using direct connection to %s";
constexpr const char* kFoundProxy = "Found proxy %s for %s";
constexpr const char* kUsingProxy = "Using proxy %s for %s";
// Four arguments: the proxy list, the exclusion list, the host looked for, and the ssl choice as
// an integer. The quotes around the two lists keep an empty one visible in the log.
constexpr const char* kProxyListParsing = "Parsing proxy list \"%s\", with exclusion list \"%s\", looking for %s, using ssl - %d";
constexpr const char* kProxyHostExcluded = "Host %s excluded from proxy list - using direct connection.";
constexpr const char* kProxyDetectFailed = "Unable to detect proxy: %d";
// The spelling "succesful" is part of the text that is searched for, so it has to stay.
constexpr const char* kProxyDetected = "Proxy auto-detection succesful.";
constexpr const char* kProxyScriptFailed = "The proxy script failed: %s";
constexpr const char* kProxyScriptTimedOut = "The proxy script of %s ran longer than %d ms and was stopped";
// The limit is unsigned here but signed in the timeout text above, so the two calls don't take the
// same argument types.
constexpr const char* kProxyScriptOutOfMemory = "The proxy script of %s needed more than %u bytes of memory and was stopped";
constexpr const char* kNoProxyAuthentication =
    "Proxy requires authentication, but no authentication has been configured";

// The plain socket (SocketClient.cpp); the states and the send and receive
// failures are logged alike by the TLS socket.
constexpr const char* kInvalidStateForConnect = "Invalid socket state for connect: %d";
// SocketClient_test compares this line in full, as it does the connect lines around it. The "E: "
// it expects in front is not part of the text here.
constexpr const char* kLookupFailed = "Failed to lookup host %s: %d";
constexpr const char* kSocketCreationFailed = "Socket creation failed: %d";
constexpr const char* kConnectionFailedTo = "Connection failed to %s:%d (%s): %d";
// The form without an address, so it takes one argument fewer than the text above.
constexpr const char* kConnectionFailedToHost = "Connection failed to %s:%d: %d";
// This text and the three after it also stand in socket_log (SocketLog_internal.h); a change to
// one copy must be made in the other, or the same event is logged in two wordings.
constexpr const char* kInvalidStateForSend = "Invalid socket state for send: %d";
constexpr const char* kInvalidStateForRecv = "Invalid socket state for recv: %d";
constexpr const char* kSendFailed = "Network send failed: %d";
constexpr const char* kRecvFailed = "Network recv failed: %d";

// The TLS socket (SSLSocketClient.cpp): the context, the trusted roots, the
// handshake and the checks of the server's certificate.
constexpr const char* kContextAllocationFailed = "Failed to allocate SSL context";
// The phase numbers are part of the searched text and go from 1 to 3; renumbering them would break
// searches.
constexpr const char* kTrustedLoadPhase1 = "Failed trusted certificate load, phase 1";
constexpr const char* kTrustedLoadPhase3 = "Failed trusted certificate load, phase 3";
constexpr const char* kExtraRootsRefused =
    "Ignored the extra trusted certificates in %s: the file or its folder may be changed by a user other than root";
constexpr const char* kExtraRootsLoaded = "Trusting the extra certificates of %s";
constexpr const char* kAttachFailed = "Failed to attach SSL context to connection: %d";
// Takes a number and then a string, unlike the three connect texts below, which take two numbers.
constexpr const char* kConnectErrorQueue = "Failed to connect SSL session (error queue): %d, %s";
constexpr const char* kConnectWsaError = "Failed to connect SSL session (SSL_connect, WSAGetLastError): %d,%d";
// SSL_get_error explains the result of the SSL_connect call just made, so both numbers have to
// come from the same attempt. The same pair goes into the timeout text.
constexpr const char* kConnectSslError = "Failed to connect SSL session (SSL_connect, SSL_get_error): %d,%d";
constexpr const char* kConnectTimeout =
    "Failed to connect SSL session before timeout (SSL_connect, SSL_get_error): %d,%d";
constexpr const char* kVerificationFailed = "SSL certificate verification failed: %d: %s";
// The certificate's date comes first and the computer's second, here and in the notAfter text.
// Showing both lets a reader tell a wrong clock from a certificate that is really outside its
// dates.
constexpr const char* kNotBefore = "Cert notBefore date: %s; Computer's date: %s";
constexpr const char* kNotAfter = "Cert notAfter date: %s; Computer's date: %s";
constexpr const char* kNoCertificate = "Server %s did not present an SSL certificate.";
constexpr const char* kNoSubject = "Unable to read subject name from certificate for server %s.";
// Needs the subject name and then the host name. The next text is for a subject that couldn't be
// read and takes the host name alone.
constexpr const char* kNoCommonName =
    "Unable to retrieve common name from server certificate.  Subject name is '''%s'''.  Hostname is %s.";
constexpr const char* kNoCommonNameUnknownSubject =
    "Unable to retrieve common name from server certificate.  Unknown subject name.  Hostname is %s.";
// The name from the certificate comes first, then the host name it was compared with; the text for
// the alternative names keeps that order.
constexpr const char* kNameMismatch = "CN %s on certificate doesn't match hostname %s.";
constexpr const char* kAltNamesMismatch = "Subject alternative names %s on certificate don't match hostname %s.";
constexpr const char* kSslErr = "SSL err: %s";
constexpr const char* kSslRecvFailed = "SSL recv failed: %d";

}  // namespace transport_text
