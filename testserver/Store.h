// The server's state in its state directory: one SQLite database
// (state.db: accounts, machines, manifests, object fragments, the records
// clients report) and the pack files that hold fragment bytes (packs/).
//
// A batch upload writes its fragments into pack files of its own while it
// runs; at DONE the packs are synced and one transaction enters its
// fragments, objects, manifest lines and the new manifest hash. A batch
// that never reaches DONE leaves no row, and a pack no row names is removed
// when the server starts again, so after a crash the server serves exactly
// the batches it confirmed.
//
// Every operation takes the store's lock; the store is shared by all
// connection threads.
#pragma once

#include "testserver/Erasure.h"
#include "testserver/Fixture.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace testserver {

// The hash chain starts from the SHA-1 of no data.
constexpr char kEmptyManifestHash[] = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

struct Version {
  int64_t backupTime = 0;
  int64_t mtime = 0;
  int64_t ctime = 0;
  int64_t size = 0;
  int64_t csize = 0;
  std::string hash;
  int64_t psize = 0;
  int64_t attributes = 0;
  bool hasData = true;  // false for a version whose object was refused
};

struct MachineRow {
  std::string id;
  std::string alias;
  std::string sid;
  std::string mac;
  std::optional<int> encryption;  // 0 default key, 1 user key; none: not set
  std::string escrowKey;
  std::string keyHash;
  bool hasManifest = false;
};

struct BatchLine {
  std::string path;  // with its line feeds
  Version version;
  std::optional<uint32_t> clientCrc;
};

// A fragment's SHA-1 in hex, held in place: a batch holds thousands, and
// a text on the heap for each made the allocator the server's largest cost.
class Sha1Text {
 public:
  static constexpr size_t kMost = 40;
  Sha1Text() = default;
  // Longer texts are cut at kMost characters.
  Sha1Text(std::string_view text) : size_(static_cast<uint8_t>(std::min(text.size(), kMost))) {
    std::memcpy(text_, text.data(), size_);
  }
  Sha1Text(const char* text) : Sha1Text(std::string_view(text)) {}
  Sha1Text(const std::string& text) : Sha1Text(std::string_view(text)) {}
  std::string_view View() const { return std::string_view(text_, size_); }

 private:
  char text_[kMost] = {};
  uint8_t size_ = 0;
};

struct ReceivedFragment {
  size_t object = 0;  // the batch's `objects` entry that holds its object's hash
  int index = 0;
  int64_t offset = 0;
  int64_t length = 0;
  Sha1Text sha1;
  size_t pack = 0;  // the batch's `packs` entry it lies in
};

struct Batch {
  std::string account;  // the account key
  std::string machine;
  int64_t backupTime = 0;
  std::vector<std::pair<std::string, std::string>> user;
  std::vector<BatchLine> lines;
  // The pack files' names in packs/, as fragments name them; an empty name:
  // nothing was written to that one.
  std::vector<std::string> packs;
  std::vector<std::string> objects;  // the hashes the fragments name, each once
  std::vector<ReceivedFragment> fragments;
  std::map<std::string, int64_t> totals;  // object hash -> encoded total
  std::set<std::string> refused;          // objects acknowledged with "ERROR:14"
};

struct RestoredFile {
  int64_t mtime = 0;
  std::string data;
};

class Store {
 public:
  // Opens or creates the state in the directory; removes packs no row names.
  explicit Store(const std::string& directory);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  std::string PackDirectory() const { return directory_ + "/packs"; }

  // Accounts.
  void LoadAccounts(const std::vector<Account>& accounts);
  std::optional<Account> FindAccount(const std::string& key);

  // Machines.
  void TouchMachine(const std::string& account, const std::string& id, const std::string& alias,
                    const std::string& sid, const std::string& mac, const std::string& region,
                    const std::string& country);
  std::optional<MachineRow> GetMachine(const std::string& account, const std::string& id);
  std::vector<MachineRow> Machines(const std::string& account);
  // False when the machine's type was set already.
  bool SetEncryption(const std::string& account, const std::string& id, int type, const std::string& escrowKey,
                     const std::string& keyHash);
  // The new id takes over the old one's manifest.
  void ReplaceMachine(const std::string& account, const std::string& newId, const std::string& oldId);

  // Seed devices and the records clients report.
  void SetSeedStatus(const std::string& account, const std::string& serial, const std::string& word);
  void SetMachineSeedStatus(const std::string& account, const std::string& machine, const std::string& word);
  void SetSeedKey(const std::string& account, const std::string& machine, const std::string& key);
  std::string SeedStatuses(const std::string& account);
  // A canceled seed gives up the account's devices it had started.
  void CancelSeeds(const std::string& account);
  void AddRecord(const std::string& kind, const std::string& account, const std::string& machine,
                 const std::string& text);

  // Manifests.
  bool HasManifest(const std::string& account, const std::string& machine);
  std::string ManifestHash(const std::string& account, const std::string& machine);
  // The manifest text as served: the USER section, then the FILES section.
  std::string ManifestText(const std::string& account, const std::string& machine);
  // Whether the file's latest version holds data a patch can build on.
  bool CanPatch(const std::string& account, const std::string& machine, const std::string& path);
  // A backup time above every earlier one of the machine.
  int64_t NextBackupTime(const std::string& account, const std::string& machine);

  // Objects.
  int64_t SpaceUsedBytes(const std::string& account);
  // The fragments of the object stored for the account, as index bits.
  uint32_t StoredFragments(const std::string& account, const std::string& hash);
  // Syncs the batch's pack and enters everything in one transaction.
  // Returns the record-sum mismatches it found (for the log).
  std::vector<std::string> CommitBatch(const Batch& batch);
  // Every stored fragment of these numbers is forgotten.
  int DropFragments(const std::set<int>& indexes);
  // Of every stored object, `count` distinct fragments chosen for that
  // object by a generator of the seed are forgotten. Returns how many were;
  // `objects` and `patterns` count the objects and the distinct sets of
  // numbers dropped.
  int DropRandomFragments(int count, uint32_t seed, int& objects, int& patterns);

  // The version that the timestamp names (its modification time exactly,
  // 0 the latest), rebuilt from its fragments and patches.
  std::optional<RestoredFile> Restore(const std::string& account, const std::string& machine,
                                      const std::string& path, int64_t timestamp);
  // The same version handed on as it is read: `begin` gets its modification
  // time and size, then `write` its bytes in pieces of about a MiB, the
  // same bytes Restore gives. The whole version the patches start from is
  // read from the packs piece by piece (decoded from the parity where a
  // data fragment is missing), each patch's pages laid over the piece they
  // fall in, in the order the versions apply (the patches read the same
  // way, a piece's pages as it goes): its memory is flat in the file's and
  // the patches' sizes and the store is free for others while it is
  // written. nullopt when the store
  // cannot rebuild the version, false when a read failed or `begin` or
  // `write` refused.
  std::optional<bool> StreamRestore(const std::string& account, const std::string& machine, const std::string& path,
                                    int64_t timestamp, const std::function<bool(int64_t mtime, int64_t size)>& begin,
                                    const std::function<bool(const char* bytes, size_t length)>& write);

  // Manifests as served, objects with their fragments, records received.
  std::string Dump();

 private:
  // An open pack file, shared by the restores that read it; closed when
  // the last of them and the store's cache let go.
  struct OpenPack {
    int fd = -1;
    explicit OpenPack(int descriptor) : fd(descriptor) {}
    OpenPack(const OpenPack&) = delete;
    OpenPack& operator=(const OpenPack&) = delete;
    ~OpenPack();
  };
  // Where a fragment starts in its pack; a small fragment's bytes are kept
  // from its digest check, so they are read once.
  struct PackFile {
    std::shared_ptr<OpenPack> pack;
    int64_t offset = 0;
    std::string bytes;
    bool held = false;
  };
  // An object opened for a restore read piece by piece: the fragments to
  // read (the first nine sound ones in number order, the parity ones only
  // when a data fragment is missing or unsound) and slices reused from
  // piece to piece.
  struct OpenObject {
    int64_t total = 0;
    std::array<PackFile, kAllFragments> fragments;  // no pack: not read
    std::array<std::string, kAllFragments> slices;
    std::array<std::string, kDataFragments> rebuilt;
  };
  // False when the object is not stored or fewer than nine of its
  // fragments are sound (one of the wrong length fails it, as the
  // reconstruction refuses it). The lock held.
  bool OpenFragments(const std::string& account, const std::string& hash, OpenObject& object);
  // Appends the object's encoded bytes [begin, end) (`begin` a multiple of
  // the code block, `end` one too or the total), decoded from the parity
  // where a data fragment is missing. False when a read fails.
  static bool ReadEncoded(OpenObject& object, int64_t begin, int64_t end, std::string& encoded);
  // A pack opened once for all restores (packs are never rewritten once a
  // batch has entered them); null when it cannot be opened.
  std::shared_ptr<OpenPack> Pack(const std::string& name);
  class Statement;
  // A statement of the restore path, prepared once and kept (the lock held).
  sqlite3_stmt* Cached(const char* sql);
  void Exec(const char* sql);
  std::optional<std::string> ReadObject(const std::string& account, const std::string& hash);
  std::vector<Version> VersionsOf(int64_t fileId);
  std::string ManifestTextLocked(const std::string& account, const std::string& machine);
  void RemoveUnusedPacks();
  void CheckSchemaForm();
  // The file and object rows by what names them (the lock held): filled
  // from the tables at start and kept with every commit.
  void LoadRowIds();
  std::optional<int64_t> FileId(const std::string& account, const std::string& machine, const std::string& name) const;
  std::optional<int64_t> ObjectId(const std::string& account, const std::string& hash) const;

  std::string directory_;
  sqlite3* db_ = nullptr;
  std::mutex lock_;
  std::map<std::string, Account> accounts_;
  std::map<std::pair<std::string, std::string>, int64_t> issuedTimes_;
  std::map<std::string, sqlite3_stmt*, std::less<>> statements_;  // found by the text, never copied to look
  std::map<std::string, std::shared_ptr<OpenPack>, std::less<>> packs_;
  std::unordered_map<std::string, int64_t> fileIds_;    // account, machine and name, NUL-separated
  std::unordered_map<std::string, int64_t> objectIds_;  // account and hash, NUL-separated
  mutable std::string lookupKey_;                       // the key a lookup builds, under the lock
  std::string packName_, fragmentRun_;                  // OpenFragments' own, under the lock
  int64_t nextFileId_ = 1, nextObjectId_ = 1;           // the ids the next new rows get
};

// The short text of a version (what record sums run over) and its full
// text with the backup time first.
std::string ShortForm(const Version& version);
std::string FullForm(const Version& version);

}  // namespace testserver
