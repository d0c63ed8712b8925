#include "backup/protocol/ClientUpdate.h"

#include "backup/protocol/ClientRequest.h"
#include "backup/protocol/ProtocolLogTexts.h"
#include "common/foundation/OemResources.h"
#include "common/foundation/SystemErrorLog.h"
#include "common/settings/FileLocations.h"
#include "common/streams/wxMD5OutputStream.h"
#include "common/streams/wxWin32OutputStream.h"
#include "common/transport/HttpRequest.h"
#include "common/transport/ProxyCredentials.h"
#include "common/transport/ProxyDiscovery.h"
#include "common/transport/SSLSocketClient.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/scoped.h"

#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/uri.h>

#include <cwchar>
#include <memory>
#include <mutex>

namespace {

constexpr int32_t kHttpsPort = 443;
constexpr int32_t kHttpPort = 80;
constexpr size_t kReadBytes = 65536;

// The attributes of anything but a plain file: a directory, a symbolic
// link, a device, a FIFO or a socket.
constexpr DWORD kNotRegularAttributes =
    FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_SYSTEM;

// Held for the whole of a download, so that two never run at once.
std::mutex& UpdateLock() {
  static std::mutex lock;
  return lock;
}

// The context of the proxy-credentials callback for one download.
struct ProxyCredentialContext {
  ServerConnection* connection;
  wxString proxyHost;
};

// Where and how the address is fetched.
struct UpdateTarget {
  wxString host;
  int32_t port = kHttpsPort;
  bool tls = true;
  wxString path;  // with "?" and the query when there is one
};

UpdateTarget TargetOf(const ServerConnection& connection, const wxURI& uri) {
  UpdateTarget target;
  target.host = uri.HasServer() ? uri.GetServer() : connection.clientHost;
  const wxString scheme = uri.GetScheme().Lower();
  const bool hasPort = uri.HasPort() && !uri.GetPort().empty();
  const int32_t port = hasPort ? static_cast<int32_t>(std::wcstol(uri.GetPort().wc_str(), nullptr, 10)) : 0;
  if (uri.HasScheme() && hasPort) {
    target.port = port;
    target.tls = scheme == "https";
  } else if (hasPort) {
    target.port = port;
    target.tls = port != kHttpPort;
  } else if (uri.HasScheme()) {
    if (scheme == "https") {
      target.port = kHttpsPort;
      target.tls = true;
    } else if (scheme == "http") {
      target.port = kHttpPort;
      target.tls = false;
    } else {
      target.port = connection.clientPort;
      target.tls = false;
    }
  } else {
    target.port = connection.clientPort;
    target.tls = true;
  }
  target.path = uri.GetPath();
  if (uri.HasQuery()) target.path += "?" + uri.GetQuery();
  return target;
}

// The address as logged: without its query.
wxString AddressForLog(const wxURI& uri) {
  wxString text;
  if (uri.HasScheme()) text += uri.GetScheme() + "://";
  else if (uri.HasServer()) text += "//";
  text += uri.GetServer();
  if (uri.HasPort()) text += ":" + uri.GetPort();
  return text + uri.GetPath();
}

bool IsSafeNamePart(const wxString& text) {
  return !text.Contains("\\") && !text.Contains("/") && !text.Contains(":") && !text.Contains("..");
}

// The command offered to the user programs is built from the file's path,
// so the extension (which no digest vouches for) holds letters and digits
// alone. The hash part of a file that passed its check is 32 hex digits.
bool IsPlainExtension(const wxString& text) {
  if (text.empty()) return false;
  for (const wxUniChar c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

wxString JoinPath(const wxString& directory, const wxString& name) {
  if (directory.empty()) return name;
  return directory.EndsWith("\\") ? directory + name : directory + "\\" + name;
}

// Takes what is written and keeps nothing, for a digest of a file read.
class DiscardOutput : public wxOutputStream {
 protected:
  size_t OnSysWrite(const void* /*buffer*/, size_t size) override { return size; }
};

bool IsRegularFile(const wxString& path) {
  const DWORD attributes = GetFileAttributesW(path.wc_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & kNotRegularAttributes) == 0;
}

// The lower-case hex MD5 of the file's bytes; empty when it can't be read.
wxString FileMd5(const wxString& path) {
  const platform::ScopedHandle file(
      CreateFileW(path.wc_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.Valid()) return wxString();
  DiscardOutput sink;
  wxMD5OutputStream digest(sink);
  std::unique_ptr<char[]> buffer(new char[kReadBytes]);
  for (;;) {
    DWORD read = 0;
    if (!ReadFile(file.Get(), buffer.get(), static_cast<DWORD>(kReadBytes), &read, nullptr)) return wxString();
    if (read == 0) break;
    digest.Write(buffer.get(), read);
  }
  return digest.GetHexDigest();
}

// Deletes the product's update files in the directory other than `keep`.
void RemoveOlderUpdates(const wxString& directory, const wxString& keep) {
  const wxString pattern = JoinPath(directory, wxString::Format("%s-update-*.*", GetOemCodeName()));
  WIN32_FIND_DATAW entry;
  const platform::ScopedFind find(FindFirstFileW(pattern.wc_str(), &entry));
  if (!find.Valid()) return;
  do {
    const wxString name(entry.cFileName);
    if (name == "." || name == ".." || name == keep) continue;
    const wxString path = JoinPath(directory, name);
    const bool directoryEntry =
        (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    if (directoryEntry) RemoveDirectoryW(path.wc_str());
    else DeleteFileW(path.wc_str());
  } while (FindNextFileW(find.Get(), &entry));
}

// The tunnel through the proxy, TLS negotiated with the host; null after
// the failure's log line.
std::unique_ptr<SocketClient> OpenProxyTunnel(ServerConnection& connection, const UpdateTarget& target,
                                              const wxString& proxyHost, uint32_t proxyPort) {
  wxMemoryOutputStream ignored;
  HttpRequest request(proxyHost, static_cast<uint16_t>(proxyPort), &ignored, false);
  request.SetMethod(HttpRequest::kConnect);
  request.SetPath(wxString::Format("%s:%d", target.host, static_cast<int>(target.port)));
  request.SetHeader("User-Agent", ClientUserAgent(), true);
  ProxyCredentialContext context{&connection, proxyHost};
  request.SetProxyCredentialsCallback(&GetProxyCredentialsFromSettings, &context);
  const int32_t result = request.Perform(false);
  if (result != 0) {
    wxLogError(protocol_text::kProxyTransportFailed, static_cast<int>(result));
    return nullptr;
  }
  if (request.GetStatus() != 200) {
    wxLogError(protocol_text::kProxyStatusFailed, static_cast<int>(request.GetStatus()), request.GetReason());
    return nullptr;
  }
  auto tls = std::make_unique<SSLSocketClient>(request.TakeSocket(), true);
  if (!tls->Handshake(target.host)) {
    wxLogError(protocol_text::kProxyHandshakeFailed, proxyHost, target.host);
    return nullptr;
  }
  return tls;
}

// Fetches the file into `path`, which does not exist; true when it holds the
// update whose digest is `hash`. Every failure leaves no file behind.
bool Fetch(ServerConnection& connection, const UpdateTarget& target, const wxString& path, const wxString& hash) {
  // A new file, never one that something put there meanwhile (a link is
  // not followed).
  HANDLE handle = CreateFileW(path.wc_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) {
    LogSystemError(GetLastError(), protocol_text::kCreateFailed);
    return false;
  }
  auto file = std::make_unique<wxWin32OutputStream>(handle, true);
  auto digest = std::make_unique<wxMD5OutputStream>(static_cast<wxOutputStream&>(*file));
  auto dropFile = [&] {
    digest.reset();
    file.reset();
    DeleteFileW(path.wc_str());
  };

  wxString proxyHost;
  uint32_t proxyPort = 0;
  bool fromCache = true;
  std::unique_ptr<SocketClient> tunnel;
  if (FindProxyForHost(target.host, true, proxyHost, proxyPort, fromCache) && !proxyHost.empty()) {
    tunnel = OpenProxyTunnel(connection, target, proxyHost, proxyPort);
    if (!tunnel) {
      dropFile();
      return false;
    }
  }

  HttpRequest request(target.host, static_cast<uint16_t>(target.port), digest.get(), true);
  if (tunnel) request.SetSocket(std::move(tunnel));
  request.SetPath(target.path.empty() ? wxString("/") : target.path);
  request.SetHeader("Host", target.host, true);
  request.SetHeader("User-Agent", ClientUserAgent(), true);
  ProxyCredentialContext context{&connection, proxyHost};
  request.SetProxyCredentialsCallback(&GetProxyCredentialsFromSettings, &context);
  const int32_t result = request.Perform(true);
  const wxString computed = digest->GetHexDigest();
  const bool written = static_cast<wxOutputStream&>(*file).IsOk();
  digest.reset();
  file.reset();

  if (result != 0) {
    DeleteFileW(path.wc_str());
    wxLogError(protocol_text::kTransportFailed, static_cast<int>(result));
    return false;
  }
  if (request.GetStatus() != 200) {
    DeleteFileW(path.wc_str());
    wxLogError(protocol_text::kStatusFailed, static_cast<int>(request.GetStatus()), request.GetReason());
    return false;
  }
  if (!written || computed != hash) {
    DeleteFileW(path.wc_str());
    wxLogError(protocol_text::kHashMismatch, computed, hash);
    return false;
  }
  return true;
}

}  // namespace

wxString ClientUpdateFilePath(const wxString& updateUrl, const wxString& updateHash) {
  const wxURI uri(updateUrl);
  const wxString uriPath = uri.GetPath();
  const int dot = uriPath.Find('.', true);
  const wxString extension = dot == wxNOT_FOUND ? uriPath : uriPath.Mid(static_cast<size_t>(dot) + 1);
  if (!IsSafeNamePart(updateHash) || !IsSafeNamePart(extension) || !IsPlainExtension(extension)) return wxString();
  const wxString name = wxString::Format("%s-update-%s.%s", GetOemCodeName(), updateHash, extension);
  return JoinPath(GetFirstTempDir(), name);
}

wxString DownloadClientUpdate(ServerConnection& connection, const wxString& updateUrl, const wxString& updateHash) {
  const std::lock_guard<std::mutex> hold(UpdateLock());
  const wxURI uri(updateUrl);
  const UpdateTarget target = TargetOf(connection, uri);
  // Program code goes over a verified TLS connection or not at all.
  if (!target.tls) {
    wxLogError(protocol_text::kPlainRefused, AddressForLog(uri));
    return wxString();
  }
  const wxString path = ClientUpdateFilePath(updateUrl, updateHash);
  if (path.empty()) return wxString();
  const wxString directory = GetFirstTempDir();
  const wxString name = path.AfterLast('\\');
  RemoveOlderUpdates(directory, name);

  // A file from an earlier download is judged by what it holds; it is never
  // started to see whether it would run.
  const DWORD attributes = GetFileAttributesW(path.wc_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (!IsRegularFile(path)) {
      wxLogError(protocol_text::kNotRegularFile, path);
      if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        RemoveDirectoryW(path.wc_str());
      else
        DeleteFileW(path.wc_str());
    } else if (FileMd5(path) == updateHash) {
      return path;
    } else {
      DeleteFileW(path.wc_str());
    }
  }
  if (!Fetch(connection, target, path, updateHash)) return wxString();
  if (!IsRegularFile(path)) {
    wxLogError(protocol_text::kNotRegularFile, path);
    DeleteFileW(path.wc_str());
    return wxString();
  }
  return path;
}

wxString UpdateCommandForFile(const wxString& updatePath) { return "\"" + updatePath + "\""; }
