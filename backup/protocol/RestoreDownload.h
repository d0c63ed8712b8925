// One "restore" exchange on the data connection: a batch of queued files is
// asked for (each version by its entry's request timestamp, the
// modification time that identifies it), each file's stored data is
// received, decoded with the key that opens it (the AES key or one of
// several Blowfish keys, found by trial and remembered for the next files),
// written to a temporary file beside the target, checked, and moved into
// place under a free name with its attributes and modification time.
//
// A target is replaced (overwrite set) only by the move of a temporary file
// whose content decrypted, passed its checks and is on the disk whole:
// content that no key opens, or that differs from its backup-time hash, is
// never placed, and every failure deletes the temporary file and leaves
// the target as it was.
//
// The files are written with the rights of the user who asked for the
// restore: unless that user is an administrator, every file-system call of
// the placing (folders, the temporary file, the move, the attributes) is
// made by the restoring thread with its file-system identity switched to
// that user's uid, gid and groups, so the kernel refuses whatever the user
// could not do. A symbolic link at the final name is never followed.
//
// Linux can't set a creation time: the entry's creation time is left alone.
#pragma once

#include "backup/protocol/ServerConnection.h"
#include "common/foundation/MemoryBuffer.h"
#include "common/settings/AesKeySchedule.h"
#include "common/settings/BlowfishKeySchedule.h"
#include "common/state/RestoreStore.h"

#include <wx/string.h>

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class BroadcastQueue;

namespace restore_download {
constexpr int32_t kEfsImportFailed = -8;
// Every key was tried on a file's data and none opened it: the file was
// not placed (its target keeps what it held) and stays to do; the batch's
// other files were handled as usual. The same value as a restore that had
// no key at all: trying again can't help.
constexpr int32_t kNoKeyOpens = -8;
constexpr int32_t kPresizeFailed = -37;
constexpr int32_t kWriteFailed = static_cast<int32_t>(0xfff00001u);
constexpr int32_t kDirectoryFailed = static_cast<int32_t>(0xfff00002u);
constexpr int32_t kPlacingFailed = static_cast<int32_t>(0xfff00003u);
// A file's restored content differed from the hash taken when it was
// backed up (a wrong key whose padding happened to look right, or damaged
// data): the file was not placed and stays to do; the batch's other files
// were handled as usual. A value of its own, apart from the restore run's
// "none restored" (0xfff00004), so that the programs showing restores can
// tell the two apart.
constexpr int32_t kContentMismatch = static_cast<int32_t>(0xfff00009u);
constexpr int32_t kEfsKeyRetry = static_cast<int32_t>(0xfff00005u);
// The requester could not be given its own rights (unknown uid).
constexpr int32_t kRequesterUnknown = static_cast<int32_t>(0xfff00006u);

// The line feed of a manifest path as it travels: U+21B5 U+23CE U+240D.
constexpr char kLineFeedEscape[] = "\xE2\x86\xB5\xE2\x8F\x8E\xE2\x90\x8D";
}  // namespace restore_download

// The candidate keys of a restore run: Blowfish schedules by index, and the
// AES decryption and encryption schedules (both or neither). The schedules
// stay the caller's.
struct RestoreKeySet {
  std::vector<const BlowfishKeySchedule*> blowfish;
  const AesKeySchedule* aesDecrypt = nullptr;
  const AesKeySchedule* aesEncrypt = nullptr;
};

// One file's decoding stream over its stored data, and whether the padding
// at its end was valid once it has been read through.
class RestoreDecoder {
 public:
  virtual ~RestoreDecoder() = default;
  virtual wxInputStream& Stream() = 0;
  virtual bool IsPaddingValid() const = 0;
};

// A window of the reply stream that lets a file's reader take no more than
// the file's stored size.
class RestoreWindow {
 public:
  virtual ~RestoreWindow() = default;
  virtual wxInputStream& Stream() = 0;
  // A new window of `limit` bytes from the reply's current position.
  virtual void SetLimit(int64_t limit) = 0;
  virtual int64_t GetPosition() const = 0;
};

// What the restore needs of the stored formats and the progress reports;
// the encoding layer supplies it through the caller.
class RestoreCoding {
 public:
  virtual ~RestoreCoding() = default;
  // The service's own files, stored without cipher.
  virtual bool IsInternalFile(const wxString& manifestPath) const = 0;
  virtual std::unique_ptr<RestoreWindow> OpenWindow(wxInputStream& reply) = 0;
  virtual std::unique_ptr<RestoreDecoder> OpenAes(wxInputStream& stored, const AesKeySchedule& decrypt) = 0;
  virtual std::unique_ptr<RestoreDecoder> OpenBlowfish(wxInputStream& stored, const BlowfishKeySchedule& key) = 0;
  // The progress filter over a file's decoded data (messages 56, and a
  // stop request failing the read).
  virtual std::unique_ptr<wxInputStream> OpenProgress(wxInputStream& decoded, BroadcastQueue* queue) = 0;
  // In place; lengths are whole blocks.
  virtual void BlowfishEcb(bool encrypt, void* bytes, size_t length, const BlowfishKeySchedule& key) = 0;
  virtual void AesBySegment(bool encrypt, void* bytes, size_t length, const AesKeySchedule& key,
                            uint64_t firstSegment) = 0;
  // The padding length, or 0 when it is not valid.
  virtual size_t Pkcs7Padding(const void* bytes, size_t length, size_t blockSize) = 0;
  virtual bool AllBlowfishKeysTried(uint32_t keyTrialMask, int keyCount) = 0;
};

// The MD5 (32 hex digits) that a backup took of the content of the version
// asked for, found by the manifest path and the entry's timestamp as it was
// queued (the version's backup time); false when none is known.
typedef std::function<bool(const wxString& manifestPath, int32_t requestedTimestamp, wxString& md5)>
    RestoreHashLookup;

// A batch's request sent ahead of its turn: once the batch before has had
// its whole reply, its successor's request goes on the same connection, so
// that the server serves it while the batch before settles its last files
// and is recorded.
struct RestoreRequestAhead {
  // In: the batch to ask for once this one's reply has ended; null: none.
  const std::vector<RestoreFileEntry>* next = nullptr;
  // In: this batch's request went ahead, at the end of the batch before.
  bool sent = false;
  // Out: `next`'s request went, on the connection this call left open.
  bool nextSent = false;
};

// 0 after "DONE"; otherwise the data connection's codes and those above
// (every non-zero result closes the connection). Restored entries are
// marked done with their restore time, final target path and the reply's
// timestamp, and given their metadata. `decoderHint` is -1 for AES or the
// Blowfish index that last opened a file; it and the entries' key-trial
// masks carry over between batches. `requester` is the uid that queued the
// restore. EFS raw import is not available here: `efs` is accepted and the
// encrypted attribute is written like any other file's data.
int32_t DownloadRestoreFiles(ServerConnection& connection, const wxString& user, const MemoryBuffer& password,
                             const wxString& machineId, std::vector<RestoreFileEntry>& batch,
                             const RestoreKeySet& keys, int32_t& decoderHint, BroadcastQueue* queue, bool efs,
                             uid_t requester, RestoreCoding& coding,
                             const RestoreHashLookup& hashes = RestoreHashLookup(),
                             RestoreRequestAhead* ahead = nullptr);

// Whether the uid counts as an administrator (root, or a member of the
// groups sudo or wheel).
bool IsAdministratorUid(uid_t uid);

// The text with every line feed replaced by the escape, and back.
std::string EscapeLineFeeds(const std::string& text);
std::string UnescapeLineFeeds(const std::string& text);
