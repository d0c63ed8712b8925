#include "backup/service/CommandLine.h"

#include "backup/service/SecureService.h"
#include "common/foundation/OwnerOnlySecurity.h"
#include "common/foundation/SharedSid.h"
#include "common/foundation/ThreadLogNull.h"
#include "common/foundation/VolumeTable.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/BackupSet.h"
#include "common/settings/FileLocations.h"
#include "common/settings/SetDefinitionFile.h"
#include "common/state/PatchInfo.h"
#include "common/state/RestoreStore.h"
#include "common/state/SqliteManifest.h"
#include "common/transport/PipeMessageCodes.h"
#include "common/transport/SetProxyAuthInfoPipeMessage.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/scoped.h"

#include <wx/init.h>
#include <wx/log.h>

#include <cstdint>
#include <string>
#include <utility>

// --- The pipe client ----------------------------------------------------------

ServicePipeClientConnection::ServicePipeClientConnection(ServicePipeClientThread& thread)
    : PipeClientConnection(thread), m_owner(thread) {}

void ServicePipeClientConnection::Start() {
  PipeClientConnection::Start();
  // The pipe is open: what waits goes to this connection, in order. The
  // queue empties only here, so a queue left full means no service took it.
  while (std::unique_ptr<PipeMessageBase> message = m_owner.GetOutgoingQueue().Pop()) Send(*message);
  m_started = true;
  // The writes may all have completed at once.
  if (!(GetFlags() & kWriteInFlight) && GetQueuedMessageCount() == 0) m_owner.SetAllWritten();
}

void ServicePipeClientConnection::OnWritesDone() {
  if (m_started) m_owner.SetAllWritten();
}

void ServicePipeClientConnection::OnMessage(PipeMessageBase& message) {
  if (BlockingQueue<PipeMessageBase>* replies = m_owner.GetReplyQueue()) replies->Push(message.Clone());
}

ServicePipeClientThread::ServicePipeClientThread(BlockingQueue<PipeMessageBase>* replies) : m_replies(replies) {}

ServicePipeClientThread::~ServicePipeClientThread() { Shutdown(); }

void ServicePipeClientThread::CreateConnection() {
  auto* connection = new ServicePipeClientConnection(*this);
  connection->Open();
}

namespace {

constexpr DWORD kPollMs = 10;

// The framework's thread module (and the rest of its base) for the pipe
// commands; the framework itself is not started in command mode. The log
// target stays the program log.
class CommandFramework {
 public:
  CommandFramework() {
    wxLog* previous = wxLog::SetActiveTarget(nullptr);
    m_framework = std::make_unique<wxInitializer>();
    wxLog* created = wxLog::SetActiveTarget(previous);
    if (created != nullptr && created != previous) delete created;
  }
  ~CommandFramework() { wxLog::FlushActive(); }
  bool IsOk() const { return m_framework->IsOk(); }

 private:
  std::unique_ptr<wxInitializer> m_framework;
};

}  // namespace

bool SendPipeMessages(uint32_t timeoutMs, std::vector<std::unique_ptr<PipeMessageBase>> messages) {
  auto thread = std::make_unique<ServicePipeClientThread>();
  for (std::unique_ptr<PipeMessageBase>& message : messages) thread->GetOutgoingQueue().Push(std::move(message));
  if (thread->Create() != wxTHREAD_NO_ERROR || thread->Run() != wxTHREAD_NO_ERROR) return false;
  // Handing a message to the connection is not enough: the write that
  // carries it must have completed before the connection may close.
  bool written = thread->IsAllWritten();
  for (uint32_t waited = 0; !written && waited < timeoutMs; waited += kPollMs) {
    Sleep(kPollMs);
    written = thread->IsAllWritten();
  }
  // Stops the engine and waits for the thread; the connection goes with it.
  thread->Shutdown();
  written = thread->IsAllWritten();
  thread.reset();
  return written;
}

namespace {

std::unique_ptr<PipeMessageBase> Generic(int32_t code) { return std::make_unique<PipeMessage>(code); }

bool SendOne(std::unique_ptr<PipeMessageBase> message) {
  const CommandFramework framework;
  if (!framework.IsOk()) return false;
  std::vector<std::unique_ptr<PipeMessageBase>> messages;
  messages.push_back(std::move(message));
  return SendPipeMessages(kCommandPipeTimeoutMs, std::move(messages));
}

int TestBandwidthCommand(const std::vector<wxString>&) {
  return SendOne(Generic(PipeCode::kStartBandwidthTest)) ? kCommandSent : kCommandNotSent;
}

int BackupCommand(const std::vector<wxString>& words) {
  int32_t value = 0;
  if (words.size() == 1) {
    if (words[0].CmpNoCase("/status") == 0)
      value = 1;
    else if (words[0].CmpNoCase("/nostatus") == 0)
      value = -1;
  }
  return SendOne(std::make_unique<PipeMessage>(PipeCode::kStartBackup, value)) ? kCommandSent : kCommandNotSent;
}

int CancelCommand(const std::vector<wxString>&) {
  const CommandFramework framework;
  if (!framework.IsOk()) return kCommandNotSent;
  std::vector<std::unique_ptr<PipeMessageBase>> messages;
  messages.push_back(Generic(PipeCode::kStopBackup));
  messages.push_back(Generic(PipeCode::kStopRestore));
  messages.push_back(Generic(PipeCode::kStopBandwidthTest));
  return SendPipeMessages(kCommandPipeTimeoutMs, std::move(messages)) ? kCommandSent : kCommandNotSent;
}

int SecureServiceCommand(const std::vector<wxString>&) {
  wxLogMessage("Configuring service with least privileges...");
  if (!SecureService()) {
    wxLogError("Failed to configure service with least privileges.");
    return 1;
  }
  wxLogMessage("Succesfully configured service with least privileges.");
  return 0;
}

int RestoreCommand(const std::vector<wxString>& words) {
  if (words.size() != 3) return 1;
  long long backupTime = 0;
  if (!words[1].ToLongLong(&backupTime)) backupTime = 0;
  std::unique_ptr<PatchInfo> info;
  wxString source;
  {
    SqliteManifestRef manifest = OpenManifest(wxString(), true);
    if (!manifest || !manifest->IsOpen()) return kRestoreNoManifest;
    // A file that is gone from the disk has no long form to look up; it is
    // then known by the name as given, which is what a restore is for.
    source = GetLongPath(words[0]);
    if (source.empty()) source = words[0];
    info = manifest->GetPatchInfo(source, backupTime);
  }
  if (!info) return kRestoreUnknownFile;
  // The timestamp names the version by its backup time, as the restore
  // queue names every version: the restore run finds the version's
  // manifest line by it and asks the servers for that line's modification
  // time.
  const RestoreFileEntry entry(source, words[2], info->GetFileSize(), false, static_cast<int32_t>(info->GetCTime()),
                               static_cast<int32_t>(info->GetBackupTime()), info->GetAttributes());
  {
    // The request records this process's user as its requester: the
    // service restores it with that user's rights.
    RestoreStore store;
    if (store.QueueRestore({entry}, wxString(), wxString(), wxString(), 0) == -1) return kRestoreNotQueued;
  }
  return SendOne(Generic(PipeCode::kRunRestores)) ? kCommandSent : kRestoreNotSent;
}

int SetProxyAuthCommand(const std::vector<wxString>& words) {
  if (words.size() != 1) return 1;
  return SendOne(std::make_unique<SetProxyAuthInfoPipeMessage>(words[0])) ? 0 : 2;
}

int VssInfoCommand(const std::vector<wxString>&) {
  // The system-state information file needs the shadow-copy writers'
  // metadata, which this platform has no source of yet.
  wxLogError("Unable to write the VSS information file: no shadow-copy writers on this system");
  return 1;
}

int ExtractKeyCommand(const std::vector<wxString>& words) {
  if (words.size() != 1) return 1;
  if (!IsUserAdmin()) {
    wxLogError("Attempt from non-admin to extract user key.");
    return kExtractKeyNotAdmin;
  }
  return SendOne(std::make_unique<PipeMessage>(PipeCode::kExtractKey, words[0])) ? kCommandSent : kCommandNotSent;
}

int WtsCommand(const std::vector<wxString>& words) {
  if (words.size() != 3) return 1;
  // The session monitor's child belongs to a system of one console per
  // session; here the monitor asks logind and starts no child.
  wxLogError("The session child is not available on this system");
  return 1;
}

int UserDisplayNameCommand(const std::vector<wxString>& words) {
  if (words.size() != 1) return 1;
  const ThreadLogNull quiet;
  SetUserDisplayName(words[0]);
  return 0;
}

// --- addbackupset -------------------------------------------------------------

// A set definition file is a few lines per set: its name and guid, a line
// per folder and per rule, each well under a kilobyte. 1 MiB holds some
// thousands of such lines, more than any definition an administrator
// writes or a tool generates, and it is what the command reads whole and
// may copy into the data directory.
constexpr DWORD kMaxSetDefinitionBytes = 1u << 20;

constexpr const char* kLogSetFileCannotOpen = "AddBackupSet: Could not open %s";
constexpr const char* kLogSetFileNotRegular = "AddBackupSet: %s is not a regular file";
constexpr const char* kLogSetFileTooLarge = "AddBackupSet: %s is larger than %u bytes: it is no set definition file";
constexpr const char* kLogSetFileUnreadable = "AddBackupSet: Could not read %s";
constexpr const char* kLogSetFileNoCopy = "AddBackupSet: Could not keep a copy of %s to queue";

// The file's bytes, when it is a regular file of at most the bound; else
// the import's result for it, logged.
int32_t ReadSetDefinitionFile(const wxString& path, std::string& bytes) {
  // A directory, a FIFO or a device opens too (a FIFO without waiting for
  // a writer), and is then refused for what it is.
  const platform::ScopedHandle file(CreateFileW(path.wc_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                                FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.Valid()) {
    wxLogError(kLogSetFileCannotOpen, path);
    return kSetFileCannotOpen;
  }
  BY_HANDLE_FILE_INFORMATION information = {};
  if (!GetFileInformationByHandle(file.Get(), &information)) {
    wxLogError(kLogSetFileUnreadable, path);
    return kSetFileCannotOpen;
  }
  if (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_SYSTEM)) {
    wxLogError(kLogSetFileNotRegular, path);
    return kSetFileCannotOpen;
  }
  const uint64_t size = (static_cast<uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
  if (size > kMaxSetDefinitionBytes) {
    wxLogError(kLogSetFileTooLarge, path, static_cast<unsigned>(kMaxSetDefinitionBytes));
    return kSetFileInvalid;
  }
  // One byte past the bound tells a file that grew meanwhile.
  bytes.assign(kMaxSetDefinitionBytes + 1, '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    DWORD read = 0;
    if (!ReadFile(file.Get(), &bytes[got], static_cast<DWORD>(bytes.size() - got), &read, nullptr)) {
      wxLogError(kLogSetFileUnreadable, path);
      return kSetFileCannotOpen;
    }
    if (read == 0) break;
    got += read;
  }
  if (got > kMaxSetDefinitionBytes) {
    wxLogError(kLogSetFileTooLarge, path, static_cast<unsigned>(kMaxSetDefinitionBytes));
    return kSetFileInvalid;
  }
  bytes.resize(got);
  return kSetFileImported;
}

// The checked bytes under the file's own name, in a directory of this
// process's own below its first temporary directory, for the queue to copy
// into the data directory: what is queued is what was checked, whatever
// stands at the caller's path by then. Both go when the object ends.
class CheckedSetDefinitionCopy {
 public:
  CheckedSetDefinitionCopy(const wxString& path, const std::string& bytes) {
    const size_t cut = path.find_last_of("\\/");
    const wxString name = cut == wxString::npos ? path : path.Mid(cut + 1);
    if (name.empty() || name == "." || name == "..") return;
    InitTempDirs();
    // A new name of the temporary directory, made as a file, becomes the
    // directory: nobody else can have put anything there.
    const wxString directory = MakeTempFileName(wxString(), false, -1);
    if (directory.empty() || !DeleteFileW(directory.wc_str())) return;
    OwnerOnlySecurity directorySecurity(GENERIC_ALL);
    if (!directorySecurity.Get() || !CreateDirectoryW(directory.wc_str(), directorySecurity.Get())) return;
    m_directory = directory;
    const wxString copy = directory + "\\" + name;
    OwnerOnlySecurity fileSecurity(GENERIC_READ | GENERIC_WRITE);
    const platform::ScopedHandle file(CreateFileW(copy.wc_str(), GENERIC_WRITE, 0, fileSecurity.Get(), CREATE_NEW,
                                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.Valid()) return;
    m_path = copy;
    DWORD written = 0;
    m_written = WriteFile(file.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                written == bytes.size();
  }
  ~CheckedSetDefinitionCopy() {
    if (!m_path.empty()) DeleteFileW(m_path.wc_str());
    if (!m_directory.empty()) RemoveDirectoryW(m_directory.wc_str());
  }
  CheckedSetDefinitionCopy(const CheckedSetDefinitionCopy&) = delete;
  CheckedSetDefinitionCopy& operator=(const CheckedSetDefinitionCopy&) = delete;

  // Empty when the copy could not be made.
  wxString Path() const { return m_written ? m_path : wxString(); }

 private:
  wxString m_directory;
  wxString m_path;
  bool m_written = false;
};

int AddBackupSetCommand(const std::vector<wxString>& words) {
  if (words.size() != 1) return -1;
  const wxString& path = words[0];
  std::string bytes;
  if (const int32_t unread = ReadSetDefinitionFile(path, bytes); unread != kSetFileImported) return unread;
  // The parse of the import itself, on a list of its own: a file that
  // defines no set the import would take goes no further.
  BackupSetList parsed;
  if (const int32_t invalid = ImportSetDefinition(path, bytes, parsed); invalid != kSetFileImported) return invalid;
  // A configured client imports the file at once: what it reads there is
  // parsed again, and only a definition is taken. Otherwise the file is
  // copied into the data directory, so the copy is made from these bytes.
  if (IsConfigured()) return RunAddBackupSet(path);
  const CheckedSetDefinitionCopy copy(path, bytes);
  if (copy.Path().empty()) {
    wxLogError(kLogSetFileNoCopy, path);
    return kSetFileCannotOpen;
  }
  return RunAddBackupSet(copy.Path());
}

struct Command {
  const char* name;
  int (*handler)(const std::vector<wxString>& words);
};

const Command kCommands[] = {
    {"testbandwidth", TestBandwidthCommand},
    {"backup", BackupCommand},
    {"cancel", CancelCommand},
    {"secureservice", SecureServiceCommand},
    {"restore", RestoreCommand},
    {"setproxyauth", SetProxyAuthCommand},
    {"vssinfo", VssInfoCommand},
    {"extractkey", ExtractKeyCommand},
    {"wts", WtsCommand},
    {"userdisplayname", UserDisplayNameCommand},
    {"addbackupset", AddBackupSetCommand},
};

}  // namespace

int RunCommandLine(const wxString& command, const std::vector<wxString>& words) {
  if (!command.StartsWith("/")) return -1;
  const wxString name = command.Mid(1);
  for (const Command& entry : kCommands) {
    if (name.CmpNoCase(entry.name) == 0) return entry.handler(words);
  }
  return -1;
}
