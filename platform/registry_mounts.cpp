// Loading, unloading and replacing hives: the mount table in machine.db
// that every process reads, RegLoadKeyW, RegUnLoadKeyW, RegReplaceKeyW and
// the replacements left for the next start.
#include "platform/registry.h"

#include "platform/diagnostics.h"
#include "platform/errors.h"
#include "platform/errors_internal.h"
#include "platform/paths.h"
#include "platform/registry_internal.h"
#include "platform/root.h"
#include "platform/security.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {
namespace registry {
namespace {

constexpr mode_t kLoadedHiveMode = 0600;

// The linux path of a Windows file name given to the hive functions.
std::string LinuxPathOf(LPCWSTR file) {
  if (!file || !*file) Fail(ERROR_INVALID_PARAMETER);
  std::string path;
  if (!platform::WindowsPathToLinux(file, path)) Fail(static_cast<LSTATUS>(GetLastError()));
  return path;
}

void RequireHivePrivileges(bool backupToo) {
  if (!platform::HoldsRestorePrivilege() || (backupToo && !platform::HoldsBackupPrivilege()))
    Fail(ERROR_PRIVILEGE_NOT_HELD);
}

// The root names RegLoadKeyW and RegUnLoadKeyW accept.
const char* MountRootOf(HKEY key) {
  if (key == HKEY_LOCAL_MACHINE) return kMachineMounts;
  if (key == HKEY_USERS) return kUsersMounts;
  Fail(ERROR_INVALID_PARAMETER);
}

std::wstring SingleKeyName(LPCWSTR subKey) {
  if (!subKey || !*subKey) Fail(ERROR_INVALID_PARAMETER);
  const std::wstring name = subKey;
  if (name.find(L'\\') != std::wstring::npos || name.size() > kMaxKeyNameLength) Fail(ERROR_INVALID_PARAMETER);
  return name;
}

// Checks that a file is one of our hives (or an empty file, which becomes
// one), on a connection of its own that closes again.
void PrepareHiveFile(const std::string& path) {
  Hive hive(path, HiveKind::Loaded, 0);
  WriteTransaction tx(hive);
  tx.Commit();
}

// Lets SQLite roll back a hot journal left by a writer that died, while
// the file still has the name the journal belongs to.
void RecoverJournal(const std::string& path) {
  if (!FileExists(path + "-journal")) return;
  Hive hive(path, HiveKind::Loaded, 0);
  ReadTransaction tx(hive);
}

// Resolves a path the way the mount table stores it, so that one file has
// one name however it was reached.
std::string CanonicalFile(const std::string& path) {
  char resolved[PATH_MAX];
  if (!realpath(path.c_str(), resolved)) FailErrno(errno);
  return resolved;
}

dev_t DeviceOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) FailErrno(errno);
  return st.st_dev;
}

struct PendingReplacement {
  std::string target;
  std::string newFile;
  std::string oldFile;
};

}  // namespace

std::optional<Mount> FindMount(const char* root, const std::string& folded) {
  ReadTransaction tx(*MachineHive());
  if (tx.Empty()) return std::nullopt;
  Statement query(tx.hive, "SELECT id, name, file FROM hive_mounts WHERE root = ? AND folded = ?");
  if (!query.Bind(1, std::string(root)).Bind(2, folded).Step()) return std::nullopt;
  return Mount{query.Int(0), query.Text(1), query.Bytes(2)};
}

std::vector<Mount> ListMounts(const char* root) {
  std::vector<Mount> mounts;
  ReadTransaction tx(*MachineHive());
  if (tx.Empty()) return mounts;
  Statement query(tx.hive, "SELECT id, name, file FROM hive_mounts WHERE root = ? ORDER BY folded");
  query.Bind(1, std::string(root));
  while (query.Step()) mounts.push_back(Mount{query.Int(0), query.Text(1), query.Bytes(2)});
  return mounts;
}

void CheckMountAlive(const KeyRef& ref) {
  if (ref.mountId == 0) return;
  ReadTransaction tx(*MachineHive());
  if (tx.Empty()) Fail(ERROR_KEY_DELETED);
  Statement query(tx.hive, "SELECT 1 FROM hive_mounts WHERE id = ?");
  if (!query.Bind(1, ref.mountId).Step()) Fail(ERROR_KEY_DELETED);
}

KeyRef LoadedHiveRoot(const Mount& mount) {
  KeyRef ref;
  {
    Registry& registry = Registry::Get();
    std::lock_guard<std::mutex> guard(registry.lock);
    ref.hive = registry.HiveFor(mount.file, HiveKind::Loaded, 0);
  }
  ref.mountId = mount.id;
  return ref;
}

}  // namespace registry
}  // namespace platform

using namespace platform::registry;

LSTATUS RegLoadKeyW(HKEY key, LPCWSTR subKey, LPCWSTR file) {
  return Guarded([&]() -> LSTATUS {
    const char* root = MountRootOf(key);
    const Name name = MakeName(SingleKeyName(subKey));
    RequireHivePrivileges(true);
    const std::string requested = LinuxPathOf(file);
    std::string sid;
    if (root == kUsersMounts && CanonicalSid(FromUtf8(name.stored), sid) && FileExists(UserHivePath(sid)))
      Fail(ERROR_ALREADY_EXISTS);
    // The mount table's transaction also covers the checks, so two loads of
    // one name or one file can't both succeed.
    WriteTransaction tx(*MachineHive());
    if (root == kMachineMounts && FindChild(tx, kRootKeyId, name.folded) != 0) Fail(ERROR_ALREADY_EXISTS);
    {
      Statement used(tx.hive, "SELECT 1 FROM hive_mounts WHERE root = ? AND folded = ?");
      if (used.Bind(1, std::string(root)).Bind(2, name.folded).Step()) Fail(ERROR_ALREADY_EXISTS);
    }
    if (!FileExists(requested)) CreateHiveFile(requested, kLoadedHiveMode, geteuid());
    const std::string path = CanonicalFile(requested);
    // One file backs one hive at a time, as Windows keeps a loaded hive's
    // file open exclusively.
    if (path == CanonicalOrSelf(platform::MachineRootFile(kMachineHiveFile)) ||
        DirectoryOf(path) == CanonicalOrSelf(platform::MachineRootFile(kUsersDirectory)))
      Fail(ERROR_SHARING_VIOLATION);
    {
      Statement used(tx.hive, "SELECT 1 FROM hive_mounts WHERE file = ?");
      if (used.BindBlob(1, path.data(), path.size()).Step()) Fail(ERROR_SHARING_VIOLATION);
    }
    PrepareHiveFile(path);
    Statement insert(tx.hive, "INSERT INTO hive_mounts(root, name, folded, file) VALUES(?, ?, ?, ?)");
    insert.Bind(1, std::string(root)).Bind(2, name.stored).Bind(3, name.folded);
    insert.BindBlob(4, path.data(), path.size()).Run();
    if (root == kMachineMounts) tx.Record(std::string(), kChangeName);
    tx.Commit();
    return ERROR_SUCCESS;
  });
}

LSTATUS RegUnLoadKeyW(HKEY key, LPCWSTR subKey) {
  return Guarded([&]() -> LSTATUS {
    const char* root = MountRootOf(key);
    const std::wstring name = SingleKeyName(subKey);
    RequireHivePrivileges(true);
    const Name folded = MakeName(name);
    const std::optional<Mount> mount = FindMount(root, folded.folded);
    if (!mount) {
      // A key that exists but is no hive can't be unloaded.
      if (root == kMachineMounts) {
        ReadTransaction tx(*MachineHive());
        if (FindChild(tx, kRootKeyId, folded.folded) != 0) Fail(ERROR_INVALID_PARAMETER);
      }
      Fail(ERROR_FILE_NOT_FOUND);
    }
    Registry& registry = Registry::Get();
    {
      std::lock_guard<std::mutex> guard(registry.lock);
      for (const auto& entry : registry.handles)
        if (entry.second.mountId == mount->id || (entry.second.hive && entry.second.hive->path == mount->file))
          Fail(ERROR_ACCESS_DENIED);
    }
    {
      WriteTransaction tx(*MachineHive());
      Statement(tx.hive, "DELETE FROM hive_mounts WHERE id = ?").Bind(1, mount->id).Run();
      if (root == kMachineMounts) tx.Record(std::string(), kChangeName);
      tx.Commit();
    }
    // Waiters on the hive's keys, in every process, learn that they are gone.
    std::shared_ptr<Hive> hive = LoadedHiveRoot(*mount).hive;
    try {
      WriteTransaction tx(*hive);
      tx.Record(std::string(), kChangeKeyDeleted);
      tx.Commit();
    } catch (const RegistryError&) {
      // The file may be gone already; this process's waiters are told below.
    }
    std::lock_guard<std::mutex> guard(registry.lock);
    registry.FireRegistrations([&](const Registration& reg) { return reg.hive == hive; });
    hive.reset();
    registry.DropHiveIfUnused(mount->file);
    return ERROR_SUCCESS;
  });
}

LSTATUS RegReplaceKeyW(HKEY key, LPCWSTR subKey, LPCWSTR newFile, LPCWSTR oldFile) {
  return Guarded([&]() -> LSTATUS {
    RequireHivePrivileges(false);
    const KeyRef base = LookupKey(key, "RegReplaceKeyW");
    const std::vector<std::wstring> parts = SplitKeyPath(subKey);
    const KeyRef target = parts.empty() ? base : OpenKey(base, parts, 0, 0, false, nullptr, nullptr);
    // Only a hive of its own file can be replaced; machine.db holds HKLM's
    // keys and the mount table together and is not one of them.
    if (!target.IsHiveRoot() || target.hive->kind == HiveKind::Machine) Fail(ERROR_INVALID_PARAMETER);
    const std::string targetPath = target.hive->path;
    if (!FileExists(targetPath)) Fail(ERROR_FILE_NOT_FOUND);
    const std::string replacement = CanonicalFile(LinuxPathOf(newFile));
    const std::string backup = LinuxPathOf(oldFile);
    if (FileExists(backup)) Fail(ERROR_ALREADY_EXISTS);
    // Both are renames at the next start: they must stay on one file system.
    const dev_t device = DeviceOf(DirectoryOf(targetPath));
    if (DeviceOf(replacement) != device || DeviceOf(DirectoryOf(backup)) != device) Fail(ERROR_NOT_SAME_DEVICE);
    {
      Hive check(replacement, HiveKind::Loaded, 0);
      ReadTransaction tx(check);
      if (tx.Empty()) Fail(ERROR_NOT_REGISTRY_FILE);
    }
    WriteTransaction tx(*MachineHive());
    Statement insert(tx.hive,
                     "INSERT OR REPLACE INTO pending_hive_replacements(target, new_file, old_file) VALUES(?, ?, ?)");
    insert.BindBlob(1, targetPath.data(), targetPath.size()).BindBlob(2, replacement.data(), replacement.size());
    insert.BindBlob(3, backup.data(), backup.size()).Run();
    tx.Commit();
    return ERROR_SUCCESS;
  });
}

BOOL platform::ApplyPendingHiveReplacements() {
  DWORD failure = ERROR_SUCCESS;
  const LSTATUS status = Guarded([&]() -> LSTATUS {
    std::vector<PendingReplacement> pending;
    {
      ReadTransaction tx(*MachineHive());
      if (tx.Empty()) return static_cast<LSTATUS>(ERROR_SUCCESS);
      Statement query(tx.hive, "SELECT target, new_file, old_file FROM pending_hive_replacements");
      while (query.Step()) pending.push_back(PendingReplacement{query.Bytes(0), query.Bytes(1), query.Bytes(2)});
    }
    Registry& registry = Registry::Get();
    for (const PendingReplacement& entry : pending) {
      {
        std::lock_guard<std::mutex> guard(registry.lock);
        if (!registry.DropHiveIfUnused(entry.target)) {
          ReportDiagnostic(
              ("registry: the replacement of " + entry.target + " stays pending: the hive is open").c_str());
          failure = ERROR_BUSY;
          continue;
        }
      }
      RecoverJournal(entry.target);
      RecoverJournal(entry.newFile);
      // link() keeps the current file under its old name and fails if that
      // name is taken; the rename then puts the new file in place at once,
      // so the hive's name never stands for nothing.
      int error = 0;
      if (FileExists(entry.target) && link(entry.target.c_str(), entry.oldFile.c_str()) != 0) error = errno;
      if (error == 0 && rename(entry.newFile.c_str(), entry.target.c_str()) != 0) {
        error = errno;
        unlink(entry.oldFile.c_str());
      }
      if (error != 0) {
        ReportDiagnostic(("registry: cannot replace " + entry.target + " by " + entry.newFile + ": " +
                          std::strerror(error) + "; the replacement is dropped")
                             .c_str());
        failure = Win32ErrorFromErrno(error);
      }
      WriteTransaction tx(*MachineHive());
      Statement remove(tx.hive, "DELETE FROM pending_hive_replacements WHERE target = ?");
      remove.BindBlob(1, entry.target.data(), entry.target.size()).Run();
      tx.Commit();
    }
    return static_cast<LSTATUS>(ERROR_SUCCESS);
  });
  if (status != ERROR_SUCCESS) failure = static_cast<DWORD>(status);
  if (failure != ERROR_SUCCESS) return FailWith(failure);
  return TRUE;
}
