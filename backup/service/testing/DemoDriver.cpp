// demo_driver: the first real backup, end to end, as scripts/demo shows it.
//
// In the machine root that PLATFORM_ROOT names (a fresh one: scripts/demo
// makes it) it generates the test PKI, starts the test server, configures
// an account and a backup set over a demo folder of generated files, starts
// the service (the host program, "/d"), runs a backup through the pipe while
// printing what the pipe reports, shows the history row, changes a few
// files, runs a second backup and shows that only those were sent. Then the
// restore half: it notes each file's digest and modification time, deletes
// the demo folder, queues its restore as the configurator's restore tab
// does (rows of the restore queue, then command 51) to its place and into a
// second folder, and compares both with what it noted; it has the test
// server drop fragments 0, 5 and 11 of every object, deletes the folder
// again and restores it once more, exact again. A third backup follows the
// restores in place (no file may be recorded deleted) and a fourth, with
// nothing changed, must leave every file's versions as they were. It stops
// everything it started and closes with a table of the runs (result, files,
// bytes, time), the files and bytes restored, and every check that failed.
//
// It reads as a report: each step prints what it checked ("ok" or
// "FAILED"), each run the pipe's notifications by their meaning, with the
// per-file ones counted and the amounts folded into one progress line
// (RunReporter). The exit code is 0 only when every check passed.
//
//   demo_driver --service <host program> --filter <monitor daemon>
//               [--large-mb <n>] [--files <n>] [--timeout-s <n>] [--help]
//
// The change monitor daemon runs in the machine root beside the service,
// so that the second backup finds the changed files through the change
// journal.
#include "backup/service/testing/DemoConsole.h"
#include "backup/service/testing/MonitorDaemon.h"
#include "backup/service/testing/RunReporter.h"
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
#include "common/state/RestoreStore.h"
#include "common/state/SqliteManifest.h"
#include "common/state/StateResults.h"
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
#include "platform/testing/FilePermissions.h"
#include "platform/testing/Files.h"
#include "platform/testing/MachineRoot.h"
#include "platform/testing/RequireRoot.h"
#include "testserver/testing/ServerDump.h"
#include "testserver/testing/ServerProcess.h"

#include <wx/init.h>

#include <openssl/evp.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testing_support::MonitorSawChange;
using testing_support::WriteMonitorServiceKey;
using testing_support::RunReporter;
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
  bool help = false;
};

constexpr char kUsage[] =
    "usage: PLATFORM_ROOT=<fresh dir> demo_driver --service <host program> --filter <monitor daemon>\n"
    "                   [--large-mb n] [--files n] [--timeout-s n]\n"
    "\n"
    "Runs the backup demo in the machine root that PLATFORM_ROOT names: the test\n"
    "server, the change monitor and the service, four backups and three restores\n"
    "of a generated folder, each step checked. Needs root. Exits 0 only when every\n"
    "check passed.\n"
    "\n"
    "  --service <path>  the service's host program (run with /d)\n"
    "  --filter <path>   the change monitor daemon\n"
    "  --large-mb <n>    the size of the folder's large file in MiB (default 200)\n"
    "  --files <n>       how many small files the folder holds (default 300)\n"
    "  --timeout-s <n>   the longest wait for one backup or restore (default 1800)\n"
    "  --help            this text\n";
// The service and the change monitor run as they run for users: as root,
// the monitor over fanotify, which only root may use.
constexpr char kNeedsRoot[] =
    "demo_driver: needs root: the change monitor (fanotify) and the service run as they do for users\n";

// How long a backup's end waits for the notice that its history record was
// written, which follows the end at once when the record was written.
constexpr std::chrono::seconds kHistoryNoticePatience{2};
// How often a run's progress line is redrawn while messages are awaited.
constexpr std::chrono::milliseconds kProgressTick{250};

testing_support::DemoConsole& Console() {
  static testing_support::DemoConsole console;
  return console;
}

// Every check made, and the ones that failed with their step, for the
// closing lines.
int g_checks = 0;
std::vector<std::string> g_failed;
std::string g_step;
// Every run, in order, for the closing table.
std::vector<RunReporter::Summary> g_runs;

void Step(const std::string& text) {
  g_step = text;
  Console().Line("== " + text);
}
void Say(const std::string& text) { Console().Line("   " + text); }
void Check(bool ok, const std::string& what) {
  ++g_checks;
  Say((ok ? "ok: " : "FAILED: ") + what);
  if (!ok) g_failed.push_back(g_step + ": " + what);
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

// Sends the command that starts a run and watches the run to its end (at
// most `timeoutSeconds`), printing it as the reporter tells it. A backup's
// end waits a moment more for the notice that its history was written.
RunReporter::Summary WatchRun(testing_support::PipeClientThread& client, RunReporter::Kind kind, int32_t command,
                              const std::string& name, int queuedFiles, int timeoutSeconds) {
  testing_support::PipeRecorder& recorder = client.Recorder();
  recorder.Forget(0);
  RunReporter reporter(Console(), kind, name, queuedFiles);
  client.SendFrom(0, std::make_unique<PipeMessage>(command, 0));
  const std::string historyNotice = std::to_string(PipeCode::kHistoryWritten) + " ";
  size_t taken = 0;
  bool ended = false;
  bool historyNoticed = false;
  Clock::time_point endedAt;
  const Clock::time_point end = Clock::now() + std::chrono::seconds(timeoutSeconds);
  while (Clock::now() < end) {
    recorder.WaitForMessages(0, taken + 1, kProgressTick);
    const std::vector<std::string> messages = recorder.Messages(0);
    for (; taken < messages.size(); ++taken) {
      if (reporter.Take(messages[taken])) {
        ended = true;
        endedAt = Clock::now();
      } else if (ended && messages[taken].rfind(historyNotice, 0) == 0) {
        historyNoticed = true;
      }
    }
    if (ended && (kind != RunReporter::Kind::kBackup || historyNoticed ||
                  Clock::now() - endedAt >= kHistoryNoticePatience))
      break;
    reporter.Tick();
  }
  g_runs.push_back(reporter.Finish());
  return g_runs.back();
}

RunReporter::Summary RunBackup(testing_support::PipeClientThread& client, const std::string& name,
                               int timeoutSeconds) {
  return WatchRun(client, RunReporter::Kind::kBackup, PipeCode::kStartBackup, name, 0, timeoutSeconds);
}

// The check of a backup's end, with what it reported (for a backup, the
// files and bytes of the selection that its history record counts).
void CheckBackupEnded(const RunReporter::Summary& run) { Check(run.result == 0, RunReporter::Describe(run)); }

// The newest row of the history, in a few of its columns.
void CheckHistory(const std::string& dataDirectory) {
  testing_support::DatabaseFile state(dataDirectory, "state.dat");
  SqliteDatabase db;
  db.Open(state.windowsPath);
  wxSQLite3ResultSet rows = db.ExecuteQuery(
      "SELECT backup_id, result, files, size, end_date - start_date FROM history ORDER BY rowid DESC LIMIT 1");
  if (!rows.NextRow()) {
    Check(false, "the history has a row for the backup");
    return;
  }
  Check(true, "the history has a row for the backup: backup " + Utf8(rows.GetAsString(0)) + ", result " +
                  Utf8(rows.GetAsString(1)) + ", " + Utf8(rows.GetAsString(2)) + " files, " +
                  Utf8(rows.GetAsString(3)) + " bytes, " + Utf8(rows.GetAsString(4)) + " s");
}

// The client's running hash (the current manifest, read-only).
std::string ClientHash() {
  SqliteManifestRef manifest = SqliteManifest::Create(kDefaultManifestPath, true);
  if (!manifest || !manifest->IsOpen()) return std::string();
  return Utf8(manifest->GetManifestHash());
}

// Adds the process to the pid file in the machine root, from which
// scripts/demo ends whatever the driver started and left behind.
void NotePid(DWORD pid) {
  std::ofstream(fs::path(std::getenv("PLATFORM_ROOT")) / "demo.pids", std::ios::app) << pid << "\n";
}

// --- The restore half ------------------------------------------------------------

// What a file of the demo folder held before it was lost: its size, the
// SHA-256 of its content and its modification time in seconds.
struct Original {
  int64_t size = -1;
  std::string digest;
  int64_t mtime = 0;
};

// The SHA-256 of the file's content, in hex; empty when it can't be read.
std::string FileDigest(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return std::string();
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in.gcount() > 0) EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) return std::string();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 15]);
  }
  return hex;
}

// Every regular file below the folder, by its '/'-separated path below it.
std::map<std::string, Original> ReadFolder(const fs::path& root) {
  std::map<std::string, Original> found;
  std::error_code error;
  if (!fs::is_directory(root, error)) return found;
  for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (!it->is_regular_file()) continue;
    const platform::testing::FileStatus status = platform::testing::StatusOf(it->path().string());
    if (!status.exists) continue;
    Original file;
    file.size = status.size;
    file.mtime = status.writeSeconds;
    file.digest = FileDigest(it->path());
    found[fs::relative(it->path(), root).generic_u8string()] = file;
  }
  return found;
}

// Compares a restored folder with what the demo folder held: the same
// files, no others, each with the same content and modification time.
// Prints the first differences.
bool SameAsOriginal(const fs::path& restored, const std::map<std::string, Original>& originals, int64_t& bytes) {
  const std::map<std::string, Original> found = ReadFolder(restored);
  bytes = 0;
  int differences = 0;
  const auto note = [&differences](const std::string& text) {
    if (++differences <= 5) Say("differs: " + text);
  };
  for (const auto& entry : originals) {
    const auto it = found.find(entry.first);
    if (it == found.end()) {
      note(entry.first + " is missing");
      continue;
    }
    if (it->second.size != entry.second.size || it->second.digest != entry.second.digest)
      note(entry.first + " has other content (" + std::to_string(it->second.size) + " bytes, " +
           std::to_string(entry.second.size) + " before)");
    else if (it->second.mtime != entry.second.mtime)
      note(entry.first + " has the modification time " + std::to_string(it->second.mtime) + ", not " +
           std::to_string(entry.second.mtime));
    else
      bytes += it->second.size;
  }
  for (const auto& entry : found) {
    if (!originals.count(entry.first)) note(entry.first + " was not there before");
  }
  return differences == 0;
}

// A manifest path's target as the configurator builds it: the path it was
// backed up from, or, below a target folder, the path with its drive
// letter as a folder (Q:\demo\a.txt into Q:\restored\ is
// Q:\restored\Q\demo\a.txt); characters no Windows name holds escaped as
// "%" and two hex digits.
wxString RestoreTarget(const wxString& manifestPath, const wxString& targetFolder) {
  wxString target = manifestPath;
  if (!targetFolder.empty()) {
    const int colon = manifestPath.Find(':');
    target = colon == wxNOT_FOUND ? targetFolder + manifestPath
                                  : targetFolder + manifestPath.Left(static_cast<size_t>(colon)) +
                                        manifestPath.Mid(static_cast<size_t>(colon) + 1);
  }
  wxString escaped;
  for (wxUniChar c : target) {
    if (c == '?' || c == '*' || c == '<' || c == '>' || c == '|' || c == '\r' || c == '\n')
      escaped += wxString::Format("%%%02x", static_cast<unsigned>(c.GetValue()));
    else
      escaped += c;
  }
  return escaped;
}

// Queues the restore of a folder as the configurator's restore tab does:
// every file below it at its newest version that is not a deletion, named
// by its backup time, in one request of the state database's restore
// queue (this machine, no key, shown in the history). -1 when it could not
// be queued; `files` and `bytes` count what it holds.
int64_t QueueFolderRestore(const wxString& folder, const wxString& targetFolder, int& files, int64_t& bytes) {
  files = 0;
  bytes = 0;
  SqliteManifestRef manifest = SqliteManifest::Create(kDefaultManifestPath, true);
  if (!manifest || !manifest->IsOpen()) return -1;
  wxArrayString names;
  manifest->GetRecursiveChildren(names, folder, -1);
  names.push_back(folder);
  RestoreStore store;
  const int64_t id = store.BeginRestoreRequest(wxString(), wxString(), wxString(), 0);
  if (id < 0) return -1;
  for (const wxString& name : names) {
    std::unique_ptr<PatchInfo> version = manifest->GetPatchInfo(name, -1);
    while (version && version->GetFileSize() == -1 && version->GetBackupTime() > 1)
      version = manifest->GetPatchInfo(name, static_cast<int64_t>(version->GetBackupTime()) - 1);
    if (!version || version->GetFileSize() == -1) continue;
    const RestoreFileEntry entry(name, RestoreTarget(name, targetFolder), version->GetFileSize(), false,
                                 static_cast<int32_t>(version->GetCTime()),
                                 static_cast<int32_t>(version->GetBackupTime()), version->GetAttributes());
    if (!store.AddRestoreFile(id, entry)) {
      static_cast<void>(store.EndRestoreRequest(false));  // the demo gives up on this restore either way
      return -1;
    }
    ++files;
    bytes += version->GetFileSize();
  }
  return store.EndRestoreRequest(true) ? id : -1;
}

// The restores of the demo, added up for the closing line: the files and
// bytes the service reported (its bytes are the stored sizes, padding
// included), the bytes found byte-exact on disk, and the time from each
// command 51 to its end.
struct RestoreTotals {
  int files = 0;
  int64_t bytes = 0;
  int64_t exactBytes = 0;
  Clock::duration time{};
};

// Checks a restored folder (`name` its Windows path) against what the
// demo folder held.
void CheckRestored(const fs::path& restored, const std::string& name,
                   const std::map<std::string, Original>& originals, RestoreTotals& totals) {
  int64_t bytes = 0;
  const bool same = SameAsOriginal(restored, originals, bytes);
  totals.exactBytes += bytes;
  Check(same, name + " holds the " + std::to_string(originals.size()) +
                  " files byte-exact, with their modification times, and nothing else");
}

// Queues the folder's restore, runs it through the service and checks its
// end: result 0, every queued file restored, and the queue's row finished
// with 0.
bool RestoreFolder(testing_support::PipeClientThread& client, const std::string& name, const wxString& folder,
                   const wxString& targetFolder, const std::string& where, int timeoutSeconds,
                   RestoreTotals& totals) {
  int queuedFiles = 0;
  int64_t queuedBytes = 0;
  const int64_t id = QueueFolderRestore(folder, targetFolder, queuedFiles, queuedBytes);
  Check(id > 0 && queuedFiles > 0, "restore request " + std::to_string(id) + " queued: " +
                                       std::to_string(queuedFiles) + " files, " + std::to_string(queuedBytes) +
                                       " bytes, " + where);
  if (id <= 0) return false;
  const Clock::time_point started = Clock::now();
  const RunReporter::Summary ended =
      WatchRun(client, RunReporter::Kind::kRestore, PipeCode::kRunRestores, name, queuedFiles, timeoutSeconds);
  totals.time += Clock::now() - started;
  int32_t recorded = state_result::kResultPending;
  {
    RestoreStore store;
    // An unreadable request keeps `recorded` pending, which the check below
    // reports.
    static_cast<void>(store.IsRestoreComplete(id, recorded));
  }
  const bool ok = !ended.endMessage.empty() && ended.result == 0 && ended.files == queuedFiles && recorded == 0;
  Check(ok, RunReporter::Describe(ended) + "; request recorded " + std::to_string(recorded));
  totals.files += ended.files;
  totals.bytes += ended.bytes;
  return ok;
}

// A whole positive decimal number, or false.
template <typename Number>
bool ParsePositive(const std::string& text, Number& number) {
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || value <= 0 ||
      value > static_cast<long long>(std::numeric_limits<Number>::max()))
    return false;
  number = static_cast<Number>(value);
  return true;
}

// False on an unknown option, one without its value or a value that is no
// positive number; --help wins over everything else.
bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--help" || name == "-h") {
      options.help = true;
      return true;
    }
  }
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) return false;
    const std::string name = argv[i], value = argv[i + 1];
    bool valid = true;
    if (name == "--service") options.service = value;
    else if (name == "--filter") options.filter = value;
    else if (name == "--large-mb") valid = ParsePositive(value, options.largeMb);
    else if (name == "--files") valid = ParsePositive(value, options.files);
    else if (name == "--timeout-s") valid = ParsePositive(value, options.timeoutSeconds);
    else return false;
    if (!valid) return false;
  }
  return !options.service.empty() && !options.filter.empty() && std::getenv("PLATFORM_ROOT") != nullptr;
}

// The closing table's word for a result.
std::string ShortResult(const RunReporter::Summary& run) {
  if (run.endMessage.empty()) return "no end";
  return run.result == 0 ? "success" : "result " + std::to_string(run.result);
}

// The demo's closing lines: a table of the runs, the restores' totals,
// the verdict and every check that failed. The exit code.
int Conclude(const RestoreTotals& restored, Clock::time_point demoStarted) {
  Step("summary");
  char line[256];
  for (const RunReporter::Summary& run : g_runs) {
    const bool backup = run.kind == RunReporter::Kind::kBackup;
    std::snprintf(line, sizeof line, "%-34s %-8s %5d files %10s %17s %8.1f s", run.name.c_str(),
                  ShortResult(run).c_str(), run.files, RunReporter::Bytes(run.bytes).c_str(),
                  backup ? (RunReporter::Bytes(run.sent) + " sent").c_str() : "", run.seconds);
    Say(line);
  }
  const double restoreSeconds = std::chrono::duration<double>(restored.time).count();
  if (restored.files > 0) {
    std::snprintf(line, sizeof line,
                  "the restores put back %d files, %lld bytes byte-exact (%lld stored), in %.1f s: %.1f MB/s",
                  restored.files, static_cast<long long>(restored.exactBytes),
                  static_cast<long long>(restored.bytes), restoreSeconds,
                  restoreSeconds > 0 ? static_cast<double>(restored.exactBytes) / 1e6 / restoreSeconds : 0.0);
    Say(line);
  }
  const double demoSeconds = std::chrono::duration<double>(Clock::now() - demoStarted).count();
  if (g_failed.empty()) {
    std::snprintf(line, sizeof line, "demo: every step did what it says (%d checks); the whole demo took %.1f s",
                  g_checks, demoSeconds);
    Console().Line(line);
    return 0;
  }
  std::snprintf(line, sizeof line, "demo: FAILED: %zu of %d checks failed; the whole demo took %.1f s",
                g_failed.size(), g_checks, demoSeconds);
  Console().Line(line);
  for (const std::string& what : g_failed) Say("FAILED: " + what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (options.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!platform::testing::RunsAsRoot()) {
    std::fputs(kNeedsRoot, stderr);
    return 2;
  }
  const Clock::time_point demoStarted = Clock::now();
  RestoreTotals restored;
  platform::SetUtf8Locale();
  wxInitializer framework;
  if (!framework.IsOk()) return 2;
  testing_support::ScopedBranding branding;
  platform::testing::AdoptOrphans();

  Step("machine root " + std::string(std::getenv("PLATFORM_ROOT")));
  std::string data;
  testing_support::MakeDataDirectory("data", &data);
  const std::string drive = fs::path(data).parent_path().string();
  std::string configDirectory, tempDirectory;
  Check(testing_support::MakeConfigAndTempDirectories(&configDirectory, &tempDirectory),
        "the configuration and temporary directories are named in the machine key");

  Step("test PKI and test server");
  const std::string accounts = std::string("account ") + kPartner + " " + kUserName + "\npassword " + kPassword +
                               "\nquota 10000000\n";
  const testserver_testing::ServerSetup setup =
      testserver_testing::PrepareServer(platform::testing::MakeTestDirectory("server"), accounts);
  auto server = std::make_unique<testserver_testing::ServerProcess>(setup);
  Check(server->Ready(), "the test server is listening on 127.0.0.1 (client port " +
                             std::to_string(server->ClientPort()) + ", data port " +
                             std::to_string(server->DataPort()) + ")");
  if (!server->Ready()) return Conclude(restored, demoStarted);
  NotePid(server->Pid());
  testing_support::WriteExtraRoots(setup.caPem);

  Step("account, options and backup set");
  testing_support::InitServiceSettings();
  testing_support::WriteLocalServerOptions(server->ClientPort(), server->DataPort());
  // The backups keep the hash of each file's content, which the restores
  // check what they write against.
  SettingsSection("options", false).SetInt("savebackuptimehashes", 1);
  SettingsSection("state", true).SetInt("partnerid", std::atoi(kPartner));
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
  Check(true, std::to_string(files.size()) + " files generated in " + demoWindows + " (" + demo.string() + ")");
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
  // As users run it: fanotify, which the driver (run as root) is allowed;
  // the monitor falls back to inotify by itself where the kernel refuses.
  platform::testing::ChildProcess monitor(options.filter, {});
  Check(monitor.Started(), "started " + options.filter);
  if (!monitor.Started()) return Conclude(restored, demoStarted);
  NotePid(monitor.Id());
  // Ends a process cleanly however the driver leaves, where the child's
  // own destructor would kill it.
  struct EndAtExit {
    platform::testing::ChildProcess& process;
    std::chrono::seconds patience;
    ~EndAtExit() { process.End(patience); }
  } monitorGuard{monitor, std::chrono::seconds(10)};

  Step("service");
  platform::testing::ChildProcess service(options.service, {"/d"});
  Check(service.Started(), "started " + options.service + " /d");
  if (!service.Started()) return Conclude(restored, demoStarted);
  NotePid(service.Id());
  // Ends the service however the driver leaves (scripts/demo also ends
  // what the pid file names, should the driver itself die).
  EndAtExit guard{service, std::chrono::seconds(30)};
  auto client = std::make_unique<testing_support::PipeClientThread>(1, true);
  Check(client->Recorder().WaitForMessages(0, 1, std::chrono::seconds(30)),
        "the pipe answers with the service's state");

  Step("first backup");
  const RunReporter::Summary firstRun = RunBackup(*client, "first backup", options.timeoutSeconds);
  CheckBackupEnded(firstRun);
  CheckHistory(data);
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
  std::string changedNames;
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
    changedNames += (changedNames.empty() ? "" : index == files.size() - 1 ? " and " : ", ") +
                    fs::u8path(files[index].relative).filename().u8string();
  }
  Say("changed 3 files: " + changedNames + " (one page in its middle)");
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
  const RunReporter::Summary secondRun = RunBackup(*client, "second backup (3 files changed)", options.timeoutSeconds);
  CheckBackupEnded(secondRun);
  CheckHistory(data);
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
  // fanotify nor inotify says), and logs a write of unknown range: the run
  // compares the file's 4 MiB blocks with their stored signature and the
  // changed block's pages with the signature's page map, and sends a patch
  // of the pages the written bytes lie in.
  constexpr int64_t kPage = 4096;
  const int64_t written = files.back().size / 2;
  const int64_t pagesWritten = (written + kPage - 1) / kPage - written / kPage + 1;
  Check(large != stored.files.end() && large->second.size() == 2 &&
            large->second[1].patchSize >= pagesWritten * kPage &&
            large->second[1].patchSize < pagesWritten * kPage + 256 &&
            large->second[1].patchSize < large->second[1].size,
        "the large file, named by the change journal, went as a patch of its changed pages (" +
            (large != stored.files.end() && large->second.size() == 2
                 ? std::to_string(large->second[1].patchSize) + " bytes"
                 : std::string("no new version")) +
            ")");
  // The changed files' data, coded 9+3 into 12/9 of its size, and room for
  // the manifest's and the batches' own bytes.
  int64_t changedBytes = 0;
  for (size_t index : changed) changedBytes += files[index].size;
  const int64_t bound = changedBytes * 12 / 9 + 1024 * 1024;
  Check(secondRun.sent > 0 && secondRun.sent <= bound,
        "the second backup sent " + std::to_string(secondRun.sent) + " bytes (the first " +
            std::to_string(firstRun.sent) + "; at most " + std::to_string(bound) + " for the changed files)");
  Check(!stored.hash.empty() && stored.hash == ClientHash(), "the server's manifest hash equals the client's _hash");

  // --- The restore half.
  Step("note what the demo folder holds");
  const std::map<std::string, Original> originals = ReadFolder(demo);
  int64_t originalBytes = 0;
  for (const auto& entry : originals) originalBytes += entry.second.size;
  Check(originals.size() == files.size(), std::to_string(originals.size()) + " files, " +
                                              std::to_string(originalBytes) +
                                              " bytes: each one's SHA-256 and modification time noted");
  {
    testing_support::DatabaseFile hashes(data, "backuptimehashes.dat");
    SqliteDatabase db;
    db.Open(hashes.windowsPath);
    wxSQLite3ResultSet rows = db.ExecuteQuery("SELECT COUNT(DISTINCT filename) FROM hashes");
    const int kept = rows.NextRow() ? rows.GetInt(0) : 0;
    Check(kept >= static_cast<int>(files.size()),
          "backuptimehashes.dat holds the content hash of " + std::to_string(kept) +
              " files: the restores check each file by it");
  }

  const std::string secondWindows = "Q:\\restored\\";
  const fs::path elsewhere = fs::path(drive) / "restored" / "Q" / "demo";
  const std::string elsewhereWindows = secondWindows + "Q\\demo";
  Step("delete the demo folder and restore it to its place");
  fs::remove_all(demo);
  Check(!fs::exists(demo), demoWindows + " is gone");
  RestoreFolder(*client, "restore to " + demoWindows, wxString::FromUTF8(demoWindows.c_str()), wxString(),
                "to " + demoWindows, options.timeoutSeconds, restored);
  CheckRestored(demo, demoWindows, originals, restored);

  Step("restore the demo folder into a second folder");
  RestoreFolder(*client, "restore into " + secondWindows, wxString::FromUTF8(demoWindows.c_str()),
                wxString::FromUTF8(secondWindows.c_str()), "into " + secondWindows, options.timeoutSeconds, restored);
  CheckRestored(elsewhere, elsewhereWindows, originals, restored);

  Step("the server loses fragments 0, 5 and 11 of every object");
  const std::string droppedAnswer = server->Control("drop-fragments 0 5 11");
  int dropped = 0;
  std::sscanf(droppedAnswer.c_str(), "dropped %d", &dropped);
  Check(dropped > 0, "the test server dropped " + std::to_string(dropped) +
                         " fragments: three of the twelve of every object it holds");
  fs::remove_all(demo);
  Check(!fs::exists(demo), demoWindows + " is deleted again");

  Step("restore the demo folder to its place from the nine fragments left");
  RestoreFolder(*client, "restore from 9 of 12 fragments", wxString::FromUTF8(demoWindows.c_str()), wxString(),
                "to " + demoWindows, options.timeoutSeconds, restored);
  CheckRestored(demo, demoWindows, originals, restored);

  Step("a third backup, after the restores in place");
  {
    // The restores made every file again, which the change journal saw:
    // the run sends them again whole, and none of them may be taken for
    // one that went.
    const RunReporter::Summary thirdRun =
        RunBackup(*client, "third backup (after the restores)", options.timeoutSeconds);
    CheckBackupEnded(thirdRun);
    CheckHistory(data);
    stored = ParseDump(server->Control("dump"));
    size_t deletedOnServer = 0;
    size_t held = 0;
    for (const DemoFile& file : files) {
      const auto found = stored.files.find(ManifestPath(demoWindows, file.relative));
      if (found == stored.files.end() || found->second.empty()) continue;
      const int64_t size = found->second.back().size;
      if (size < 0) ++deletedOnServer;
      else if (size >= file.size && size <= file.size + 16) ++held;
    }
    Check(deletedOnServer == 0, std::to_string(deletedOnServer) + " of the " + std::to_string(files.size()) +
                                    " files recorded deleted on the server");
    Check(held == files.size(), "the server's latest version of " + std::to_string(held) + " of the " +
                                    std::to_string(files.size()) + " files has the file's size");
    Check(!stored.hash.empty() && stored.hash == ClientHash(), "the server's manifest hash equals the client's _hash");
  }

  Step("a fourth backup, with nothing changed");
  {
    std::map<std::string, size_t> versionsBefore;
    for (const DemoFile& file : files) {
      const auto found = stored.files.find(ManifestPath(demoWindows, file.relative));
      versionsBefore[file.relative] = found == stored.files.end() ? 0 : found->second.size();
    }
    const RunReporter::Summary fourth = RunBackup(*client, "fourth backup (nothing changed)", options.timeoutSeconds);
    Check(fourth.result == 0, RunReporter::Describe(fourth));
    stored = ParseDump(server->Control("dump"));
    size_t changedOnServer = 0;
    for (const DemoFile& file : files) {
      const auto found = stored.files.find(ManifestPath(demoWindows, file.relative));
      const size_t versions = found == stored.files.end() ? 0 : found->second.size();
      if (versions != versionsBefore[file.relative] || (versions > 0 && found->second.back().size < 0))
        ++changedOnServer;
    }
    Check(changedOnServer == 0, "the server holds the same versions of the demo files as before (" +
                                    std::to_string(changedOnServer) + " changed)");
  }

  Step("stop");
  client.reset();
  const platform::testing::ChildExit serviceExit = service.End(std::chrono::seconds(30));
  Check(serviceExit.Code() == 0, "the service stopped (" + serviceExit.Describe() + ")");
  const platform::testing::ChildExit monitorExit = monitor.End(std::chrono::seconds(10));
  Check(monitorExit.Code() == 0, "the change monitor stopped (" + monitorExit.Describe() + ")");
  const int serverExit = server->Terminate();
  Check(serverExit == 0, "the test server stopped (exit " + std::to_string(serverExit) + ")");
  server.reset();

  return Conclude(restored, demoStarted);
}
