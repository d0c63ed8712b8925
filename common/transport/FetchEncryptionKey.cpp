/*
 * Gets an encryption key from a protected file, either downloaded over HTTPS to a temporary file
 * or found through a local path pattern. FetchEncryptionKey turns both sources into a list of
 * candidate files and runs one loop over them: open, read, decrypt, cut to length. The first
 * candidate that is not missing decides the outcome. Whether the file was downloaded also decides
 * who removes it.
 */
#include "common/transport/FetchEncryptionKey.h"

#include "common/foundation/OemResources.h"
#include "common/foundation/PathMacros.h"
#include "common/settings/BuiltInKeys.h"
#include "common/settings/FileLocations.h"
#include "common/settings/KeySources.h"
#include "common/transport/HttpRequest.h"
#include "common/transport/TransportLogTexts.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/scoped.h"

#include <openssl/crypto.h>
#include <wx/log.h>
#include <wx/uri.h>

#include <cwchar>
#include <memory>

namespace {

// At most this many bytes of a key file are read; what follows them is ignored.
constexpr size_t kProtectedKeyFileMaxBytes = 1024;
constexpr uint16_t kHttpsPort = 443;

// The downloaded body into the temporary file.
class KeyFileOutput : public wxOutputStream {
 public:
  // The handle is borrowed: Download owns and closes it, so it must outlive this stream.
  explicit KeyFileOutput(HANDLE file) : m_file(file) {}

 protected:
  // A short write counts as an error too, so that a cut file does not pass as a complete one.
  size_t OnSysWrite(const void* buffer, size_t size) override {
    DWORD written = 0;
    if (!WriteFile(m_file, buffer, static_cast<DWORD>(size), &written, nullptr) || written != size)
      m_lasterror = wxSTREAM_WRITE_ERROR;
    return written;
  }

 private:
  HANDLE m_file;
};

// Downloads the protected key file into a new temporary file; its name on
// success, empty (the file gone) on failure.
wxString Download(const wxString& location) {
  const wxURI uri(location);
  const wxString server = uri.GetServer();
  if (server.empty()) {
    wxLogError(transport_text::kKeyUrlNoServer);
    return wxString();
  }
  uint16_t port = kHttpsPort;
  if (uri.HasPort()) port = static_cast<uint16_t>(std::wcstol(uri.GetPort().wc_str(), nullptr, 10));
  // A request needs a path even when the location ends after the server. The query is sent along,
  // the fragment is not.
  wxString target = uri.GetPath().empty() ? wxString("/") : uri.GetPath();
  if (uri.HasQuery()) target += "?" + uri.GetQuery();

  const wxString file = MakeTempFileName(wxString(), false, -1);
  if (file.empty()) return wxString();
  int32_t result = 0;
  {
    // The name was made as a new file of this program's own.
    const platform::ScopedHandle handle(
        CreateFileW(file.wc_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle.Valid()) {
      DeleteFileW(file.wc_str());
      return wxString();
    }
    KeyFileOutput response(handle.Get());
    HttpRequest request(server, port, &response, true);
    request.SetPath(target);
    request.SetHeader("User-Agent",
                      wxString::Format("%s-windows/%s", GetOemCodeName(), FormatProductVersion(".", false)), true);
    // Whatever the status, the body is judged by its decryption.
    result = request.Perform(true);
  }
  if (result != 0) {
    wxLogError(transport_text::kKeyDownloadFailed, KeyLocationForLog(location), static_cast<int>(result));
    // The block above has closed the handle by now. It was opened without sharing, so the file
    // could not be deleted while it was open.
    DeleteFileW(file.wc_str());
    return wxString();
  }
  return file;
}

void WipeFetchedBytes(MemoryBuffer& buffer) {
  // OPENSSL_cleanse is used because a plain memset on a buffer that is not read again may be
  // optimised away.
  if (buffer.GetDataLen() > 0) OPENSSL_cleanse(buffer.GetData(), buffer.GetDataLen());
}

}  // namespace

wxString KeyLocationForLog(const wxString& location) {
  if (!location.StartsWith("http://") && !location.StartsWith("https://")) return location;
  const wxURI uri(location);
  // The text is rebuilt from the wanted parts instead of cutting out the unwanted ones, so
  // user-info, query and fragment never enter it.
  wxString text = uri.GetScheme() + "://" + uri.GetServer();
  if (uri.HasPort()) text += ":" + uri.GetPort();
  return text + uri.GetPath();
}

bool FetchEncryptionKey(const wxString& location, MemoryBuffer& key, wxString* path) {
  // The prefix test is case-sensitive: a scheme in capitals matches neither this nor the https
  // test and is expanded as a path pattern.
  if (location.StartsWith("http://")) {
    wxLogError(transport_text::kKeyPlainHttpRefused, KeyLocationForLog(location));
    return false;
  }
  wxArrayString candidates;
  const bool downloaded = location.StartsWith("https://");
  if (downloaded) {
    const wxString file = Download(location);
    if (file.empty()) return false;
    candidates.Add(file);
  } else {
    candidates = ExpandPathPattern(location);
  }
  // Does nothing for local files, so a local key file that fails to decrypt stays where it is.
  auto dropDownload = [&](const wxString& candidate) {
    if (downloaded) DeleteFileW(candidate.wc_str());
  };

  for (const wxString& candidate : candidates) {
    MemoryBuffer bytes(kProtectedKeyFileMaxBytes);
    {
      // The handle lives only in this block. It does not share deletion, so it must be closed
      // before the file is deleted after decryption.
      const platform::ScopedHandle file(CreateFileW(candidate.wc_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
      if (!file.Valid()) {
        // The error is taken before logging, which could change it. Only a file that is not there
        // lets the search go on; a file that is locked or denied ends it.
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND) continue;
        wxLogError(transport_text::kKeyFileOpenFailed, static_cast<int>(error));
        dropDownload(candidate);
        return false;
      }
      DWORD read = 0;
      if (!ReadFile(file.Get(), bytes.GetWriteBuf(kProtectedKeyFileMaxBytes),
                    static_cast<DWORD>(kProtectedKeyFileMaxBytes), &read, nullptr)) {
        const DWORD error = GetLastError();
        wxLogError(transport_text::kKeyFileReadFailed, static_cast<int>(error));
        dropDownload(candidate);
        return false;
      }
      // The buffer has room for 1024 bytes; the decryption must see only those that were read.
      bytes.SetDataLen(read);
    }
    MemoryBuffer plaintext(0);
    const bool opened = DecryptWithResourceKeys(bytes, plaintext);
    // The bytes are wiped before the result is looked at, so both outcomes pass through it.
    WipeFetchedBytes(bytes);
    if (!opened) {
      wxLogError(transport_text::kKeyFileDecryptFailed);
      dropDownload(candidate);
      return false;
    }
    // Only a local file with `path` given is kept. A download is deleted even then, and `path` is
    // left alone. A failed deletion is only a warning, since the key is already in hand.
    if (path && !downloaded) {
      *path = candidate;
    } else if (!DeleteFileW(candidate.wc_str())) {
      wxLogWarning(transport_text::kKeyFileDeleteFailed, candidate, static_cast<int>(GetLastError()));
    }
    // Only shortens: 70 decrypted bytes become 56, while a 9-byte key stays at 9.
    if (plaintext.GetDataLen() > kBuiltInKeyLength) plaintext.SetDataLen(kBuiltInKeyLength);
    key = plaintext;
    return true;
  }
  // Reached when the pattern gave no candidate or every candidate was missing.
  wxLogError(transport_text::kKeyFileNotFound);
  for (const wxString& candidate : candidates) dropDownload(candidate);
  return false;
}
