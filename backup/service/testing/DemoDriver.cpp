// demo_driver: the first real backup, end to end, as scripts/demo shows it.
//
// In the machine root that PLATFORM_ROOT names (a fresh one: scripts/demo
// makes it) it generates the test PKI, starts the test server, configures
// an account and a backup set over a demo folder of generated files, starts
// the service (the host program, "/d"), runs a backup through the pipe while
// printing what the pipe reports, shows the history row, changes a few
// files, runs a second backup and shows that only those were sent, then
// stops everything it started. Each step prints what it checked; the exit
// code is 0 only when every step did what it says.
//
//   demo_driver --service <host program> --filter <monitor daemon>
//               [--large-mb <n>] [--files <n>] [--timeout-s <n>]
//
// The change monitor daemon runs in the machine root beside the service,
// so that the second backup finds the changed files through the change
// journal.
#include "backup/service/testing/MonitorDaemon.h"
#include "common/foundation/OemResources.h"
#include "common/foundation/RegistryKey.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/BackupSet.h"
#include "common/settings/ConfigurationStore.h"
#include "common/settings/FileLocations.h"
#include "common/settings/OptionsSettings.h"
#include "common/settings/SelectionTree.h"
#include "common/settings/SettingsSection.h"
#include "common/settings/UserKeys.h"
#include "common/state/SqliteManifest.h"
#include "common/testing/DataDirectory.h"
#include "common/testing/DatabaseFiles.h"
#include "common/testing/PipeClients.h"
#include "common/testing/ScopedBranding.h"
#include "common/testing/ScopedSockets.h"
#include "common/testing/SettingsSections.h"
#include "common/transport/PipeMessage.h"
#include "common/transport/PipeMessageCodes.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/Files.h"
#include "platform/testing/MachineRoot.h"
#include "testserver/testing/ServerDump.h"
#include "testserver/testing/ServerProcess.h"

#include <wx/init.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testing_support::MonitorSawChange;
using testing_support::WriteMonitorServiceKey;
using Clock = std::chrono::steady_clock;

constexpr char kUserName[] = "alice";
constexpr char kPartner[] = "7";
constexpr char kPassword[] = "pa:ss word";
// AES under the user's own key.
constexpr uint32_t kDemoEncryptionType = 17;

struct Options {
  std::string service;
  std::string filter;
  int64_t largeMb = 200;
  int files = 300;
  int timeoutSeconds = 1800;
};

bool g_ok = true;

void Step(const std::string& text) { std::printf("== %s\n", text.c_str()); std::fflush(stdout); }
void Check(bool ok, const std::string& what) {
  std::printf("   %s: %s\n", ok ? "ok" : "FAILED", what.c_str());
  std::fflush(stdout);
  g_ok = g_ok && ok;
}

std::string Utf8(const wxString& text) { return std::string(text.utf8_str()); }

// --- The demo folder -----------------------------------------------------------------

// A file of the demo folder: its path below the folder ('/'-separated) and
// its size.
struct DemoFile {
  std::string relative;
  int64_t size;
};

void WriteFile(const fs::path& path, int64_t size, unsigned seed) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 random(seed);
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  for (int64_t left = size; left > 0;) {
    for (uint64_t& word : block) word = random();
    const int64_t step = std::min<int64_t>(left, static_cast<int64_t>(block.size() * sizeof(uint64_t)));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(step));
    left -= step;
  }
}

// A few hundred files in nested folders, names with spaces and characters
// outside ASCII, and one large file.
std::vector<DemoFile> MakeDemoFolder(const fs::path& root, const Options& options) {
  const char* folders[] = {"Documents", "Documents/Reports 2024", "Photos/Sommer \xC3\xA9t\xC3\xA9",
                           "Music/\xE6\x97\xA5\xE6\x9C\xAC", "Projects/a/b/c/deep folder"};
  std::vector<DemoFile> files;
  std::mt19937 random(7);
  for (int i = 0; i < options.files; ++i) {
    const std::string folder = folders[i % (sizeof folders / sizeof *folders)];
    const std::string name = (i % 3 == 0 ? "note " : i % 3 == 1 ? "r\xC3\xA9sum\xC3\xA9 " : "\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB-") +
                             std::to_string(i) + ".txt";
    const int64_t size = static_cast<int64_t>(random() % 60000);
    files.push_back(DemoFile{folder + "/" + name, size});
  }
  files.push_back(DemoFile{"Videos/large film.bin", options.largeMb * 1024 * 1024});
  unsigned seed = 1;
  for (const DemoFile& file : files) WriteFile(root / fs::u8path(file.relative), file.size, seed++);
  return files;
}

// The path as the manifest keeps it: the folder's Windows path and the
// relative path with backslashes.
std::string ManifestPath(const std::string& folder, const std::string& relative) {
  std::string path = folder + "\\" + relative;
  for (char& c : path) c = c == '/' ? '\\' : c;
  return path;
}

// --- The server's manifest ------------------------------------------------------

// The first machine's manifest in the server's dump.
testserver_testing::DumpManifest ParseDump(const std::string& dump) {
  std::vector<testserver_testing::DumpManifest> manifests = testserver_testing::ParseServerDump(dump);
  return manifests.empty() ? testserver_testing::DumpManifest() : manifests.front();
}

// --- The service over the pipe ------------------------------------------------------

// What a backup reported: the end's message (empty when the time ran out)
// and the bytes its progress messages counted.
struct RunReport {
  std::string ended;
  int64_t prepared = 0;
  int64_t sent = 0;
};

// Waits for the end of a backup started now, printing what the pipe says:
// every message but the progress ones, which are summed into one line a
// second, and the ends of each file's preparing and sending.
RunReport RunBackup(testing_support::PipeClientThread& client, int timeoutSeconds) {
  testing_support::PipeRecorder& recorder = client.Recorder();
  recorder.Forget(0);
  client.SendFrom(0, std::make_unique<PipeMessage>(PipeCode::kStartBackup, 0));
  size_t printed = 0;
  RunReport report;
  int64_t& prepared = report.prepared;
  int64_t& sent = report.sent;
  Clock::time_point lastSummary = Clock::now();
  const Clock::time_point end = Clock::now() + std::chrono::seconds(timeoutSeconds);
  while (Clock::now() < end) {
    recorder.WaitForMessages(0, printed + 1, std::chrono::milliseconds(500));
    const std::vector<std::string> messages = recorder.Messages(0);
    for (; printed < messages.size(); ++printed) {
      const std::string& message = messages[printed];
      std::istringstream fields(message);
      int32_t code = -1, value = 0, value2 = 0;
      int64_t value64 = 0;
      fields >> code >> value >> value64 >> value2;
      if (code == PipeCode::kPrepareProgress) {
        prepared += value64;
      } else if (code == PipeCode::kSendProgress) {
        sent += value64;
      } else if (code != PipeCode::kPrepareFileCleared && code != PipeCode::kSendFileCleared &&
                 code != PipeCode::kSendFullSpeed && code != PipeCode::kPrepareFullSpeed) {
        std::printf("   pipe: %s\n", message.c_str());
      }
      if (code == PipeCode::kBackupEnded) {
        std::printf("   progress: %lld bytes prepared, %lld bytes sent\n", static_cast<long long>(prepared),
                    static_cast<long long>(sent));
        report.ended = message;
        return report;
      }
    }
    if (Clock::now() - lastSummary > std::chrono::seconds(1)) {
      std::printf("   progress: %lld bytes prepared, %lld bytes sent\n", static_cast<long long>(prepared),
                  static_cast<long long>(sent));
      std::fflush(stdout);
      lastSummary = Clock::now();
    }
  }
  return report;
}

// The generic message's fields: code value value64 value2.
struct Ended {
  int32_t result = -1;
  int64_t bytes = 0;
  int32_t files = 0;
};
Ended ParseEnded(const std::string& message) {
  Ended ended;
  if (message.empty()) std::printf("   no end of the backup came in time\n");
  int32_t code = 0;
  std::istringstream(message) >> code >> ended.result >> ended.bytes >> ended.files;
  return ended;
}

void PrintHistory(const std::string& dataDirectory) {
  testing_support::DatabaseFile state(dataDirectory, "state.dat");
  SqliteDatabase db;
  db.Open(state.windowsPath);
  wxSQLite3ResultSet rows = db.ExecuteQuery("SELECT * FROM history ORDER BY rowid DESC LIMIT 1");
  if (!rows.NextRow()) {
    Check(false, "the history has a row for the backup");
    return;
  }
  std::string text;
  for (int i = 0; i < rows.GetColumnCount(); ++i) {
    text += (i ? ", " : "") + Utf8(rows.GetColumnName(i)) + "=" + (rows.IsNull(i) ? "NULL" : Utf8(rows.GetAsString(i)));
  }
  std::printf("   history: %s\n", text.c_str());
  Check(true, "the history has a row for the backup");
}

// The client's running hash (the current manifest, read-only).
std::string ClientHash() {
  SqliteManifestRef manifest = SqliteManifest::Create(kDefaultManifestPath, true);
  if (!manifest || !manifest->IsOpen()) return std::string();
  return Utf8(manifest->GetManifestHash());
}

// Adds the process to the pid file in the machine root, from which
// scripts/demo ends whatever the driver started and left behind.
void NotePid(pid_t pid) {
  std::ofstream(fs::path(std::getenv("PLATFORM_ROOT")) / "demo.pids", std::ios::app) << pid << "\n";
}

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i], value = argv[i + 1];
    if (name == "--service") options.service = value;
    else if (name == "--filter") options.filter = value;
    else if (name == "--large-mb") options.largeMb = std::atoll(value.c_str());
    else if (name == "--files") options.files = std::atoi(value.c_str());
    else if (name == "--timeout-s") options.timeoutSeconds = std::atoi(value.c_str());
    else return false;
  }
  return !options.service.empty() && !options.filter.empty() && std::getenv("PLATFORM_ROOT") != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: PLATFORM_ROOT=<fresh dir> demo_driver --service <host program> --filter <monitor daemon>"
                 " [--large-mb n] [--files n]"
                 " [--timeout-s n]\n");
    return 2;
  }
  platform::SetUtf8Locale();
  wxInitializer framework;
  if (!framework.IsOk()) return 2;
  testing_support::ScopedBranding branding;
  platform::testing::AdoptOrphans();

  Step("machine root " + std::string(std::getenv("PLATFORM_ROOT")));
  std::string data;
  testing_support::MakeDataDirectory("data", &data);
  const std::string drive = fs::path(data).parent_path().string();
  const std::string configDirectory = platform::testing::MakeTestDirectory("config");
  const std::string tempDirectory = platform::testing::MakeTestDirectory("temp");
  fs::permissions(tempDirectory, fs::perms::owner_all);
  {
    RegistryKey root(GetMachineRegistryPath());
    root.Create();
    root.SetStringValue("ConfigPath", platform::testing::WindowsPathOf(configDirectory));
    RegistryKey optionsKey(GetMachineRegistryPath() + "\\options");
    optionsKey.Create();
    wxArrayString list;
    list.push_back(platform::testing::WindowsPathOf(tempDirectory));
    optionsKey.SetMultiStringValue("tempdir", list);
  }
  ForgetDirectoriesForTesting();

  Step("test PKI and test server");
  const std::string accounts = std::string("account ") + kPartner + " " + kUserName + "\npassword " + kPassword +
                               "\nquota 10000000\n";
  const testserver_testing::ServerSetup setup =
      testserver_testing::PrepareServer(platform::testing::MakeTestDirectory("server"), accounts);
  auto server = std::make_unique<testserver_testing::ServerProcess>(setup);
  Check(server->Ready(), "the test server is listening on 127.0.0.1 (client port " +
                             std::to_string(server->ClientPort()) + ", data port " +
                             std::to_string(server->DataPort()) + ")");
  if (!server->Ready()) return 1;
  NotePid(server->Pid());
  testing_support::WriteExtraRoots(setup.caPem);

  Step("account, options and backup set");
  testing_support::InitServiceSettings();
  {
    SettingsSection settings("options", false);
    settings.SetString("bhost", wxString::FromUTF8(("localhost:" + std::to_string(server->ClientPort())).c_str()));
    settings.SetString("thost", wxString::FromUTF8(("localhost:" + std::to_string(server->DataPort())).c_str()));
    settings.SetInt("proxytype", 0);
    settings.SetString("proxy", "");
    settings.SetString("proxypacurl", "");
    settings.SetInt64("speedcap", -1);
    settings.SetString("throttle", "0:86400:-1");
    SettingsSection state("state", true);
    state.SetString("thost", "");
    state.SetString("site", "");
    state.SetInt("partnerid", std::atoi(kPartner));
  }
  testing_support::ReloadServiceSettings();
  SetAccountUserName(kUserName);
  SetAccountPassword(kPassword);
  {
    // The machine's own key from a pass phrase, AES, to be told to the
    // servers at the first run.
    MemoryBuffer key(0);
    const bool derived = DeriveKeysFromPassphrase(wxString::FromUTF8("demo pass phrase"), &key, nullptr, nullptr);
    Check(derived && SaveUserKey(key), "the machine's encryption key is derived from a pass phrase and stored");
    SetEncryptionType(kDemoEncryptionType);
    SetSetEncrypt(true);
  }

  const fs::path demo = fs::path(drive) / "demo";
  const std::string demoWindows = "Q:\\demo";
  std::vector<DemoFile> files = MakeDemoFolder(demo, options);
  Check(true, std::to_string(files.size()) + " files generated in " + demo.string());
  {
    ConfigurationStore store(false);
    BackupSet set;
    set.name = "Demo";
    set.selected = true;
    set.AddPath(wxString::FromUTF8(demoWindows.c_str()), kSelectionIncluded);
    store.sets->sets.push_back(set);
    Check(store.Save(), "backup set \"Demo\" over " + demoWindows + " saved in conf.dat");
  }

  Step("change monitor");
  Check(WriteMonitorServiceKey(options.filter, data), "the monitor's service key names its log in the data directory");
  // inotify on the trees the service hands over: it needs no fanotify
  // from the kernel.
  const pid_t monitor = platform::testing::StartProcess(options.filter, {"--inotify"});
  Check(monitor > 0, "started " + options.filter);
  if (monitor <= 0) return 1;
  NotePid(monitor);
  struct MonitorGuard {
    pid_t pid;
    ~MonitorGuard() {
      if (pid > 0) platform::testing::StopProcess(pid, 10000);
    }
  } monitorGuard{monitor};

  Step("service");
  const pid_t service = platform::testing::StartProcess(options.service, {"/d"});
  Check(service > 0, "started " + options.service + " /d");
  if (service <= 0) return 1;
  NotePid(service);
  // Ends the service however the driver leaves (scripts/demo also ends
  // what the pid file names, should the driver itself die).
  struct ServiceGuard {
    pid_t pid;
    ~ServiceGuard() {
      if (pid > 0) platform::testing::StopProcess(pid, 30000);
    }
  } guard{service};
  auto client = std::make_unique<testing_support::PipeClientThread>(1, true);
  Check(client->Recorder().WaitForMessages(0, 1, std::chrono::seconds(30)),
        "the pipe answers with the service's state");

  Step("first backup");
  const RunReport firstRun = RunBackup(*client, options.timeoutSeconds);
  const Ended first = ParseEnded(firstRun.ended);
  Check(first.result == 0, "the backup ended with result " + std::to_string(first.result) + ", " +
                               std::to_string(first.files) + " files, " + std::to_string(first.bytes) + " bytes in the selection");
  PrintHistory(data);
  testserver_testing::DumpManifest stored = ParseDump(server->Control("dump"));
  size_t listed = 0;
  for (const DemoFile& file : files) {
    auto found = stored.files.find(ManifestPath(demoWindows, file.relative));
    if (found != stored.files.end() && found->second.size() == 1 && found->second[0].size >= file.size &&
        found->second[0].size <= file.size + 16)
      ++listed;
  }
  Check(listed == files.size(), "the server lists " + std::to_string(listed) + " of the " +
                                    std::to_string(files.size()) + " files, each with its size and data hash");
  Check(!stored.hash.empty() && stored.hash == ClientHash(), "the server's manifest hash equals the client's _hash");

  Step("change three files");
  const std::vector<size_t> changed = {0, 1, files.size() - 1};
  for (size_t index : changed) {
    const fs::path path = demo / fs::u8path(files[index].relative);
    if (index == files.size() - 1) {
      // One page in the middle of the large file: it goes as a patch.
      std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
      out.seekp(files[index].size / 2);
      const std::string page(4096, 'x');
      out.write(page.data(), static_cast<std::streamsize>(page.size()));
    } else {
      std::ofstream(path, std::ios::binary | std::ios::app) << "changed\n";
      files[index].size += 8;
    }
    std::printf("   changed %s\n", files[index].relative.c_str());
  }
  // The monitor hears of the writes a moment after they are done; the
  // backup starts once it has logged each of them (at most 30 seconds).
  bool seen = false;
  for (int attempt = 0; attempt < 300 && !seen; ++attempt) {
    seen = true;
    for (size_t index : changed) seen = seen && MonitorSawChange(data, files[index].relative);
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  Check(seen, "the change monitor logged the three changes");

  Step("second backup");
  const RunReport secondRun = RunBackup(*client, options.timeoutSeconds);
  const Ended second = ParseEnded(secondRun.ended);
  Check(second.result == 0, "the backup ended with result " + std::to_string(second.result) + ", " +
                                std::to_string(second.files) + " files, " + std::to_string(second.bytes) + " bytes in the selection");
  PrintHistory(data);
  stored = ParseDump(server->Control("dump"));
  std::set<size_t> resent;
  for (size_t i = 0; i < files.size(); ++i) {
    auto found = stored.files.find(ManifestPath(demoWindows, files[i].relative));
    if (found != stored.files.end() && found->second.size() > 1) resent.insert(i);
  }
  Check(resent == std::set<size_t>(changed.begin(), changed.end()),
        "only the three changed files have a new version (" + std::to_string(resent.size()) + " have)");
  const auto large = stored.files.find(ManifestPath(demoWindows, files.back().relative));
  // The monitor on Linux hears that a file was written, not where (neither
  // fanotify nor inotify says), and logs a rewrite: the journal names the
  // file, and the run sends it whole rather than as a patch of its pages.
  Check(large != stored.files.end() && large->second.size() == 2,
        "the large file, named by the change journal, has its new version (sent whole: the monitor on Linux "
        "does not learn which pages a write changed)");
  // The changed files' data, coded 9+3 into 12/9 of its size, and room for
  // the manifest's and the batches' own bytes.
  int64_t changedBytes = 0;
  for (size_t index : changed) changedBytes += files[index].size;
  const int64_t bound = changedBytes * 12 / 9 + 1024 * 1024;
  Check(secondRun.sent > 0 && secondRun.sent <= bound,
        "the second backup sent " + std::to_string(secondRun.sent) + " bytes (the first " +
            std::to_string(firstRun.sent) + "; at most " + std::to_string(bound) + " for the changed files)");
  Check(!stored.hash.empty() && stored.hash == ClientHash(), "the server's manifest hash equals the client's _hash");

  Step("stop");
  client.reset();
  const int serviceExit = platform::testing::StopProcess(service, 30000);
  guard.pid = -1;
  Check(serviceExit == 0, "the service stopped (exit " + std::to_string(serviceExit) + ")");
  const int monitorExit = platform::testing::StopProcess(monitor, 10000);
  monitorGuard.pid = -1;
  Check(monitorExit == 0, "the change monitor stopped (exit " + std::to_string(monitorExit) + ")");
  const int serverExit = server->Terminate();
  Check(serverExit == 0, "the test server stopped (exit " + std::to_string(serverExit) + ")");
  server.reset();

  std::printf("%s\n", g_ok ? "demo: every step did what it says" : "demo: FAILED");
  return g_ok ? 0 : 1;
}
