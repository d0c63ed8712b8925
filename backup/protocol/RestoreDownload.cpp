#include "backup/protocol/RestoreDownload.h"

#include "backup/protocol/DataConnection.h"
#include "common/foundation/WorkerThread.h"
#include "common/streams/wxWin32OutputStream.h"
#include "common/transport/PipeMessage.h"
#include "common/transport/PipeMessageCodes.h"
#include "common/transport/PipeThread.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/scoped.h"
#include "platform/security.h"
#include "platform/system.h"

#include <openssl/evp.h>
#include <wx/log.h>

#include <grp.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace dc = data_connection;
namespace rd = restore_download;

namespace restore_download_detail {
namespace {

constexpr size_t kPiece = 65536;
constexpr size_t kConversionPage = 4096;

// The file-system identity of the calling thread switched to another user
// for the life of the object: fsuid, fsgid and the supplementary groups,
// each by the raw system call, which (unlike the C library's wrappers of
// setgroups) changes only this thread. Leaving uid 0 for another fsuid
// drops the file-system capabilities too, so the kernel checks exactly what
// that user may do.
class ScopedFileRights {
 public:
  explicit ScopedFileRights(uid_t uid) {
    if (IsAdministratorUid(uid)) {
      m_ok = true;
      return;
    }
    struct passwd entry;
    struct passwd* found = nullptr;
    std::vector<char> text(16384);
    if (getpwuid_r(uid, &entry, text.data(), text.size(), &found) != 0 || !found) return;
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
      groups.resize(static_cast<size_t>(count));
      if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) return;
    }
    groups.resize(static_cast<size_t>(count));
    const int saved = getgroups(0, nullptr);
    if (saved < 0) return;
    m_savedGroups.resize(static_cast<size_t>(saved));
    if (getgroups(saved, m_savedGroups.data()) < 0) return;
    if (syscall(SYS_setgroups, groups.size(), groups.data()) != 0) return;
    m_switched = true;
    m_savedGid = static_cast<gid_t>(syscall(SYS_setfsgid, found->pw_gid));
    m_savedUid = static_cast<uid_t>(syscall(SYS_setfsuid, uid));
    // setfsuid reports no failure: ask again.
    m_ok = static_cast<uid_t>(syscall(SYS_setfsuid, static_cast<uid_t>(-1))) == uid;
  }
  ~ScopedFileRights() {
    if (!m_switched) return;
    syscall(SYS_setfsuid, m_savedUid);
    syscall(SYS_setfsgid, m_savedGid);
    syscall(SYS_setgroups, m_savedGroups.size(), m_savedGroups.data());
  }
  ScopedFileRights(const ScopedFileRights&) = delete;
  ScopedFileRights& operator=(const ScopedFileRights&) = delete;

  bool Ok() const { return m_ok; }

 private:
  bool m_ok = false;
  bool m_switched = false;
  uid_t m_savedUid = 0;
  gid_t m_savedGid = 0;
  std::vector<gid_t> m_savedGroups;
};

bool StartsWithNoCase(const std::string& text, const char* start) {
  const size_t length = std::strlen(start);
  if (text.size() < length) return false;
  for (size_t i = 0; i < length; ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != start[i]) return false;
  }
  return true;
}

// The number after the first ':' of an error reply, or -252.
int32_t ErrorNumber(const std::string& reply) {
  const size_t colon = reply.find(':');
  if (colon == std::string::npos) return dc::kMissingSeparator;
  const char* start = reply.c_str() + colon + 1;
  char* end = nullptr;
  const long number = std::strtol(start, &end, 10);
  return end == start ? dc::kMissingSeparator : static_cast<int32_t>(number);
}

// The socket as a stream with bytes put back before it: a read gives the
// put-back bytes first, else waits for what the socket has.
class RestoreReplyStream : public wxInputStream {
 public:
  RestoreReplyStream(ServerConnection& connection, SocketClient* socket)
      : m_connection(connection), m_socket(socket), m_piece(new char[kPiece]) {}

  std::string& Pending() { return m_pending; }
  // One receive appended to the pending bytes; false on failure. The
  // receive buffer is the stream's own, not one made (and cleared) for each
  // of the many small headers of a batch.
  bool ReceiveMore() {
    int32_t length = static_cast<int32_t>(kPiece);
    const bool received = m_socket->Receive(m_piece.get(), length);
    if (!received || length <= 0) return false;
    m_pending.append(m_piece.get(), static_cast<size_t>(length));
    return true;
  }
  bool Connected() const { return m_socket->GetState() == SocketClient::kConnected; }

 protected:
  size_t OnSysRead(void* buffer, size_t size) override {
    if (m_pending.empty()) {
      int32_t length = static_cast<int32_t>(std::min(size, kPiece));
      if (!m_socket->Receive(buffer, length) || length <= 0) {
        m_lasterror = wxSTREAM_READ_ERROR;
        return 0;
      }
      return static_cast<size_t>(length);
    }
    const size_t taken = std::min(size, m_pending.size());
    std::memcpy(buffer, m_pending.data(), taken);
    m_pending.erase(0, taken);
    return taken;
  }

 private:
  ServerConnection& m_connection;
  SocketClient* m_socket;
  std::string m_pending;
  std::unique_ptr<char[]> m_piece;
};

std::string HexOf(const unsigned char* bytes, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

// MD5 of the file's content, lower-case hex; empty when it can't be read.
std::string FileMd5(HANDLE file) {
  LARGE_INTEGER start;
  start.QuadPart = 0;
  if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) return std::string();
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) return std::string();
  std::vector<unsigned char> buffer(kPiece);
  for (;;) {
    DWORD read = 0;
    if (!ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr)) return std::string();
    if (read == 0) break;
    EVP_DigestUpdate(context.get(), buffer.data(), read);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  return HexOf(digest, length);
}

bool ReadAt(HANDLE file, int64_t offset, void* buffer, size_t length) {
  LARGE_INTEGER at;
  at.QuadPart = offset;
  DWORD read = 0;
  return SetFilePointerEx(file, at, nullptr, FILE_BEGIN) &&
         ReadFile(file, buffer, static_cast<DWORD>(length), &read, nullptr) && read == length;
}

bool WriteAt(HANDLE file, int64_t offset, const void* buffer, size_t length) {
  LARGE_INTEGER at;
  at.QuadPart = offset;
  DWORD written = 0;
  return SetFilePointerEx(file, at, nullptr, FILE_BEGIN) &&
         WriteFile(file, buffer, static_cast<DWORD>(length), &written, nullptr) && written == length;
}

// SHCreateDirectoryExW's results for a folder path: 0 made, 183 there
// already, else the failure's code.
DWORD CreateDirectoryPath(const wxString& directory) {
  const DWORD attributes = GetFileAttributesW(directory.wc_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? ERROR_ALREADY_EXISTS : ERROR_FILE_EXISTS;
  }
  const int slash = directory.Find('\\', true);
  if (slash > 0) {
    const wxString parent = directory.Left(static_cast<size_t>(slash));
    const bool root = (parent.length() == 2 && parent[1] == ':') || parent.empty();
    if (!root) {
      const DWORD made = CreateDirectoryPath(parent);
      if (made != 0 && made != ERROR_ALREADY_EXISTS) return made;
    }
  }
  if (CreateDirectoryW(directory.wc_str(), nullptr)) return 0;
  const DWORD error = GetLastError();
  return error == ERROR_ALREADY_EXISTS ? ERROR_ALREADY_EXISTS : error;
}

// A drive root ("C:") or a share root ("\\server\share") exists already.
bool IsVolumeRoot(const wxString& directory) {
  if (directory.length() == 2 && directory[1] == ':') return true;
  if (directory.StartsWith("\\\\")) {
    const wxString rest = directory.Mid(2);
    const int server = rest.Find('\\');
    return server != wxNOT_FOUND && rest.Mid(static_cast<size_t>(server) + 1).Find('\\') == wxNOT_FOUND;
  }
  return false;
}

// Gives the file its write bits back, through a handle on the file itself
// (a symbolic link there is not followed).
bool ClearReadOnly(const wxString& path) {
  const platform::ScopedHandle file(CreateFileW(path.wc_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                                                FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.Valid()) return false;
  FILE_BASIC_INFO information{};
  information.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  return SetFileInformationByHandle(file.Get(), FileBasicInfo, &information, sizeof information);
}

enum class Decoder { kNone, kAes, kBlowfish };

class Download {
 public:
  Download(ServerConnection& connection, std::vector<RestoreFileEntry>& batch, const RestoreKeySet& keys,
           int32_t& hint, BroadcastQueue* queue, bool efs, uid_t requester, RestoreCoding& coding,
           const RestoreHashLookup& hashes)
      : m_connection(connection),
        m_batch(batch),
        m_keys(keys),
        m_hint(hint),
        m_queue(queue),
        m_efs(efs),
        m_requester(requester),
        m_coding(coding),
        m_hashes(hashes) {}

  ~Download() { DropTemporary(); }

  int32_t Run(const wxString& user, const MemoryBuffer& password, const wxString& machineId) {
    m_connection.ResetStatistics();
    std::string list;
    m_requested.assign(m_batch.size(), 0);
    for (size_t i = 0; i < m_batch.size(); ++i) {
      RestoreFileEntry& entry = m_batch[i];
      if (entry.IsRestored()) continue;
      m_requested[i] = entry.GetTimestamp();
      std::string name(entry.GetManifestPath().utf8_str());
      list += std::to_string(entry.GetTimestamp()) + "\n";
      list += EscapeLineFeeds(name) + "\n";
      m_byName[std::move(name)].push_back(i);
    }
    while (!list.empty() && std::isspace(static_cast<unsigned char>(list.back()))) list.pop_back();
    const wxString command =
        "restore\n" + BuildCredentialLine(user, password, machineId) + wxString::Format("%d\n", (int)list.size());

    SocketClient* socket = nullptr;
    const int32_t negotiated = NegotiateProtocolVersion(m_connection, socket);
    if (negotiated != 0) return negotiated;
    if (!SendText(m_connection, socket, command) ||
        !socket->Send(list.data(), static_cast<int32_t>(list.size()))) {
      return FailedSendResult(m_connection, socket);
    }
    m_socket = socket;
    RestoreReplyStream stream(m_connection, socket);
    const std::unique_ptr<RestoreWindow> limited = m_coding.OpenWindow(stream);
    const int32_t result = ReplyLoop(stream, *limited);
    DropTemporary();
    if (result != 0) m_connection.CloseSocket(m_connection.dataSocket, true);
    return result;
  }

 private:
  void Push(std::unique_ptr<PipeMessage> message) {
    if (m_queue) PushBroadcastMessage(*m_queue, std::move(message));
  }

  int32_t ReplyLoop(RestoreReplyStream& stream, RestoreWindow& limited) {
    for (;;) {
      if (IsCurrentThreadCancelled()) return dc::kStopped;
      std::string& pending = stream.Pending();
      if (pending.empty() && !stream.ReceiveMore()) return dc::kReceiveFailed;
      if (pending.size() >= 7 && StartsWithNoCase(pending, "error")) {
        const std::string line = pending.substr(0, pending.find('\n'));
        return ErrorNumber(line);
      }
      while (pending.size() >= 10 && pending.compare(0, 10, "keepalive\n") == 0) pending.erase(0, 10);
      // An error after keep-alive lines is an error all the same.
      if (pending.size() >= 7 && StartsWithNoCase(pending, "error")) {
        return ErrorNumber(pending.substr(0, pending.find('\n')));
      }
      if (pending.size() >= 5 && pending.compare(0, 5, "DONE\n") == 0) {
        pending.erase(0, 5);
        // Every file came; those that did not match their backup-time hash
        // stay to do, and the batch says so.
        return m_mismatches > 0 ? rd::kContentMismatch : 0;
      }
      const size_t first = pending.find('\n');
      const size_t second = first == std::string::npos ? std::string::npos : pending.find('\n', first + 1);
      if (second == std::string::npos || pending.empty()) {
        if (pending.size() >= kPiece) {
          wxLogWarning("Restore: Expected filename, got data.  Skipping mini-restore.");
          return dc::kUnexpectedReply;
        }
        if (!stream.ReceiveMore()) return IsCurrentThreadCancelled() ? dc::kStopped : dc::kReceiveFailed;
        continue;
      }
      const std::string header = pending.substr(0, first);
      const size_t bar = header.rfind('|');
      if (bar == std::string::npos) {
        wxLogError("Malformed response to restore command: %s", wxString::FromUTF8(pending.substr(0, second)));
        return dc::kUnexpectedReply;
      }
      const wxString path = wxString::FromUTF8(UnescapeLineFeeds(header.substr(0, bar)).c_str());
      const int32_t timestamp = static_cast<int32_t>(std::strtol(header.c_str() + bar + 1, nullptr, 10));
      // The size line is decimal digits (a carriage return before its line
      // feed reads the same): anything else is a broken reply, never a file
      // of size 0 written over the target.
      std::string sizeLine = pending.substr(first + 1, second - first - 1);
      if (!sizeLine.empty() && sizeLine.back() == '\r') sizeLine.pop_back();
      bool digits = !sizeLine.empty() && sizeLine.size() <= 18;
      for (const char c : sizeLine) digits = digits && c >= '0' && c <= '9';
      if (!digits) {
        wxLogError("Malformed response to restore command: %s", wxString::FromUTF8(pending.substr(0, second)));
        return dc::kUnexpectedReply;
      }
      const int64_t size = std::strtoll(sizeLine.c_str(), nullptr, 10);
      const size_t index = FindEntry(path);
      if (index == m_batch.size() || size < 0) {
        wxLogError("Servers returned unknown file %s", path);
        return dc::kUnexpectedReply;
      }
      RestoreFileEntry& entry = m_batch[index];
      if (size != entry.GetFileSize()) {
        wxLogWarning("Servers returning file %s of size %lld, expected %lld", path, static_cast<long long>(size),
                     static_cast<long long>(entry.GetFileSize()));
        Push(std::make_unique<PipeMessage>(PipeCode::kRestoreTotalGrew, size - entry.GetFileSize()));
        entry = RestoreFileEntry(entry.GetManifestPath(), entry.GetTargetPath(), size, entry.GetOverwrite(),
                                 entry.GetCTime(), entry.GetTimestamp(), entry.GetAttributes(), entry.GetRowId());
        entry.SetKeyTrialMask(m_batch[index].GetKeyTrialMask());
      }
      wxLogVerbose("Restoring file %s size %lld", path, static_cast<long long>(size));
      pending.erase(0, second + 1);
      const int32_t result = RestoreOne(stream, limited, index, timestamp);
      if (result != 0) return result;
    }
  }

  // The batch's first entry still to restore under that manifest path, or
  // the batch's size. The names the request sent lead there at once; a
  // name the reply spells otherwise is looked for through the whole batch.
  size_t FindEntry(const wxString& path) const {
    const auto named = m_byName.find(std::string(path.utf8_str()));
    if (named != m_byName.end()) {
      for (const size_t i : named->second) {
        if (!m_batch[i].IsRestored() && m_batch[i].GetManifestPath() == path) return i;
      }
    }
    for (size_t i = 0; i < m_batch.size(); ++i) {
      if (!m_batch[i].IsRestored() && m_batch[i].GetManifestPath() == path) return i;
    }
    return m_batch.size();
  }

  void DropTemporary() {
    if (m_temporary.empty()) return;
    m_writer.reset();
    DeleteFileW(m_temporary.wc_str());
    m_temporary.clear();
  }

  Decoder ChooseDecoder(const RestoreFileEntry& entry, int& blowfishIndex) const {
    const int64_t size = entry.GetFileSize();
    const bool haveBlowfish = !m_keys.blowfish.empty();
    const bool haveAes = m_keys.aesDecrypt != nullptr;
    if (m_coding.IsInternalFile(entry.GetManifestPath()) || size < 8 || (!haveBlowfish && !haveAes)) return Decoder::kNone;
    const uint32_t mask = entry.GetKeyTrialMask();
    int lowest = -1;
    for (size_t i = 0; i < m_keys.blowfish.size() && i < 31; ++i) {
      if (!(mask & (1u << (i + 1)))) {
        lowest = static_cast<int>(i);
        break;
      }
    }
    const bool aesPossible = haveAes && size % 16 == 0 && !(mask & 1u);
    if (m_hint >= 0 && m_hint < static_cast<int32_t>(m_keys.blowfish.size()) && m_hint < 31 &&
        !(mask & (1u << (m_hint + 1))) && lowest >= 0) {
      blowfishIndex = m_hint;
      return Decoder::kBlowfish;
    }
    if (aesPossible) return Decoder::kAes;
    if (lowest >= 0) {
      blowfishIndex = lowest;
      return Decoder::kBlowfish;
    }
    return Decoder::kNone;
  }

  // A temporary name in the target's folder, made new (so no link there is
  // followed) with the requester's rights.
  bool MakeTemporary(const wxString& directory, HANDLE& handle) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      unsigned char random[8];
      if (!CryptGenRandom(0, sizeof random, random)) {
        for (unsigned char& byte : random) byte = static_cast<unsigned char>(std::rand());
      }
      const wxString name = directory + "\\.restore-" + wxString::FromUTF8(HexOf(random, sizeof random).c_str()) + ".tmp";
      handle = CreateFileW(name.wc_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
      if (handle != INVALID_HANDLE_VALUE) {
        m_temporary = name;
        return true;
      }
      if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) return false;
    }
    return false;
  }

  // Every file call of one file, the clean-up of a failure included, is
  // made with the requester's rights.
  int32_t RestoreOne(RestoreReplyStream& stream, RestoreWindow& limited, size_t index, int32_t timestamp) {
    ScopedFileRights rights(m_requester);
    if (!rights.Ok()) {
      wxLogError("Unable to take the rights of user %u to restore %s", static_cast<unsigned>(m_requester),
                 m_batch[index].GetManifestPath());
      return rd::kRequesterUnknown;
    }
    const int32_t result = PlaceOne(stream, limited, index, timestamp);
    DropTemporary();
    return result;
  }

  int32_t PlaceOne(RestoreReplyStream& stream, RestoreWindow& limited, size_t index, int32_t timestamp) {
    RestoreFileEntry& entry = m_batch[index];
    const int64_t size = entry.GetFileSize();
    const wxString manifestPath = entry.GetManifestPath();
    const wxString target = entry.GetTargetPath();

    // The folder first: the temporary file lives beside the target.
    const int slash = target.Find('\\', true);
    const wxString directory = slash == wxNOT_FOUND ? wxString() : target.Left(static_cast<size_t>(slash));
    // A batch's files come folder by folder: the folder the file before
    // went to is not looked for again, unless the temporary file can't be
    // made there because it has gone meanwhile.
    const bool known = !directory.empty() && directory == m_knownDirectory;
    m_knownDirectory.clear();
    const auto makeDirectory = [&] {
      if (directory.empty() || IsVolumeRoot(directory)) return true;
      const DWORD made = CreateDirectoryPath(directory);
      if (made != 0 && made != 80 && made != 183) {
        wxLogError("Unable to create directory to restore %s: %d", target, static_cast<int>(made));
        return false;
      }
      return true;
    };
    if (!known && !makeDirectory()) return rd::kDirectoryFailed;

    HANDLE handle = INVALID_HANDLE_VALUE;
    bool created = MakeTemporary(directory, handle);
    if (!created && known && (GetLastError() == ERROR_PATH_NOT_FOUND || GetLastError() == ERROR_FILE_NOT_FOUND)) {
      if (!makeDirectory()) return rd::kDirectoryFailed;
      created = MakeTemporary(directory, handle);
    }
    if (!created) {
      wxLogError("Unable to open file %s for writing restore file %s: %d", directory + "\\.restore-*.tmp",
                 manifestPath, static_cast<int>(GetLastError()));
      return rd::kPlacingFailed;
    }
    m_knownDirectory = directory;
    m_writer = std::make_unique<wxWin32OutputStream>(handle, true);
    LARGE_INTEGER at;
    at.QuadPart = size;
    if (!SetFilePointerEx(handle, at, nullptr, FILE_BEGIN) || !SetEndOfFile(handle)) {
      wxLogSysError("Unable to pre-allocate %lld for restoring file %s at %s", static_cast<long long>(size),
                    manifestPath, m_temporary);
      return rd::kPresizeFailed;
    }
    at.QuadPart = 0;
    if (!SetFilePointerEx(handle, at, nullptr, FILE_BEGIN)) {
      wxLogSysError("Unable to seek to beginning of file %s", m_temporary);
      return rd::kPlacingFailed;
    }

    int blowfishIndex = -1;
    const Decoder decoder = ChooseDecoder(entry, blowfishIndex);
    const int32_t hintBefore = m_hint;
    limited.SetLimit(size);
    const wxLongLong started = wxGetLocalTimeMillis();
    Push(std::make_unique<PipeMessage>(PipeCode::kRestoreFile, manifestPath.AfterLast('\\')));

    std::unique_ptr<RestoreDecoder> decoding;
    wxInputStream* source = &limited.Stream();
    if (decoder == Decoder::kAes) {
      decoding = m_coding.OpenAes(limited.Stream(), *m_keys.aesDecrypt);
    } else if (decoder == Decoder::kBlowfish) {
      decoding = m_coding.OpenBlowfish(limited.Stream(), *m_keys.blowfish[static_cast<size_t>(blowfishIndex)]);
    }
    if (decoding) source = &decoding->Stream();

    if (size > 0) {
      const std::unique_ptr<wxInputStream> progress = m_coding.OpenProgress(*source, m_queue);
      wxInputStream& filter = *progress;
      std::vector<char>& buffer = m_copy;
      if (buffer.empty()) buffer.resize(kPiece);
      for (;;) {
        const int64_t before = limited.GetPosition();
        // Copy what the chain gives until the stored data is through.
        for (;;) {
          filter.Read(buffer.data(), buffer.size());
          const size_t got = filter.LastRead();
          if (got == 0) break;
          m_writer->Write(buffer.data(), got);
          if (static_cast<wxOutputStream&>(*m_writer).GetLastError() == wxSTREAM_WRITE_ERROR) break;
        }
        if (IsCurrentThreadCancelled()) return dc::kStopped;
        if (!stream.Connected()) return dc::kReceiveFailed;
        if (static_cast<wxOutputStream&>(*m_writer).GetLastError() == wxSTREAM_WRITE_ERROR) return rd::kWriteFailed;
        if (limited.GetPosition() >= size) break;
        wxLogVerbose("Continuing streaming (%lld/%lld, %d)", static_cast<long long>(limited.GetPosition()),
                     static_cast<long long>(size), static_cast<int>(stream.Connected()));
        if (decoder == Decoder::kBlowfish)
          wxLogVerbose("BF padding: %d", static_cast<int>(decoding->IsPaddingValid()));
        if (limited.GetPosition() == before ||
            (filter.GetLastError() != wxSTREAM_NO_ERROR && filter.GetLastError() != wxSTREAM_EOF)) {
          if (IsCurrentThreadCancelled()) return dc::kStopped;
          return dc::kReceiveFailed;
        }
      }
    }
    wxLogVerbose("Restored %s", target);

    // The verdict on the key, and conversion in place when it was wrong.
    uint32_t mask = entry.GetKeyTrialMask();
    bool convert = false;
    if (decoder == Decoder::kAes) {
      if (decoding->IsPaddingValid()) {
        m_hint = -1;
      } else {
        mask |= 1u;
        if (!m_keys.aesEncrypt || m_coding.AllBlowfishKeysTried(mask, static_cast<int>(m_keys.blowfish.size()))) {
          wxLogWarning("Invalid AES padding bytes in %s.", target);
        } else {
          wxLogVerbose("Invalid AES padding bytes in %s - trying Blowfish", target);
          convert = true;
        }
      }
    } else if (decoder == Decoder::kBlowfish) {
      if (decoding->IsPaddingValid()) {
        m_hint = blowfishIndex;
      } else {
        mask |= 1u << (blowfishIndex + 1);
        const bool aesPossible = m_keys.aesDecrypt && size % 16 == 0 && !(mask & 1u);
        if (!aesPossible && m_coding.AllBlowfishKeysTried(mask, static_cast<int>(m_keys.blowfish.size()))) {
          wxLogWarning("Invalid Blowfish(%d) padding bytes in %s.", blowfishIndex, target);
        } else {
          wxLogVerbose("Invalid Blowfish(%d) padding bytes in %s - trying a different key formulation",
                       blowfishIndex, target);
          convert = true;
        }
      }
    }
    decoding.reset();
    if (!m_writer->Truncate()) return rd::kWriteFailed;
    // The key the file now stands decoded with (kNone: its stored bytes).
    Decoder opened = decoder;
    int openedIndex = blowfishIndex;
    if (convert) {
      entry.SetKeyTrialMask(mask);
      const int32_t converted = ConvertInPlace(handle, entry, decoder, blowfishIndex, opened, openedIndex);
      if (converted != 0) return converted;
      mask = entry.GetKeyTrialMask();
    }
    entry.SetKeyTrialMask(mask);

    // A backup-time hash, where there is one, settles whether the key was
    // the right one; without one the padding alone chose it.
    if (!m_coding.IsInternalFile(manifestPath)) {
      wxString expected;
      if (m_hashes && m_hashes(manifestPath, m_requested[index], expected) && !expected.empty()) {
        const std::string actual = FileMd5(handle);
        if (actual.empty() || wxString::FromUTF8(actual.c_str()).CmpNoCase(expected) != 0) {
          // Not placed, not done: the target keeps what it had. The key
          // that gave this content is marked tried for the file, so the
          // run's next pass tries another, and it doesn't become the first
          // choice for the next files. The batch goes on: the file's data
          // has been read through, and the other files are not to pay
          // for it.
          wxLogError("Restored data of %s does not match the hash taken at backup time", manifestPath);
          if (opened == Decoder::kAes) entry.SetKeyTrialMask(mask | 1u);
          else if (opened == Decoder::kBlowfish) entry.SetKeyTrialMask(mask | (1u << (openedIndex + 1)));
          m_hint = hintBefore;
          ++m_mismatches;
          return 0;
        }
      } else if (decoder != Decoder::kNone) {
        wxLogVerbose("Key for %s chosen by its padding alone", manifestPath);
      }
    }

    // Placing.
    wxString finalName = target;
    const DWORD existing = GetFileAttributesW(target.wc_str());
    if (existing != INVALID_FILE_ATTRIBUTES) {
      bool deleted = false;
      if (entry.GetOverwrite() && !(existing & FILE_ATTRIBUTE_DIRECTORY)) {
        if ((existing & FILE_ATTRIBUTE_READONLY) && !ClearReadOnly(target)) {
          wxLogError("Unable to remove readonly attribute of target file %s: %d", target,
                     static_cast<int>(GetLastError()));
        } else if (!DeleteFileW(target.wc_str())) {
          wxLogError("Unable to delete target file %s: %d", target, static_cast<int>(GetLastError()));
        } else {
          deleted = true;
        }
      }
      if (!deleted) {
        const int dot = target.Find('.', true);
        const bool hasExtension = dot != wxNOT_FOUND && dot > slash;
        const wxString base = hasExtension ? target.Left(static_cast<size_t>(dot)) : target;
        const wxString extension = hasExtension ? target.Mid(static_cast<size_t>(dot)) : wxString();
        finalName.clear();
        for (int k = 1; k <= 10000; ++k) {
          const wxString candidate = base + wxString::Format(" (%d)", k) + extension;
          if (GetFileAttributesW(candidate.wc_str()) == INVALID_FILE_ATTRIBUTES &&
              GetLastError() != ERROR_ACCESS_DENIED) {
            finalName = candidate;
            break;
          }
        }
        if (finalName.empty()) return rd::kPlacingFailed;
      }
    }
    entry.SetTargetPath(finalName);
    // The attributes and the write time go on through the temporary file's
    // own handle, which a move keeps, rather than by opening the placed file
    // again. Read-only goes on only once the file is placed: a temporary
    // file left by a failed move must still be deletable.
    RestoreFileEntry placed(entry);
    placed.SetTimestamp(timestamp);
    const bool beforeMove = !placed.IsReadOnly();
    if (beforeMove) placed.ApplyMetadata(handle);
    m_writer.reset();
    // Without replacing: a name that appeared meanwhile (a link someone put
    // there) fails the move instead of being followed or replaced.
    if (!MoveFileExW(m_temporary.wc_str(), finalName.wc_str(), 0)) {
      wxLogError("Unable to move temp file into place (%s): %d", finalName, static_cast<int>(GetLastError()));
      return rd::kPlacingFailed;
    }
    m_temporary.clear();

    entry.SetRestored((wxGetLocalTimeMillis() - started).GetValue());
    entry.SetTimestamp(timestamp);
    if (!beforeMove) entry.ApplyMetadata();
    Push(std::make_unique<PipeMessage>(PipeCode::kRestoreFileCleared));
    return 0;
  }

  // The file holds its stored bytes decoded with a wrong key: undo that,
  // find the key that opens the tail, and decode every piece with it.
  // `found` and `foundIndex` tell the key it found (kNone: the stored
  // bytes were put back).
  int32_t ConvertInPlace(HANDLE file, RestoreFileEntry& entry, Decoder used, int usedIndex, Decoder& found,
                         int& foundIndex) {
    const int64_t stored = entry.GetFileSize();
    const int64_t tailPage = (stored + static_cast<int64_t>(kConversionPage) - 1) / kConversionPage - 1;
    const int64_t tailOffset = tailPage * static_cast<int64_t>(kConversionPage);
    const size_t tailLength = static_cast<size_t>(stored - tailOffset);
    std::vector<unsigned char> tail(tailLength), work(kPiece);
    if (!ReadAt(file, tailOffset, tail.data(), tailLength)) return rd::kWriteFailed;
    const auto undo = [&](unsigned char* bytes, size_t length, int64_t offset) {
      if (used == Decoder::kAes)
        m_coding.AesBySegment(true, bytes, length, *m_keys.aesEncrypt, static_cast<uint64_t>(offset) / kConversionPage);
      else
        m_coding.BlowfishEcb(true, bytes, length, *m_keys.blowfish[static_cast<size_t>(usedIndex)]);
    };
    undo(tail.data(), tailLength, tailOffset);

    uint32_t mask = entry.GetKeyTrialMask();
    found = Decoder::kNone;
    foundIndex = -1;
    size_t padding = 0;
    std::vector<unsigned char> trial(tailLength);
    const bool aesPossible = m_keys.aesDecrypt && stored % 16 == 0 && !(mask & 1u);
    if (aesPossible) {
      trial = tail;
      m_coding.AesBySegment(false, trial.data(), tailLength, *m_keys.aesDecrypt, static_cast<uint64_t>(tailPage));
      padding = m_coding.Pkcs7Padding(trial.data(), tailLength, 16);
      if (padding) found = Decoder::kAes;
      else mask |= 1u;
    } else if (m_keys.aesDecrypt) {
      mask |= 1u;
    }
    for (size_t i = 0; found == Decoder::kNone && i < m_keys.blowfish.size() && i < 31; ++i) {
      if (mask & (1u << (i + 1))) continue;
      trial = tail;
      m_coding.BlowfishEcb(false, trial.data(), tailLength, *m_keys.blowfish[i]);
      padding = m_coding.Pkcs7Padding(trial.data(), tailLength, 8);
      if (padding) {
        found = Decoder::kBlowfish;
        foundIndex = static_cast<int>(i);
      } else {
        mask |= 1u << (i + 1);
      }
    }
    entry.SetKeyTrialMask(mask);
    const wxString& target = entry.GetTargetPath();
    if (found != Decoder::kNone) {
      m_hint = found == Decoder::kAes ? -1 : foundIndex;
      if (found == Decoder::kAes) wxLogVerbose("AES key is able to decrypt %s", target);
      else wxLogVerbose("Blowfish(%d) is able to decrypt %s", foundIndex, target);
      if (!WriteAt(file, tailOffset, trial.data(), tailLength - padding) || !SetEndOfFile(file))
        return rd::kWriteFailed;
    } else {
      wxLogError("Could not decrypt %s", target);
      if (!WriteAt(file, tailOffset, tail.data(), tailLength)) return rd::kWriteFailed;
    }
    for (int64_t offset = 0; offset < tailOffset; offset += static_cast<int64_t>(kPiece)) {
      const size_t length = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kPiece), tailOffset - offset));
      if (!ReadAt(file, offset, work.data(), length)) return rd::kWriteFailed;
      undo(work.data(), length, offset);
      if (found == Decoder::kAes)
        m_coding.AesBySegment(false, work.data(), length, *m_keys.aesDecrypt,
                              static_cast<uint64_t>(offset) / kConversionPage);
      else if (found == Decoder::kBlowfish)
        m_coding.BlowfishEcb(false, work.data(), length, *m_keys.blowfish[static_cast<size_t>(foundIndex)]);
      if (!WriteAt(file, offset, work.data(), length)) return rd::kWriteFailed;
    }
    return 0;
  }

  ServerConnection& m_connection;
  std::vector<RestoreFileEntry>& m_batch;
  const RestoreKeySet& m_keys;
  int32_t& m_hint;
  BroadcastQueue* m_queue;
  bool m_efs;
  uid_t m_requester;
  RestoreCoding& m_coding;
  const RestoreHashLookup& m_hashes;
  SocketClient* m_socket = nullptr;
  std::vector<int32_t> m_requested;
  // The batch's entries by the manifest path the request named them with.
  std::unordered_map<std::string, std::vector<size_t>> m_byName;
  // The copy buffer, one for the whole batch.
  std::vector<char> m_copy;
  // The folder the last file went to, known to exist then (made or found
  // with the requester's rights): the next file there need not look again.
  wxString m_knownDirectory;
  // Files of this batch whose content differed from its backup-time hash.
  int m_mismatches = 0;
  wxString m_temporary;
  std::unique_ptr<wxWin32OutputStream> m_writer;
};

}  // namespace
}  // namespace restore_download_detail

using restore_download_detail::Download;

bool IsAdministratorUid(uid_t uid) {
  if (uid == 0) return true;
  struct passwd entry;
  struct passwd* found = nullptr;
  std::vector<char> text(16384);
  if (getpwuid_r(uid, &entry, text.data(), text.size(), &found) != 0 || !found) return false;
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count));
    if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) return false;
  }
  groups.resize(static_cast<size_t>(count));
  for (const char* name : {"sudo", "wheel"}) {
    struct group groupEntry;
    struct group* group = nullptr;
    std::vector<char> groupText(16384);
    if (getgrnam_r(name, &groupEntry, groupText.data(), groupText.size(), &group) == 0 && group &&
        std::find(groups.begin(), groups.end(), group->gr_gid) != groups.end())
      return true;
  }
  return false;
}

std::string EscapeLineFeeds(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (c == '\n') escaped += rd::kLineFeedEscape;
    else escaped += c;
  }
  return escaped;
}

std::string UnescapeLineFeeds(const std::string& text) {
  std::string plain = text;
  const std::string escape = rd::kLineFeedEscape;
  for (size_t at = 0; (at = plain.find(escape, at)) != std::string::npos; ++at) plain.replace(at, escape.size(), "\n");
  return plain;
}

int32_t DownloadRestoreFiles(ServerConnection& connection, const wxString& user, const MemoryBuffer& password,
                             const wxString& machineId, std::vector<RestoreFileEntry>& batch,
                             const RestoreKeySet& keys, int32_t& decoderHint, BroadcastQueue* queue, bool efs,
                             uid_t requester, RestoreCoding& coding, const RestoreHashLookup& hashes) {
  Download download(connection, batch, keys, decoderHint, queue, efs, requester, coding, hashes);
  return download.Run(user, password, machineId);
}
