// The host program's commands as real processes: against the service itself
// (the host program in its console mode), and against a pipe server of the
// test that records what each command sends and who sent it.
#include "backup/service/CommandLine.h"

#include "backup/service/PipeServerConnection.h"
#include "backup/service/PipeServerThread.h"
#include "common/foundation/RegistryKey.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/SetDefinitionFile.h"
#include "common/settings/SettingsResults.h"
#include "common/settings/SettingsSection.h"
#include "common/state/PatchInfo.h"
#include "common/state/SqliteManifest.h"
#include "common/state/StateDatabase.h"
#include "common/testing/DataDirectory.h"
#include "common/testing/DatabaseFiles.h"
#include "common/testing/PipeClients.h"
#include "common/testing/ScopedBranding.h"
#include "common/testing/SettingsSections.h"
#include "common/testing/WaitFor.h"
#include "common/transport/PipeMessageCodes.h"
#include "common/transport/SetProxyAuthInfoPipeMessage.h"
#include "platform/files.h"
#include "platform/pipes.h"
#include "platform/root.h"
#include "platform/scoped.h"
#include "platform/security.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/FilePermissions.h"
#include "platform/testing/Files.h"
#include "platform/testing/FixtureAccounts.h"
#include "platform/testing/MachineRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {
namespace command_line_tests {

using testing_support::WaitFor;

// What DllWinMain's -1 leaves as the process's exit code.
constexpr int kUnknownExit = 255;

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A pipe server in the test process in place of the service: every message
// it receives, described, with the uid of the client that sent it.
class RecordingService {
 public:
  RecordingService()
      : m_thread([this](PipeServerConnection& connection, PipeMessageBase& message) { Record(connection, message); }) {
    m_thread.Create();
    m_thread.Run();
  }
  ~RecordingService() { m_thread.Shutdown(); }

  std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_messages;
  }
  std::vector<uid_t> Senders() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_senders;
  }
  void Forget() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_messages.clear();
    m_senders.clear();
  }

 private:
  void Record(PipeServerConnection& connection, PipeMessageBase& message) {
    std::string text = testing_support::Describe(message);
    if (message.GetClassId() == PipeClassId::kSetProxyAuthInfo)
      text = "proxyauth " + std::string(static_cast<SetProxyAuthInfoPipeMessage&>(message).GetPassword().utf8_str());
    uid_t uid = static_cast<uid_t>(-1);
    if (ImpersonateNamedPipeClient(connection.GetPipeHandle())) {
      uid = platform::testing::CurrentUid();
      RevertToSelf();
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_messages.push_back(text);
    m_senders.push_back(uid);
  }

  std::mutex m_mutex;
  std::vector<std::string> m_messages;
  std::vector<uid_t> m_senders;
  PipeServerThread m_thread;
};

// The data directory (where the program log is) on the test's machine root,
// open to the users the tests drop to; every process started is reaped.
class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::testing::AdoptOrphans();
    ASSERT_TRUE(platform::testing::SetMode(platform::MachineRootPath(), 0755));
    platform::testing::WriteFixtureAccounts();
    ASSERT_NO_FATAL_FAILURE(testing_support::MakeDataDirectory("data", &m_data));
    m_log = m_data + "/nb.log";
    RegistryKey root(GetMachineRegistryPath());
    ASSERT_TRUE(root.SetStringValue("ConfigPath", platform::testing::WindowsPathOf(m_conf.directoryPath)));
    testing_support::InitServiceSettings();
  }
  void TearDown() override {
    m_service.End();
    testing_support::ReleaseServiceSettings();
  }

  platform::testing::ProcessResult Run(const std::vector<std::string>& arguments,
                                       const platform::testing::ProcessOptions& options = {}) {
    return platform::testing::RunProcess(SERVICE_HOST_PATH, arguments, options);
  }
  // The service in its console mode, once its pipe takes clients.
  bool StartService() {
    m_service = platform::testing::ChildProcess(SERVICE_HOST_PATH, {"/d"});
    if (!m_service.Started()) return false;
    return WaitFor(
        [] {
          platform::ScopedHandle pipe(CreateFileW(L"\\\\.\\pipe\\nbbackup", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                                  OPEN_EXISTING, 0, nullptr));
          return pipe.Valid();
        },
        std::chrono::seconds(30));
  }
  void StopService() {
    const platform::testing::ChildExit exit = m_service.End(std::chrono::seconds(30));
    EXPECT_EQ(exit.Code(), 0) << exit;
    m_service = platform::testing::ChildProcess();
  }
  // A file of the test that every user may read; its Windows path.
  std::string WriteFile(const std::string& name, const std::string& bytes) {
    const std::string path = m_files + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    platform::testing::SetMode(path, 0644);
    return std::string(wxString(platform::testing::WindowsPathOf(path)).utf8_str());
  }
  // Lets a user other than root write the program log.
  void OpenLogTo(uid_t uid) {
    std::ofstream(m_log, std::ios::app).flush();
    ASSERT_TRUE(platform::testing::SetOwner(m_log, uid, uid));
  }

  const testing_support::ScopedBranding m_branding;
  const testing_support::ConfFile m_conf;
  std::string m_data;
  std::string m_log;
  const std::string m_files = platform::testing::MakeTestDirectory("files");
  platform::testing::ChildProcess m_service;
};

TEST_F(CommandLineTest, BackupReachesTheRunningServiceAndFailsAboutFiveSecondsAfterItStops) {
  ASSERT_TRUE(StartService()) << ReadWholeFile(m_log);
  platform::testing::ProcessResult result = Run({"/backup", "/status"});
  EXPECT_EQ(result.code, kCommandSent) << result.err << ReadWholeFile(m_log);
  EXPECT_EQ(result.out, "Asked the service nbbackup to start a backup.\n");

  StopService();
  const auto started = std::chrono::steady_clock::now();
  result = Run({"/Backup", "/STATUS"});
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(result.code, kCommandNotSent);
  // The command tried for its whole time-out before it gave up, and says so.
  EXPECT_GE(waited, std::chrono::milliseconds(kCommandPipeTimeoutMs));
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "nbbackup: the service nbbackup is not running (its pipe did not open within 5 s): it was not asked to "
            "start a backup.\n");
}

// The list of commands, and an argument that names none, are answered at
// once, also on a machine whose data directory does not exist (where a
// command waits for it): the help on standard output with 0, anything else
// with the list on standard error and -1.
TEST_F(CommandLineTest, HelpAndUnknownArgumentsAreAnsweredAtOnceWithTheCommands) {
  platform::testing::ProcessOptions bare;
  bare.environment = {{platform::kMachineRootVariable, platform::testing::MakeTestDirectory("bare-machine")}};
  bare.directory = "/";
  const struct {
    const char* argument;
    int exitCode;
    const char* error;  // the head of standard error; null: nothing there
  } cases[] = {
      {"--help", 0, nullptr},
      {"/?", 0, nullptr},
      {"/HELP", 0, nullptr},
      {"-h", 0, nullptr},
      {"--frobnicate", kUnknownExit, "nbbackup: unknown argument '--frobnicate'.\n\nUsage: nbbackup "},
      {"backup", kUnknownExit, "nbbackup: unknown argument 'backup'.\n\nUsage: nbbackup "},
      {"/nosuchcommand", kUnknownExit, "nbbackup: unknown argument '/nosuchcommand'.\n\nUsage: nbbackup "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    const auto started = std::chrono::steady_clock::now();
    const platform::testing::ProcessResult result = Run({c.argument}, bare);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(result.code, c.exitCode);
    const std::string& list = c.error ? result.err : result.out;
    if (c.error) {
      EXPECT_EQ(result.err.rfind(c.error, 0), 0u) << result.err;
      EXPECT_EQ(result.out, "");
    } else {
      EXPECT_EQ(list.rfind("Usage: nbbackup [/d | /COMMAND [ARGUMENTS]]\n", 0), 0u) << list;
      EXPECT_EQ(result.err, "");
    }
    for (const char* command : {"/d ", "/backup [/status | /nostatus] ", "/restore FILE BACKUPTIME TARGET ",
                                "/addbackupset FILE ", "/?, --help "})
      EXPECT_NE(list.find(command), std::string::npos) << command;
  }

  // A command, though, needs the data directory for its log: it says that
  // it waits, and why it ends with 3.
  const platform::testing::ProcessResult waited = Run({"/userdisplayname", "x"}, bare);
  EXPECT_EQ(waited.code, 3);
  EXPECT_EQ(waited.err,
            "nbbackup: waiting for the data directory (at most 30 s)...\n"
            "nbbackup: no data directory was found, so the program log can't be opened: nothing was done.\n");
}

// The service's log and databases name every file it backs up: a user
// outside the program group reads none of them. The service makes its log
// and state.dat so, closes the data directory to other users, and a
// database an older version left open to all loses that once opened.
TEST_F(CommandLineTest, AStartedServiceKeepsItsLogAndDatabasesFromUsersOutsideItsGroup) {
  namespace fs = std::filesystem;
  const std::string manifest = m_data + "/manifest.dat";
  ASSERT_TRUE(SqliteManifest::Create(GetManifestPath(0), false)->IsOpen());
  ASSERT_TRUE(platform::testing::SetMode(manifest, 0644));
  platform::testing::ProcessOptions nobody;
  nobody.user = platform::testing::kNobodyUid;
  nobody.directory = "/";
  ASSERT_EQ(platform::testing::RunProcess("/bin/cat", {manifest}, nobody).code, 0)
      << "the test's files must be within nobody's reach";

  ASSERT_TRUE(StartService()) << ReadWholeFile(m_log);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(m_data + "/state.dat"); }, std::chrono::seconds(30)));
  const auto mode = [](const std::string& path) { return fs::status(path).permissions() & fs::perms::mask; };
  constexpr fs::perms kGroupWrites = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                     fs::perms::group_write;
  EXPECT_EQ(mode(m_data) & fs::perms::others_all, fs::perms::none);
  EXPECT_EQ(mode(m_data) & fs::perms::group_all, fs::perms::group_read | fs::perms::group_exec);
  // Every program of the group appends to the log; the UI queues restores
  // in state.dat.
  EXPECT_EQ(mode(m_log), kGroupWrites);
  EXPECT_EQ(mode(m_data + "/state.dat"), kGroupWrites);
  for (const std::string& path : {m_log, m_data + "/state.dat", manifest})
    EXPECT_NE(platform::testing::RunProcess("/bin/cat", {path}, nobody).code, 0) << path;
  EXPECT_NE(platform::testing::RunProcess("/bin/ls", {m_data}, nobody).code, 0);

  // The older manifest, once the service's program opens it.
  EXPECT_EQ(Run({"/restore", "Q:\\docs\\a.txt", "0", "Q:\\out\\a.txt"}).code, kRestoreUnknownFile);
  EXPECT_EQ(mode(manifest), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// Clients that close the pipe the moment they have opened it (the probe of
// StartService is one) leave the service serving the next client.
TEST_F(CommandLineTest, ClientsThatLeaveAsTheyConnectLeaveTheServiceRunning) {
  ASSERT_TRUE(StartService()) << ReadWholeFile(m_log);
  for (int i = 0; i < 20; ++i) {
    platform::ScopedHandle pipe(
        CreateFileW(L"\\\\.\\pipe\\nbbackup", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  }
  EXPECT_EQ(Run({"/backup"}).code, kCommandSent);
  EXPECT_TRUE(m_service.Running()) << ReadWholeFile(m_log);
}

struct SentCase {
  std::vector<std::string> arguments;
  int exitCode;
  std::vector<std::string> sent;
  std::string said;  // what the command wrote, standard output and error together
};

TEST_F(CommandLineTest, EachCommandSendsItsMessagesOrEndsWithItsCode) {
  RecordingService service;
  const std::string asked = "Asked the service nbbackup to ";
  const SentCase cases[] = {
      {{"/backup", "/status"}, kCommandSent, {"0 1 0 0 "}, asked + "start a backup.\n"},
      {{"/BACKUP", "/NoStatus"}, kCommandSent, {"0 -1 0 0 "}, asked + "start a backup.\n"},
      {{"/backup"}, kCommandSent, {"0 0 0 0 "}, asked + "start a backup.\n"},
      {{"/backup", "/status", "more"}, kCommandSent, {"0 0 0 0 "}, asked + "start a backup.\n"},
      {{"/backup", "now"}, kCommandSent, {"0 0 0 0 "}, asked + "start a backup.\n"},
      {{"/cancel", "ignored"},
       kCommandSent,
       {"1 0 0 0 ", "52 0 0 0 ", "73 0 0 0 "},
       asked + "stop its backup, restore and bandwidth test.\n"},
      {{"/testbandwidth", "ignored"}, kCommandSent, {"72 0 0 0 "}, asked + "start the bandwidth test.\n"},
      {{"/setproxyauth", "proxyuser:secret"},
       0,
       {"proxyauth proxyuser:secret"},
       asked + "store the proxy credentials.\n"},
      {{"/extractkey", "Q:\\keys\\user.key"},
       kCommandSent,
       {"80 0 0 0 Q:\\keys\\user.key"},
       asked + "write the user key into Q:\\keys\\user.key.\n"},
      {{"/setproxyauth"}, 1, {}, "nbbackup: usage: nbbackup /setproxyauth CREDENTIALS\n"},
      {{"/setproxyauth", "a", "b"}, 1, {}, "nbbackup: usage: nbbackup /setproxyauth CREDENTIALS\n"},
      {{"/extractkey"}, 1, {}, "nbbackup: usage: nbbackup /extractkey FILE\n"},
      {{"/restore", "Q:\\a.txt"}, 1, {}, "nbbackup: usage: nbbackup /restore FILE BACKUPTIME TARGET\n"},
      {{"/wts", "1", "2", "3"}, 1, {}, "nbbackup: the session child is not available on this system.\n"},
      {{"/wts"}, 1, {}, "nbbackup: usage: nbbackup /wts PARENT MAPPING MUTEX\n"},
      {{"/userdisplayname"}, 1, {}, "nbbackup: usage: nbbackup /userdisplayname NAME\n"},
      {{"/addbackupset"}, kUnknownExit, {}, "nbbackup: usage: nbbackup /addbackupset FILE\n"},
      {{"/addbackupset", "a", "b"}, kUnknownExit, {}, "nbbackup: usage: nbbackup /addbackupset FILE\n"},
  };
  for (const SentCase& c : cases) {
    SCOPED_TRACE(c.arguments[0]);
    service.Forget();
    const platform::testing::ProcessResult result = Run(c.arguments);
    EXPECT_EQ(result.code, c.exitCode) << result.err;
    if (!c.sent.empty()) WaitFor([&] { return service.Messages().size() >= c.sent.size(); });
    EXPECT_EQ(service.Messages(), c.sent);
    EXPECT_EQ(result.out + result.err, c.said);
  }
}

TEST_F(CommandLineTest, KeyExtractionByANonAdministratorSendsNothingAndEndsWithTwo) {
  RecordingService service;
  ASSERT_NO_FATAL_FAILURE(OpenLogTo(platform::testing::kBobUid));
  platform::testing::ProcessOptions bob;
  bob.user = platform::testing::kBobUid;
  const platform::testing::ProcessResult result = Run({"/extractkey", "Q:\\keys\\user.key"}, bob);
  EXPECT_EQ(result.code, kExtractKeyNotAdmin) << result.err;
  EXPECT_NE(ReadWholeFile(m_log).find("Error: Attempt from non-admin to extract user key."), std::string::npos)
      << ReadWholeFile(m_log);
  EXPECT_EQ(result.err,
            "nbbackup: only an administrator may extract the user key: the service was not asked for it.\n");

  // Other commands of an ordinary user still reach the service, as theirs.
  EXPECT_EQ(Run({"/backup"}, bob).code, kCommandSent);
  WaitFor([&] { return !service.Messages().empty(); });
  EXPECT_EQ(service.Messages(), (std::vector<std::string>{"0 0 0 0 "}));
  EXPECT_EQ(service.Senders(), (std::vector<uid_t>{platform::testing::kBobUid}));
}

TEST_F(CommandLineTest, RestoreQueuesTheVersionForTheCallerAndAsksTheServiceToRunIt) {
  RecordingService service;
  ASSERT_TRUE(PrepareStateDatabase());
  // No manifest yet.
  platform::testing::ProcessResult result = Run({"/restore", "Q:\\docs\\a.txt", "0", "Q:\\out\\a.txt"});
  EXPECT_EQ(result.code, kRestoreNoManifest);
  EXPECT_EQ(result.err, "nbbackup: there is no manifest to look Q:\\docs\\a.txt up in: nothing was queued.\n");
  {
    SqliteManifestRef manifest = SqliteManifest::Create(GetManifestPath(0), false);
    ASSERT_TRUE(manifest && manifest->IsOpen());
    const std::string hash = "0123456789abcdef0123456789abcdef01234567";
    // Two versions; the restore asks for the one at or before 400.
    const ManifestPatch older{"Q:\\docs\\a.txt", 0, PatchInfo(300, 20, 30, 64, -1, hash, 64, 040)};
    const ManifestPatch newer{"Q:\\docs\\a.txt", 0, PatchInfo(500, 20, 45, 80, -1, hash, 80, 040)};
    ASSERT_TRUE(manifest->AddPatches({older, newer}));
  }
  result = Run({"/restore", "Q:\\docs\\unknown.txt", "0", "Q:\\out\\a.txt"});
  EXPECT_EQ(result.code, kRestoreUnknownFile);
  EXPECT_EQ(result.err, "nbbackup: the manifest has no version of Q:\\docs\\unknown.txt: nothing was queued.\n");
  result = Run({"/restore", "Q:\\docs\\a.txt", "200", "Q:\\out\\a.txt"});
  EXPECT_EQ(result.code, kRestoreUnknownFile);
  EXPECT_EQ(result.err,
            "nbbackup: the manifest has no version of Q:\\docs\\a.txt at or before backup time 200: nothing was "
            "queued.\n");
  result = Run({"/restore", "Q:\\docs\\a.txt", "400", "Q:\\out\\a.txt"});
  EXPECT_EQ(result.code, kCommandSent);
  EXPECT_EQ(result.out,
            "Queued the restore of Q:\\docs\\a.txt to Q:\\out\\a.txt.\n"
            "Asked the service nbbackup to run the queued restores.\n");
  WaitFor([&] { return !service.Messages().empty(); });
  EXPECT_EQ(service.Messages(), (std::vector<std::string>{"51 0 0 0 "}));

  // One request of root's, whose file's timestamp is the version's backup
  // time.
  const testing_support::DatabaseFile state(m_data, "state.dat");
  EXPECT_EQ(testing_support::Rows(state, "SELECT restore_id, requester FROM restores"),
            (std::vector<std::string>{"1|" + std::string(wxString(platform::UserSidString(0)).utf8_str())}));
  EXPECT_EQ(testing_support::Rows(state, "SELECT manifest_path, file_size, timestamp, ctime, attributes, target_path, "
                                         "overwrite, restore_time FROM restore_files"),
            (std::vector<std::string>{"Q:\\docs\\a.txt|64|300|20|32|Q:\\out\\a.txt|0|NULL"}));
}

TEST_F(CommandLineTest, DisplayNameIsStoredAndTheSessionChildIsNotAvailable) {
  EXPECT_EQ(Run({"/userdisplayname", "Ann's desktop"}).code, 0);
  testing_support::ReloadServiceSettings();
  EXPECT_EQ(GetUserDisplayName(), "Ann's desktop");
  EXPECT_EQ(ReadWholeFile(m_log).find("userdisplayname"), std::string::npos);

  EXPECT_EQ(Run({"/wts", "1", "2", "3"}).code, 1);
}

// The report of the machine's writers (here the registry writer shipped
// beside the programs) goes into the data directory, each run's over the
// last; a report that can't be written ends with 1.
TEST_F(CommandLineTest, VssInfoWritesTheWritersReportIntoTheDataDirectory) {
  const std::string report = m_data + "/vssinfo.txt";
  std::ofstream(report) << "an older report\n";
  std::string first;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const platform::testing::ProcessResult result = Run({"/vssinfo"});
    EXPECT_EQ(result.code, 0) << result.err;
    EXPECT_EQ(result.out, "Wrote the VSS information file Q:\\data\\vssinfo.txt.\n");
    const std::string text = ReadWholeFile(report);
    EXPECT_EQ(text.rfind("Writer: ", 0), 0u) << text;
    const size_t id = text.find("\n Writer ID: {afbab4a2-367d-4d15-a586-71dbb18f8485}\n");
    ASSERT_NE(id, std::string::npos) << text;
    // The registry writer's block: its components, then its restore method.
    const size_t component = text.find("\n Component: ", id);
    const size_t method = text.find("\n Restore method: VSS_RME_", id);
    EXPECT_NE(component, std::string::npos) << text;
    EXPECT_NE(method, std::string::npos) << text;
    EXPECT_LT(component, method) << text;
    EXPECT_NE(text.find("\n  Logical path: ", component), std::string::npos) << text;
    EXPECT_NE(text.find("\n  Writer participation: VSS_WRE_", method), std::string::npos) << text;
    EXPECT_EQ(text.find("older"), std::string::npos);
    if (run == 0) first = text;
  }
  EXPECT_EQ(ReadWholeFile(report), first);

  std::filesystem::remove(report);
  std::filesystem::create_directory(report);
  const platform::testing::ProcessResult result = Run({"/vssinfo"});
  EXPECT_EQ(result.code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("nbbackup: the VSS information file Q:\\data\\vssinfo.txt was not written"),
            std::string::npos)
      << result.err;
  EXPECT_TRUE(std::filesystem::is_directory(report));
}

// An imported file's sets are scanned by the next backup (the rescan of the
// sets is asked for), and a file that is not imported says why.
TEST_F(CommandLineTest, AddBackupSetImportsAFileWholeAndRefusesAMalformedOne) {
  SetConfigured(true);
  SetSetScan(false);
  const std::string good =
      "SET\nname:Documents\nguid:{0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D}\n\nPATHS\ninclude:C:\\Users\\x\\Documents\n";
  const std::string goodPath = WriteFile("good.def", good);
  platform::testing::ProcessResult result = Run({"/addbackupset", goodPath});
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(result.out, "Imported the backup sets of " + goodPath + "; the next backup scans their folders.\n");
  const std::vector<std::string> imported = testing_support::Rows(m_conf, "SELECT name, guid FROM sets");
  EXPECT_EQ(imported, (std::vector<std::string>{"Documents|0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d"}));
  testing_support::ReloadServiceSettings();
  EXPECT_TRUE(GetSetScan());

  // A second set that is broken: the first one of the file is not taken.
  SetSetScan(false);
  const std::string broken = "SET\nname:Music\nguid:22222222-2222-2222-2222-222222222222\n\nPATHS\n"
                             "include:C:\\Music\n\nSET\nname:Video\nguid:33333333-3333-3333-3333-333333333333\n";
  const std::string path = WriteFile("broken.def", broken);
  const std::string tellsMore = ": nothing was imported (the program log Q:\\data\\nb.log tells more).\n";
  const struct {
    std::string path;
    int exitCode;
    std::string said;
  } runs[] = {
      {path, settings_result::kResultSetFileInvalid, "nbbackup: " + path + " is no valid set definition" + tellsMore},
      {path + ".missing", settings_result::kResultSetFileCannotOpen,
       "nbbackup: " + path + ".missing can't be read as a set definition file" + tellsMore},
      {goodPath, settings_result::kResultSuccess,
       "Imported the backup sets of " + goodPath + "; the next backup scans their folders.\n"},
  };
  for (const auto& c : runs) {
    SCOPED_TRACE(c.path);
    result = Run({"/addbackupset", c.path});
    EXPECT_EQ(result.code, c.exitCode);
    EXPECT_EQ(result.out + result.err, c.said);
    EXPECT_EQ(testing_support::Rows(m_conf, "SELECT name, guid FROM sets"), imported);
  }
  EXPECT_NE(ReadWholeFile(m_log).find("AddBackupSet: " + path + ": backup set 'Video' has no PATHS"),
            std::string::npos);
}

// Before the client is configured a definition file is copied into the
// data directory to wait there: only a regular file of at most 1 MiB that
// parses as a set definition is, and nothing is left of the others.
TEST_F(CommandLineTest, AddBackupSetQueuesOnlyASetDefinitionOfBoundedSizeBeforeTheClientIsConfigured) {
  SetConfigured(false);
  const std::string temp = platform::testing::MakeTestDirectory("temp");
  ASSERT_TRUE(platform::testing::SetMode(temp, 0700));
  RegistryKey options(GetMachineRegistryPath() + "\\options");
  ASSERT_TRUE(options.Create() && options.SetStringValue("tempdir", platform::testing::WindowsPathOf(temp)));
  const std::string definition =
      "SET\nname:Documents\nguid:{0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D}\n\nPATHS\ninclude:C:\\Users\\x\\Documents\n";
  // A definition padded with comments past the bound: it would parse.
  const std::string padding = "#" + std::string(1u << 20, 'x') + "\n";
  const std::string fifo = m_files + "/fifo.def";
  ASSERT_TRUE(platform::testing::MakeFifo(fifo, 0644));
  const std::string directory = m_files + "/folder.def";
  ASSERT_TRUE(platform::testing::MakeDirectory(directory, 0755));
  const struct {
    const char* what;
    std::string path;  // Windows path
    int exitCode;
    std::string logged;  // the line's text after the path; empty: none expected
  } refused[] = {
      {"no set definition", WriteFile("notes.def", "hello\nworld\n"), settings_result::kResultSetFileInvalid, ":1: "},
      {"too large", WriteFile("large.def", definition + padding), settings_result::kResultSetFileInvalid,
       " is larger than 1048576 bytes: it is no set definition file"},
      {"a FIFO", std::string(wxString(platform::testing::WindowsPathOf(fifo)).utf8_str()),
       settings_result::kResultSetFileCannotOpen, " is not a regular file"},
      {"a directory", std::string(wxString(platform::testing::WindowsPathOf(directory)).utf8_str()),
       settings_result::kResultSetFileCannotOpen, " is not a regular file"},
      {"a device", "C:\\dev\\zero", settings_result::kResultSetFileCannotOpen, " is not a regular file"},
  };
  const auto dataFiles = [this] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(m_data))
      if (entry.path() != m_log) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = dataFiles();
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    const platform::testing::ProcessResult result = Run({"/addbackupset", c.path});
    EXPECT_EQ(result.code, c.exitCode) << result.err;
    EXPECT_EQ(result.err.rfind("nbbackup: ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find(": nothing was imported"), std::string::npos) << result.err;
    EXPECT_NE(ReadWholeFile(m_log).find("Error: AddBackupSet: " + c.path + c.logged), std::string::npos)
        << ReadWholeFile(m_log);
    testing_support::ReloadServiceSettings();
    EXPECT_TRUE(GetEnqueuedSets().empty());
    EXPECT_EQ(dataFiles(), before);
  }

  // A definition is queued as a copy of what was read, under its own name;
  // the command's own copy is gone.
  const std::string good = WriteFile("good.def", definition);
  const platform::testing::ProcessResult queuedResult = Run({"/addbackupset", good});
  EXPECT_EQ(queuedResult.code, 0) << ReadWholeFile(m_log);
  EXPECT_EQ(queuedResult.out, "The client is not configured yet: the backup sets of " + good +
                                  " are kept and join the configuration at the first backup after the sign-in.\n");
  testing_support::ReloadServiceSettings();
  const wxArrayString queued = GetEnqueuedSets();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_TRUE(queued[0].EndsWith("\\good.def.0")) << queued[0];
  EXPECT_EQ(platform::testing::ReadFileBytes(m_data + "/good.def.0"), definition);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(temp))
    EXPECT_TRUE(entry.is_directory() && entry.path().parent_path() == temp) << "left behind: " << entry.path();
}

// The bandwidth test's start reaches the running service, which answers
// the clients with its end once the test has run.
TEST_F(CommandLineTest, TestBandwidthStartsTheServicesTestAndTheClientsSeeItEnd) {
  ASSERT_TRUE(StartService()) << ReadWholeFile(m_log);
  testing_support::PipeClientThread clients(1, false);
  ASSERT_TRUE(clients.Recorder().WaitForMessages(0, 1));  // the state snapshot
  EXPECT_EQ(Run({"/testbandwidth"}).code, kCommandSent);
  EXPECT_TRUE(WaitFor(
      [&] {
        for (const std::string& m : clients.Recorder().Messages(0))
          if (m.rfind("73 ", 0) == 0) return true;
        return false;
      },
      std::chrono::seconds(60)));
}

}  // namespace command_line_tests
}  // namespace
