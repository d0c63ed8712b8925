#include "backup/service/CommandLine.h"

#include "backup/service/SecureService.h"
#include "backup/service/ServiceLogTexts.h"
#include "backup/vss/DumpVssInfoThread.h"
#include "common/foundation/DataHelpers.h"
#include "common/foundation/OemResources.h"
#include "common/foundation/OwnerOnlySecurity.h"
#include "common/foundation/SharedSid.h"
#include "common/foundation/ThreadLogNull.h"
#include "common/foundation/VolumeTable.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/BackupSet.h"
#include "common/settings/FileLocations.h"
#include "common/settings/SetDefinitionFile.h"
#include "common/settings/SettingsResults.h"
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
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

// --- The pipe client ----------------------------------------------------------

ServicePipeClientConnection::ServicePipeClientConnection(ServicePipeClientThread& thread)
    : PipeClientConnection(thread), m_owner(thread) {}

void ServicePipeClientConnection::Start() {
  PipeClientConnection::Start();
  m_owner.SetReached();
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
// The vssinfo command's exit codes.
constexpr int kVssInfoWritten = 0;
constexpr int kVssInfoNotWritten = 1;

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

bool SendPipeMessages(uint32_t timeoutMs, std::vector<std::unique_ptr<PipeMessageBase>> messages, bool* reached) {
  if (reached) *reached = false;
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
  if (reached) *reached = thread->IsReached();
  thread.reset();
  return written;
}

namespace {

// What the commands tell the person at the console.
constexpr const char* kSayAsked = "Asked the service %s to %s.";
constexpr const char* kSayNotRunning =
    "the service %s is not running (its pipe did not open within %u s): it was not asked to %s.";
constexpr const char* kSayNotTaken =
    "the service %s took the connection but not the request within %u s: it may not have been asked to %s.";
constexpr const char* kSayNoFramework = "the program's framework could not start: the service was not asked to %s.";
constexpr const char* kSayUsage = "usage: %s /%s %s";
constexpr const char* kSayNotAdmin =
    "only an administrator may extract the user key: the service was not asked for it.";
constexpr const char* kSayNoManifest = "there is no manifest to look %s up in: nothing was queued.";
constexpr const char* kSayUnknownVersion =
    "the manifest has no version of %s at or before backup time %s: nothing was queued.";
constexpr const char* kSayUnknownFile = "the manifest has no version of %s: nothing was queued.";
constexpr const char* kSayNotQueued = "the restore of %s could not be queued in the state database.";
constexpr const char* kSayQueued = "Queued the restore of %s to %s.";
constexpr const char* kSayStillQueued =
    "the restore stays queued until the service is asked to run the queued restores.";
constexpr const char* kSaySecured = "Configured the service with least privileges.";
constexpr const char* kSayNotSecured =
    "the service could not be configured with least privileges (the program log %s tells why).";
constexpr const char* kSayVssInfo = "Wrote the VSS information file %s.";
constexpr const char* kSayNoVssInfo =
    "the VSS information file %s was not written: the shadow-copy writers could not be read (the program log %s "
    "tells why) or the file could not be written.";
constexpr const char* kSayNoFrameworkForVssInfo =
    "the program's framework could not start: the VSS information file %s was not written.";
constexpr const char* kSayNoSessionChild = "the session child is not available on this system.";
constexpr const char* kSayDisplayName = "Stored the display name.";

wxString ServiceName() { return wxString(GetOemCodeName()) + "backup"; }

void Tell(const wxString& text) {
  std::fputs((text + "\n").utf8_str(), stdout);
  std::fflush(stdout);
}

// A failure, on standard error, headed by the program's name.
void Complain(const wxString& text) {
  std::fputs((ServiceName() + ": " + text + "\n").utf8_str(), stderr);
  std::fflush(stderr);
}

std::unique_ptr<PipeMessageBase> Generic(int32_t code) { return std::make_unique<PipeMessage>(code); }

// Sends the messages over one connection and tells the person what became
// of them; `request` says what the service is asked to do ("start a
// backup"). True when the service took every message; that is all a
// command learns: what the service then makes of it shows in the status
// program, the history and the log.
bool Ask(std::vector<std::unique_ptr<PipeMessageBase>> messages, const wxString& request) {
  const CommandFramework framework;
  if (!framework.IsOk()) {
    Complain(wxString::Format(kSayNoFramework, request));
    return false;
  }
  bool reached = false;
  if (SendPipeMessages(kCommandPipeTimeoutMs, std::move(messages), &reached)) {
    Tell(wxString::Format(kSayAsked, ServiceName(), request));
    return true;
  }
  const unsigned seconds = kCommandPipeTimeoutMs / 1000;
  Complain(wxString::Format(reached ? kSayNotTaken : kSayNotRunning, ServiceName(), seconds, request));
  return false;
}

bool AskOne(std::unique_ptr<PipeMessageBase> message, const wxString& request) {
  std::vector<std::unique_ptr<PipeMessageBase>> messages;
  messages.push_back(std::move(message));
  return Ask(std::move(messages), request);
}

// The command's arguments as the help gives them, after a wrong count.
void ComplainUsage(const char* command);

int TestBandwidthCommand(const std::vector<wxString>&) {
  return AskOne(Generic(PipeCode::kStartBandwidthTest), "start the bandwidth test") ? kCommandSent : kCommandNotSent;
}

int BackupCommand(const std::vector<wxString>& words) {
  int32_t value = 0;
  if (words.size() == 1) {
    if (words[0].CmpNoCase("/status") == 0)
      value = 1;
    else if (words[0].CmpNoCase("/nostatus") == 0)
      value = -1;
  }
  return AskOne(std::make_unique<PipeMessage>(PipeCode::kStartBackup, value), "start a backup") ? kCommandSent
                                                                                                 : kCommandNotSent;
}

int CancelCommand(const std::vector<wxString>&) {
  std::vector<std::unique_ptr<PipeMessageBase>> messages;
  messages.push_back(Generic(PipeCode::kStopBackup));
  messages.push_back(Generic(PipeCode::kStopRestore));
  messages.push_back(Generic(PipeCode::kStopBandwidthTest));
  return Ask(std::move(messages), "stop its backup, restore and bandwidth test") ? kCommandSent : kCommandNotSent;
}

int SecureServiceCommand(const std::vector<wxString>&) {
  wxLogMessage("Configuring service with least privileges...");
  if (!SecureService()) {
    wxLogError("Failed to configure service with least privileges.");
    Complain(wxString::Format(kSayNotSecured, GetDataFilePath(kDataProgramLog)));
    return 1;
  }
  wxLogMessage("Succesfully configured service with least privileges.");
  Tell(kSaySecured);
  return 0;
}

int RestoreCommand(const std::vector<wxString>& words) {
  if (words.size() != 3) {
    ComplainUsage("restore");
    return 1;
  }
  long long backupTime = 0;
  if (!words[1].ToLongLong(&backupTime)) backupTime = 0;
  std::unique_ptr<PatchInfo> info;
  wxString source;
  {
    SqliteManifestRef manifest = OpenManifest(wxString(), true);
    if (!manifest || !manifest->IsOpen()) {
      Complain(wxString::Format(kSayNoManifest, words[0]));
      return kRestoreNoManifest;
    }
    // A file that is gone from the disk has no long form to look up; it is
    // then known by the name as given, which is what a restore is for.
    source = GetLongPath(words[0]);
    if (source.empty()) source = words[0];
    info = manifest->GetPatchInfo(source, backupTime);
  }
  if (!info) {
    if (backupTime == 0)
      Complain(wxString::Format(kSayUnknownFile, source));
    else
      Complain(wxString::Format(kSayUnknownVersion, source, words[1]));
    return kRestoreUnknownFile;
  }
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
    if (store.QueueRestore({entry}, wxString(), wxString(), wxString(), 0) == -1) {
      Complain(wxString::Format(kSayNotQueued, source));
      return kRestoreNotQueued;
    }
  }
  Tell(wxString::Format(kSayQueued, source, words[2]));
  if (AskOne(Generic(PipeCode::kRunRestores), "run the queued restores")) return kCommandSent;
  Complain(kSayStillQueued);
  return kRestoreNotSent;
}

int SetProxyAuthCommand(const std::vector<wxString>& words) {
  if (words.size() != 1) {
    ComplainUsage("setproxyauth");
    return 1;
  }
  return AskOne(std::make_unique<SetProxyAuthInfoPipeMessage>(words[0]), "store the proxy credentials") ? 0 : 2;
}

int VssInfoCommand(const std::vector<wxString>&) {
  const wxString report = AppendPath(GetDataFilePath(kDataDirectory), kVssInfoFileName);
  const CommandFramework framework;
  if (!framework.IsOk()) {
    Complain(wxString::Format(kSayNoFrameworkForVssInfo, report));
    return kVssInfoNotWritten;
  }
  if (!DumpVssInfo()) {
    Complain(wxString::Format(kSayNoVssInfo, report, GetDataFilePath(kDataProgramLog)));
    return kVssInfoNotWritten;
  }
  Tell(wxString::Format(kSayVssInfo, report));
  return kVssInfoWritten;
}

int ExtractKeyCommand(const std::vector<wxString>& words) {
  if (words.size() != 1) {
    ComplainUsage("extractkey");
    return 1;
  }
  if (!IsUserAdmin()) {
    wxLogError("Attempt from non-admin to extract user key.");
    Complain(kSayNotAdmin);
    return kExtractKeyNotAdmin;
  }
  return AskOne(std::make_unique<PipeMessage>(PipeCode::kExtractKey, words[0]), "write the user key into " + words[0])
             ? kCommandSent
             : kCommandNotSent;
}

int WtsCommand(const std::vector<wxString>& words) {
  if (words.size() != 3) {
    ComplainUsage("wts");
    return 1;
  }
  // The session monitor's child belongs to a system of one console per
  // session; here the monitor asks logind and starts no child.
  wxLogError("The session child is not available on this system");
  Complain(kSayNoSessionChild);
  return 1;
}

int UserDisplayNameCommand(const std::vector<wxString>& words) {
  if (words.size() != 1) {
    ComplainUsage("userdisplayname");
    return 1;
  }
  {
    const ThreadLogNull quiet;
    SetUserDisplayName(words[0]);
  }
  Tell(kSayDisplayName);
  return 0;
}

// --- addbackupset -------------------------------------------------------------

// A set definition file is a few lines per set: its name and guid, a line
// per folder and per rule, each well under a kilobyte. 1 MiB holds some
// thousands of such lines, more than any definition an administrator
// writes or a tool generates, and it is what the command reads whole and
// may copy into the data directory.
constexpr DWORD kMaxSetDefinitionBytes = 1u << 20;

constexpr const char* kSayImported = "Imported the backup sets of %s; the next backup scans their folders.";
constexpr const char* kSayQueuedSets =
    "The client is not configured yet: the backup sets of %s are kept and join the configuration at the first "
    "backup after the sign-in.";

// The file's bytes, when it is a regular file of at most the bound; else
// the import's result for it, logged.
int32_t ReadSetDefinitionFile(const wxString& path, std::string& bytes) {
  // A directory, a FIFO or a device opens too (a FIFO without waiting for
  // a writer), and is then refused for what it is.
  const platform::ScopedHandle file(CreateFileW(path.wc_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                                FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.Valid()) {
    wxLogError(service_text::kLogSetFileCannotOpen, path);
    return settings_result::kResultSetFileCannotOpen;
  }
  BY_HANDLE_FILE_INFORMATION information = {};
  if (!GetFileInformationByHandle(file.Get(), &information)) {
    wxLogError(service_text::kLogSetFileUnreadable, path);
    return settings_result::kResultSetFileCannotOpen;
  }
  if (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_SYSTEM)) {
    wxLogError(service_text::kLogSetFileNotRegular, path);
    return settings_result::kResultSetFileCannotOpen;
  }
  const uint64_t size = (static_cast<uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
  if (size > kMaxSetDefinitionBytes) {
    wxLogError(service_text::kLogSetFileTooLarge, path, static_cast<unsigned>(kMaxSetDefinitionBytes));
    return settings_result::kResultSetFileInvalid;
  }
  // One byte past the bound tells a file that grew meanwhile.
  bytes.assign(kMaxSetDefinitionBytes + 1, '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    DWORD read = 0;
    if (!ReadFile(file.Get(), &bytes[got], static_cast<DWORD>(bytes.size() - got), &read, nullptr)) {
      wxLogError(service_text::kLogSetFileUnreadable, path);
      return settings_result::kResultSetFileCannotOpen;
    }
    if (read == 0) break;
    got += read;
  }
  if (got > kMaxSetDefinitionBytes) {
    wxLogError(service_text::kLogSetFileTooLarge, path, static_cast<unsigned>(kMaxSetDefinitionBytes));
    return settings_result::kResultSetFileInvalid;
  }
  bytes.resize(got);
  return settings_result::kResultSuccess;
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

// Why a file was not imported, for the person at the console; the log
// has the line that failed.
wxString ImportFailure(int32_t result, const wxString& path) {
  switch (result) {
    case settings_result::kResultSetFileCannotOpen:
      return wxString::Format("%s can't be read as a set definition file", path);
    case settings_result::kResultSetFileNameTaken:
      return wxString::Format("a backup set of %s has the name of another set", path);
    case settings_result::kResultSetFileInvalid: return wxString::Format("%s is no valid set definition", path);
    case settings_result::kResultSetFileBadCharset: return wxString::Format("%s is not UTF-8 text", path);
    case settings_result::kResultSetFileConfigurationFailed: return "the configuration could not be loaded or saved";
    default: return wxString::Format("the import of %s ended with %d", path, static_cast<int>(result));
  }
}

int32_t ComplainImport(int32_t result, const wxString& path) {
  Complain(wxString::Format("%s: nothing was imported (the program log %s tells more).", ImportFailure(result, path),
                            GetDataFilePath(kDataProgramLog)));
  return result;
}

int AddBackupSetCommand(const std::vector<wxString>& words) {
  if (words.size() != 1) {
    ComplainUsage("addbackupset");
    return -1;
  }
  const wxString& path = words[0];
  std::string bytes;
  if (const int32_t unread = ReadSetDefinitionFile(path, bytes); unread != settings_result::kResultSuccess)
    return ComplainImport(unread, path);
  // The parse of the import itself, on a list of its own: a file that
  // defines no set the import would take goes no further.
  BackupSetList parsed;
  if (const int32_t invalid = ImportSetDefinition(path, bytes, parsed); invalid != settings_result::kResultSuccess)
    return ComplainImport(invalid, path);
  // A configured client imports the file at once: what it reads there is
  // parsed again, and only a definition is taken. Otherwise the file is
  // copied into the data directory, so the copy is made from these bytes.
  if (IsConfigured()) {
    const int32_t imported = RunAddBackupSet(path);
    if (imported != settings_result::kResultSuccess) return ComplainImport(imported, path);
    // The scan cache knows nothing of the new sets' folders: without a
    // rescan of the sets the next runs would find none of their files
    // until the periodic full rescan.
    SetSetScan(true);
    Tell(wxString::Format(kSayImported, path));
    return settings_result::kResultSuccess;
  }
  const CheckedSetDefinitionCopy copy(path, bytes);
  if (copy.Path().empty()) {
    wxLogError(service_text::kLogSetFileNoCopy, path);
    return ComplainImport(settings_result::kResultSetFileCannotOpen, path);
  }
  const int32_t queued = RunAddBackupSet(copy.Path());
  if (queued != settings_result::kResultSuccess) return ComplainImport(queued, path);
  // Queued is what an installation asks for before the sign-in, so it is
  // success; the person learns that the sets are not there yet.
  Tell(wxString::Format(kSayQueuedSets, path));
  return settings_result::kResultSuccess;
}

struct Command {
  const char* name;
  int (*handler)(const std::vector<wxString>& words);
  const char* arguments;  // as the help gives them
  const char* what;
};

const Command kCommands[] = {
    {"testbandwidth", TestBandwidthCommand, "", "ask the service to test the bandwidth to the servers"},
    {"backup", BackupCommand, "[/status | /nostatus]", "ask the service to start a backup now"},
    {"cancel", CancelCommand, "", "ask the service to stop its backup, restore and bandwidth test"},
    {"secureservice", SecureServiceCommand, "", "set the installation's access rules"},
    {"restore", RestoreCommand, "FILE BACKUPTIME TARGET",
     "queue FILE (its version of BACKUPTIME, 0: the newest) for restore to TARGET"},
    {"setproxyauth", SetProxyAuthCommand, "CREDENTIALS", "give the service the proxy credentials"},
    {"vssinfo", VssInfoCommand, "", "write the system-state information file"},
    {"extractkey", ExtractKeyCommand, "FILE", "ask the service to write the user key into FILE (administrators)"},
    {"wts", WtsCommand, "PARENT MAPPING MUTEX", "the session monitor's child (the service starts it)"},
    {"userdisplayname", UserDisplayNameCommand, "NAME", "store the display name of this machine's user"},
    {"addbackupset", AddBackupSetCommand, "FILE", "add the backup sets that the set definition FILE defines"},
};

const Command* FindCommand(const wxString& word) {
  if (!word.StartsWith("/")) return nullptr;
  const wxString name = word.Mid(1);
  for (const Command& entry : kCommands) {
    if (name.CmpNoCase(entry.name) == 0) return &entry;
  }
  return nullptr;
}

void ComplainUsage(const char* command) {
  for (const Command& entry : kCommands) {
    if (std::strcmp(entry.name, command) == 0)
      Complain(wxString::Format(kSayUsage, ServiceName(), entry.name, entry.arguments));
  }
}

}  // namespace

int RunCommandLine(const wxString& command, const std::vector<wxString>& words) {
  const Command* entry = FindCommand(command);
  return entry ? entry->handler(words) : -1;
}

bool IsHelpRequest(const wxString& word) {
  for (const char* help : {"/?", "/help", "-h", "--help"}) {
    if (word.CmpNoCase(help) == 0) return true;
  }
  return false;
}

bool IsCommandName(const wxString& word) { return FindCommand(word) != nullptr; }

wxString CommandLineHelp(const wxString& program) {
  wxString text = wxString::Format("Usage: %s [/d | /COMMAND [ARGUMENTS]]\n\n", program);
  const auto line = [&text](const wxString& left, const wxString& right) {
    text << "  " << left << wxString(' ', left.length() < 38 ? 38 - left.length() : 1) << right << "\n";
  };
  line("(no argument)", "run as the service " + program + " (the service manager starts it so)");
  line("/d", "run the service in this console until Ctrl+C");
  for (const Command& entry : kCommands) {
    wxString left = wxString("/") + entry.name;
    if (*entry.arguments) left << " " << entry.arguments;
    line(left, entry.what);
  }
  line("/?, --help", "show this list");
  text << "\nCommand names are compared without regard to case. A command that asks the service for\n"
          "something needs it running and says whether it took the request.\n";
  return text;
}
