// The whole product end to end on one machine: the real test server, the
// change monitor daemon and the service host ("/d") as processes of their
// own on loopback, driven over the local pipe as the user interface drives
// them, beside restic (Debian's package) on the same data in the same run.
//
//   OurBackup        the first backup of a 2 GiB file and a tree of 100,000
//                    small files (1,000 folders of 100, 0 to 8 KiB each)
//   ResticBackup     `restic backup` of the same folder to a local
//                    repository
//   OurRescan        a second backup with nothing changed
//   ResticRescan     restic's second backup of the unchanged folder
//   OurEditBackup    the second backup after 100 random overwrites of 4 KiB
//                    in the large file, found through the change journal
//   ResticEditBackup restic's second backup after the same edit
//   OurRestore       every file restored from the test server through the
//                    restore queue and the pipe's "run the restores" (51)
//   ResticRestore    `restic restore latest` of the same data
//
// Reported per step: seconds, MB/s of the user's data, CPU seconds (ours:
// the service process's user and system time over the step; restic: its
// own, from the children's resource usage), what the store grew by (ours:
// the test server's state directory; restic: its repository), the
// service's resident memory before and after the step and its peak during
// it (VmHWM, reset before each step), the share of the machine's CPU time
// that the host took meanwhile, and the bytes sent (ours, from the send
// progress the pipe reports) and added (restic's summary). The end prints
// each step's seconds, CPU seconds and store growth beside restic's with
// their ratios, then the ratios against the goals: backup at least 1.0 of
// restic's rate counting our 12/9 expansion as sent bytes, the edit sending
// at most 1/50 of restic's added bytes, restore at least 1.0 of restic's
// rate, the service's peak at most 250 MB; and the service's memory around
// the first backup, for the slope over runs of several sizes
// (bench/memory-slope).
//
// The steps depend on each other, so each runs once whatever
// --benchmark_repetitions says: repeat the whole program instead.
//
// Smaller sizes for a quick run: --large-mb <n> and --files <n> (or
// E2E_LARGE_MB and E2E_FILES in the environment). The machine root goes
// below TMPDIR (about six times the data's size is written there); the
// service's own log stays in its data directory, which is removed at the
// end with the rest of the root, after the steps and their summary.
#include "backup/service/testing/MonitorDaemon.h"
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
#include "common/testing/DataDirectory.h"
#include "common/testing/ScopedBranding.h"
#include "common/testing/ScopedSockets.h"
#include "common/testing/SettingsSections.h"
#include "common/transport/PipeConnection.h"
#include "common/transport/PipeMessage.h"
#include "common/transport/PipeMessageCodes.h"
#include "common/transport/PipeThread.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/MachineRoot.h"
#include "testserver/testing/ServerDump.h"
#include "testserver/testing/ServerProcess.h"

#include <benchmark/benchmark.h>
#include <wx/init.h>
#include <wx/log.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kUserName[] = "bench";
constexpr char kPartner[] = "7";
constexpr char kPassword[] = "bench pass";
// AES under the machine's own key, as a user's backup runs.
constexpr uint32_t kEncryptionType = 17;
constexpr int kFilesPerFolder = 100;
constexpr int64_t kMaxSmallFile = 8192;
constexpr int kEdits = 100;
constexpr int64_t kPage = 4096;
// Bounds every wait on the service; a step that takes longer fails.
constexpr std::chrono::hours kPatience(3);

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// --- What the run works on ---------------------------------------------------------

struct Sizes {
  int64_t largeBytes = 2048ll * 1024 * 1024;
  int files = 100000;
};

// The folder backed up (Q:\bench: large.bin and tree\dNNNN\fNN.bin) and
// the folders the restores write to.
struct Layout {
  std::string drive;  // what Q: stands for
  std::string data;   // the service's data directory
  fs::path source() const { return fs::path(drive) / "bench"; }
  fs::path large() const { return source() / "large.bin"; }
  fs::path ourRestore() const { return fs::path(drive) / "restored"; }
  fs::path resticRestore() const { return fs::path(drive) / "restic-restored"; }
};

// A file of the backed-up folder: its path below it ('/'-separated) and size.
struct SourceFile {
  std::string relative;
  int64_t size;
};

void WriteRandom(const fs::path& path, int64_t size, uint64_t seed) {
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

std::vector<SourceFile> MakeSource(const Layout& layout, const Sizes& sizes) {
  std::vector<SourceFile> files;
  fs::create_directories(layout.source());
  WriteRandom(layout.large(), sizes.largeBytes, 1);
  files.push_back({"large.bin", sizes.largeBytes});
  std::mt19937_64 random(2);
  std::vector<char> bytes(kMaxSmallFile);
  for (int i = 0; i < sizes.files; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "tree/d%04d/f%02d.bin", i / kFilesPerFolder, i % kFilesPerFolder);
    if (i % kFilesPerFolder == 0) fs::create_directories((layout.source() / name).parent_path());
    const int64_t size = static_cast<int64_t>(random() % (kMaxSmallFile + 1));
    for (int64_t at = 0; at < size; at += 8) {
      const uint64_t word = random();
      std::memcpy(bytes.data() + at, &word, static_cast<size_t>(std::min<int64_t>(8, size - at)));
    }
    std::ofstream(layout.source() / name, std::ios::binary).write(bytes.data(), size);
    files.push_back({name, size});
  }
  return files;
}

// 100 pages of the large file overwritten in place at random page offsets.
void EditLargeFile(const Layout& layout, int64_t size) {
  std::fstream file(layout.large(), std::ios::in | std::ios::out | std::ios::binary);
  std::mt19937_64 random(3);
  std::vector<char> page(kPage);
  const int64_t pages = std::max<int64_t>(1, size / kPage);
  for (int i = 0; i < kEdits; ++i) {
    for (char& c : page) c = static_cast<char>(random());
    file.seekp(static_cast<std::streamoff>(static_cast<int64_t>(random() % pages) * kPage));
    file.write(page.data(), static_cast<std::streamsize>(std::min<int64_t>(kPage, size)));
  }
}

std::string ManifestPath(const std::string& relative) {
  std::string path = "Q:\\bench\\" + relative;
  for (char& c : path) c = c == '/' ? '\\' : c;
  return path;
}

// --- The service's figures ---------------------------------------------------------

// A line of /proc/<pid>/status in kilobytes; -1 when missing.
long ProcessKilobytes(platform::testing::ProcessId pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.compare(0, prefix.size(), prefix) == 0) return std::stol(line.substr(prefix.size()));
  }
  return -1;
}

// Resets the process's high-water mark to its present resident size.
void ResetPeak(platform::testing::ProcessId pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

// The process's user and system time so far in seconds (the 14th and 15th
// fields of /proc/<pid>/stat, in clock ticks); -1 when unreadable.
double ProcessCpuSeconds(platform::testing::ProcessId pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // The second field, the program's name in parentheses, may hold spaces.
  const size_t nameEnd = text.rfind(')');
  if (nameEnd == std::string::npos) return -1;
  std::istringstream fields(text.substr(nameEnd + 1));
  std::string skipped;
  for (int field = 3; field < 14; ++field) fields >> skipped;
  long long user = 0, system = 0;
  if (!(fields >> user >> system)) return -1;
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The user and system time of the children this process has waited for:
// restic's, once the shell that ran it has been reaped.
double ChildrenCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The bytes of every regular file below the folder: a store's size.
int64_t DirectoryBytes(const fs::path& folder) {
  int64_t bytes = 0;
  std::error_code error;
  for (fs::recursive_directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
    std::error_code sizeError;
    if (!entry->is_regular_file(sizeError)) continue;
    const uintmax_t size = entry->file_size(sizeError);
    if (!sizeError) bytes += static_cast<int64_t>(size);
  }
  return bytes;
}

// --- The pipe ------------------------------------------------------------------------

// What the client has heard of the run under way: the sums of the send
// progress and the end's message. It keeps no message itself, so that
// 100,000 files' worth of them cost the benchmark nothing.
class RunTally {
 public:
  void Heard(const PipeMessage& message) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (message.GetCode() == PipeCode::kSendProgress) m_sent += message.GetValue64();
    if (message.GetCode() == m_endCode) {
      m_ended = true;
      m_result = message.GetValue();
      m_files = message.GetValue2();
      m_changed.notify_all();
    }
  }
  void Connected() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connected = true;
    m_changed.notify_all();
  }
  void Expect(int32_t endCode) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_endCode = endCode;
    m_ended = false;
    m_sent = 0;
    m_result = -1;
    m_files = 0;
  }
  bool WaitConnected(std::chrono::seconds patience) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, patience, [&] { return m_connected; });
  }
  bool WaitEnded(std::chrono::seconds patience) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, patience, [&] { return m_ended; });
  }
  int64_t Sent() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sent;
  }
  int32_t Result() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_result;
  }
  int32_t Files() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_files;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_connected = false;
  int32_t m_endCode = -1;
  bool m_ended = false;
  int64_t m_sent = 0;
  int32_t m_result = -1, m_files = 0;
};

class TallyClient : public PipeClientConnection {
 public:
  TallyClient(PipeThread& thread, RunTally& tally, PipeConnectionKey& key)
      : PipeClientConnection(thread), m_tally(tally), m_key(key) {}
  void Start() override {
    m_key = GetKey();
    PipeClientConnection::Start();
    m_tally.Connected();
  }
  void OnMessage(PipeMessageBase& message) override {
    if (message.GetClassId() == PipeClassId::kPipeMessage) m_tally.Heard(static_cast<PipeMessage&>(message));
  }

 private:
  RunTally& m_tally;
  PipeConnectionKey& m_key;
};

class TallyThread : public PipeThread {
 public:
  TallyThread() {
    Create();
    Run();
  }
  ~TallyThread() override { Shutdown(); }
  RunTally& Tally() { return m_tally; }
  void Send(int32_t code) {
    PostConnectionMessage(GetConnectionQueue(), m_key, std::make_unique<PipeMessage>(code, 0));
  }

 protected:
  void CreateConnection() override { (new TallyClient(*this, m_tally, m_key))->Open(); }

 private:
  RunTally m_tally;
  PipeConnectionKey m_key;
};

// --- The steps -------------------------------------------------------------------------

struct Step {
  double seconds = 0;
  double cpuSeconds = -1;  // ours: the service's; restic: its own
  int64_t bytes = 0;       // the user's data the step covered
  int64_t sent = 0;        // ours: what the send progress counted; restic: data added
  int64_t stored = -1;     // what the store grew by: the test server's or restic's repository
  long peakKb = -1;        // the service's, ours only
  long rssBeforeKb = -1;   // the service's, ours only
  long rssAfterKb = -1;
  double stolenPercent = -1;  // of the machine's CPU time, taken by the host
  bool ran = false;
  double Rate() const { return seconds > 0 ? static_cast<double>(bytes) / seconds / 1e6 : 0; }
};

struct Run {
  Layout layout;
  Sizes sizes;
  std::vector<SourceFile> files;
  int64_t totalBytes = 0;
  platform::testing::ProcessId service = 0;
  TallyThread* pipe = nullptr;
  testserver_testing::ServerProcess* server = nullptr;
  fs::path store;              // the test server's state directory
  fs::path resticRepository;
  Step ourBackup, resticBackup, ourRescan, resticRescan, ourEdit, resticEdit, ourRestore, resticRestore;
};
Run g_run;

// On a virtual machine the host may take CPU time from the guest: a step
// that ran while much was taken ran slower for it, and the more threads a
// program keeps busy, the more it loses. /proc/stat's "cpu" line counts
// every CPU's time by kind, the eighth field what was stolen.
class StolenTime {
 public:
  StolenTime() : m_start(Read()) {}
  double Percent() const {
    const Times end = Read();
    const double total = static_cast<double>(end.total - m_start.total);
    return total > 0 ? 100.0 * static_cast<double>(end.stolen - m_start.stolen) / total : -1;
  }

 private:
  struct Times {
    long long stolen = 0, total = 0;
  };
  static Times Read() {
    Times times;
    std::ifstream stat("/proc/stat");
    std::string label;
    stat >> label;
    if (label != "cpu") return times;
    long long value = 0;
    for (int field = 1; field <= 8 && stat >> value; ++field) {
      times.total += value;
      if (field == 8) times.stolen = value;
    }
    return times;
  }
  Times m_start;
};

// What a step of ours cost the service and added to the test server's
// store, read before and after the step's timed part; the walk over the
// store stays outside it.
class ServiceMeter {
 public:
  ServiceMeter()
      : m_store(DirectoryBytes(g_run.store)), m_rssKb(ProcessKilobytes(g_run.service, "VmRSS")) {
    ResetPeak(g_run.service);
    m_cpu = ProcessCpuSeconds(g_run.service);
  }
  // Called once the step has ended: the peak and the CPU time first,
  // before anything else the service does can add to them; the resident
  // size after the store's walk, once the run's end has had a moment to
  // hand its memory back.
  void Fill(Step& step) const {
    step.peakKb = ProcessKilobytes(g_run.service, "VmHWM");
    step.cpuSeconds = ProcessCpuSeconds(g_run.service) - m_cpu;
    step.stored = DirectoryBytes(g_run.store) - m_store;
    step.rssBeforeKb = m_rssKb;
    step.rssAfterKb = ProcessKilobytes(g_run.service, "VmRSS");
  }

 private:
  int64_t m_store;
  long m_rssKb;
  double m_cpu = 0;
};

// The same for a restic step: its CPU time and its repository's growth.
class ResticMeter {
 public:
  ResticMeter() : m_repository(DirectoryBytes(g_run.resticRepository)), m_cpu(ChildrenCpuSeconds()) {}
  void Fill(Step& step) const {
    step.cpuSeconds = ChildrenCpuSeconds() - m_cpu;
    step.stored = DirectoryBytes(g_run.resticRepository) - m_repository;
  }

 private:
  int64_t m_repository;
  double m_cpu;
};

void Report(benchmark::State& state, const Step& step) {
  state.SetIterationTime(step.seconds);
  if (step.stolenPercent >= 0) state.counters["stolen_%"] = step.stolenPercent;
  state.counters["MB/s"] = step.Rate();
  if (step.cpuSeconds >= 0) state.counters["cpu_s"] = step.cpuSeconds;
  if (step.stored >= 0) state.counters["stored_MB"] = static_cast<double>(step.stored) / 1e6;
  if (step.sent) state.counters["sent_MB"] = static_cast<double>(step.sent) / 1e6;
  if (step.peakKb >= 0) state.counters["service_peak_MB"] = static_cast<double>(step.peakKb) / 1024;
  if (step.rssBeforeKb >= 0) state.counters["service_rss_before_MB"] = static_cast<double>(step.rssBeforeKb) / 1024;
  if (step.rssAfterKb >= 0) state.counters["service_rss_after_MB"] = static_cast<double>(step.rssAfterKb) / 1024;
}

// Every step starts with no dirty pages left by the one before it (or by
// making the data): a step that began beside the writeback of another's
// gigabytes would pay for them.
void SettleDisk() { ::sync(); }

// One backup through the pipe, timed from the request to the end's message.
void OurBackupRun(benchmark::State& state, Step& step, int64_t bytes) {
  RunTally& tally = g_run.pipe->Tally();
  for (auto _ : state) {
    tally.Expect(PipeCode::kBackupEnded);
    SettleDisk();
    const ServiceMeter meter;
    const Clock::time_point start = Clock::now();
    const StolenTime stolen;
    g_run.pipe->Send(PipeCode::kStartBackup);
    if (!tally.WaitEnded(kPatience)) {
      state.SkipWithError("the backup did not end in time");
      return;
    }
    step.seconds = Seconds(Clock::now() - start);
    step.stolenPercent = stolen.Percent();
    meter.Fill(step);
    step.sent = tally.Sent();
    step.bytes = bytes;
    if (tally.Result() != 0) {
      state.SkipWithError(("the backup ended with " + std::to_string(tally.Result())).c_str());
      return;
    }
    step.ran = true;
    Report(state, step);
  }
}

void OurBackup(benchmark::State& state) { OurBackupRun(state, g_run.ourBackup, g_run.totalBytes); }

// Nothing has changed since the first backup: what the run costs that
// only finds so.
void OurRescan(benchmark::State& state) { OurBackupRun(state, g_run.ourRescan, g_run.totalBytes); }

// The edit, then the second run once the change monitor has logged it.
void OurEditBackup(benchmark::State& state) {
  bool seen = false;
  for (int attempt = 0; attempt < 600 && !seen; ++attempt) {
    seen = testing_support::MonitorSawChange(g_run.layout.data, "large.bin");
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!seen) {
    state.SkipWithError("the change monitor did not log the edit");
    return;
  }
  OurBackupRun(state, g_run.ourEdit, g_run.sizes.largeBytes);
}

// A command's standard output, and whether it exited with 0.
bool Capture(const std::string& command, std::string& output) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return false;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  return pclose(pipe) == 0;
}

// A number field of restic's JSON summary line; -1 when absent.
int64_t JsonNumber(const std::string& json, const std::string& field) {
  const std::string key = "\"" + field + "\":";
  const size_t at = json.rfind(key);
  return at == std::string::npos ? -1 : std::atoll(json.c_str() + at + key.size());
}

void ResticBackupRun(benchmark::State& state, Step& step, int64_t bytes) {
  for (auto _ : state) {
    std::string output;
    SettleDisk();
    const ResticMeter meter;
    const Clock::time_point start = Clock::now();
    const StolenTime stolen;
    const bool ok = Capture("restic backup --json '" + g_run.layout.source().string() + "'", output);
    step.seconds = Seconds(Clock::now() - start);
    step.stolenPercent = stolen.Percent();
    meter.Fill(step);
    if (!ok) {
      state.SkipWithError("restic backup failed");
      return;
    }
    step.bytes = bytes;
    step.sent = JsonNumber(output, "data_added");
    step.ran = true;
    Report(state, step);
  }
}

void ResticBackup(benchmark::State& state) { ResticBackupRun(state, g_run.resticBackup, g_run.totalBytes); }
void ResticRescan(benchmark::State& state) { ResticBackupRun(state, g_run.resticRescan, g_run.totalBytes); }
void ResticEditBackup(benchmark::State& state) {
  ResticBackupRun(state, g_run.resticEdit, g_run.sizes.largeBytes);
}

// Every file's newest version queued for a restore into Q:\restored, then
// the service asked to run the queue; timed until the restore's end.
void OurRestore(benchmark::State& state) {
  const std::vector<testserver_testing::DumpManifest> dump =
      testserver_testing::ParseServerDump(g_run.server->Control("dump"));
  if (dump.empty()) {
    state.SkipWithError("the server's dump has no manifest");
    return;
  }
  std::vector<RestoreFileEntry> entries;
  for (const SourceFile& file : g_run.files) {
    const auto found = dump.front().files.find(ManifestPath(file.relative));
    if (found == dump.front().files.end() || found->second.empty()) {
      state.SkipWithError(("the server does not have " + file.relative).c_str());
      return;
    }
    // The newest version, by its backup time, with its stored size (the
    // padded length the servers send), as a restore request names it.
    const testserver_testing::DumpVersion* newest = &found->second.front();
    for (const testserver_testing::DumpVersion& version : found->second)
      if (version.backupTime > newest->backupTime) newest = &version;
    std::string target = "Q:\\restored\\" + file.relative;
    for (char& c : target) c = c == '/' ? '\\' : c;
    entries.emplace_back(wxString::FromUTF8(ManifestPath(file.relative).c_str()), wxString::FromUTF8(target.c_str()),
                         newest->size, false, 0, static_cast<int32_t>(newest->backupTime), 0);
  }
  int64_t id = -1;
  {
    RestoreStore store;
    id = store.QueueRestore(entries, wxString(), wxString(), wxString(), 0);
  }
  if (id < 0) {
    state.SkipWithError("the restore could not be queued");
    return;
  }
  RunTally& tally = g_run.pipe->Tally();
  Step& step = g_run.ourRestore;
  for (auto _ : state) {
    tally.Expect(PipeCode::kRestoreEnded);
    SettleDisk();
    const ServiceMeter meter;
    const Clock::time_point start = Clock::now();
    const StolenTime stolen;
    g_run.pipe->Send(PipeCode::kRunRestores);
    if (!tally.WaitEnded(kPatience)) {
      state.SkipWithError("the restore did not end in time");
      return;
    }
    step.seconds = Seconds(Clock::now() - start);
    step.stolenPercent = stolen.Percent();
    meter.Fill(step);
    step.bytes = g_run.totalBytes;
    if (tally.Result() != 0 || tally.Files() != static_cast<int32_t>(g_run.files.size())) {
      state.SkipWithError(("the restore ended with " + std::to_string(tally.Result()) + " after " +
                           std::to_string(tally.Files()) + " files")
                              .c_str());
      return;
    }
    step.ran = true;
    Report(state, step);
  }
}

void ResticRestore(benchmark::State& state) {
  Step& step = g_run.resticRestore;
  for (auto _ : state) {
    SettleDisk();
    const ResticMeter meter;
    const Clock::time_point start = Clock::now();
    const StolenTime stolen;
    const std::string command =
        "restic restore latest --quiet --target '" + g_run.layout.resticRestore().string() + "' > /dev/null";
    const bool ok = std::system(command.c_str()) == 0;
    step.seconds = Seconds(Clock::now() - start);
    step.stolenPercent = stolen.Percent();
    meter.Fill(step);
    if (!ok) {
      state.SkipWithError("restic restore failed");
      return;
    }
    step.bytes = g_run.totalBytes;
    step.ran = true;
    Report(state, step);
  }
}

// Whether both restores gave back every file as it is now: each file's
// size, and the bytes of the large file and of every 97th small one.
bool SameContent(const fs::path& a, const fs::path& b) {
  std::ifstream left(a, std::ios::binary), right(b, std::ios::binary);
  std::vector<char> x(1 << 20), y(1 << 20);
  while (left && right) {
    left.read(x.data(), static_cast<std::streamsize>(x.size()));
    right.read(y.data(), static_cast<std::streamsize>(y.size()));
    if (left.gcount() != right.gcount() || std::memcmp(x.data(), y.data(), static_cast<size_t>(left.gcount())) != 0)
      return false;
  }
  return !left && !right;
}

void CheckRestores() {
  const fs::path resticRoot = g_run.layout.resticRestore() / fs::relative(g_run.layout.source(), "/");
  int mismatches = 0;
  for (size_t i = 0; i < g_run.files.size(); ++i) {
    const SourceFile& file = g_run.files[i];
    const fs::path source = g_run.layout.source() / file.relative;
    for (const fs::path& restored : {g_run.layout.ourRestore() / file.relative, resticRoot / file.relative}) {
      std::error_code error;
      const bool sized = fs::file_size(restored, error) == fs::file_size(source);
      if (!sized || ((i == 0 || i % 97 == 0) && !SameContent(source, restored))) {
        if (++mismatches <= 5) std::printf("restored file differs: %s\n", restored.c_str());
      }
    }
  }
  std::printf("restores checked: %s\n", mismatches == 0 ? "every file's size, and the sampled files' bytes, match"
                                                        : (std::to_string(mismatches) + " mismatches").c_str());
}

// --- Set-up ------------------------------------------------------------------------------

void ParseSizes(int argc, char** argv, Sizes& sizes) {
  if (const char* value = std::getenv("E2E_LARGE_MB")) sizes.largeBytes = std::atoll(value) * 1024 * 1024;
  if (const char* value = std::getenv("E2E_FILES")) sizes.files = std::atoi(value);
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--large-mb") sizes.largeBytes = std::atoll(argv[++i]) * 1024 * 1024;
    else if (name == "--files") sizes.files = std::atoi(argv[++i]);
  }
}

// The machine as an installation leaves it: the configuration, data and
// temporary directories, the account on the server, the machine's own key,
// the backup set over Q:\bench.
bool ConfigureMachine(const testserver_testing::ServerProcess& server) {
  std::string configDirectory, tempDirectory;
  if (!testing_support::MakeConfigAndTempDirectories(&configDirectory, &tempDirectory)) return false;
  testing_support::InitServiceSettings();
  testing_support::WriteLocalServerOptions(server.ClientPort(), server.DataPort());
  // E2E_LOGLEVEL=5 makes the service log each file it restores and sends,
  // with times, to see where a step's time goes; it costs time of its own.
  if (const char* level = std::getenv("E2E_LOGLEVEL"))
    SettingsSection("options", false).SetInt("loglevel", std::atoi(level));
  SettingsSection("state", true).SetInt("partnerid", std::atoi(kPartner));
  testing_support::ReloadServiceSettings();
  SetAccountUserName(kUserName);
  SetAccountPassword(kPassword);
  MemoryBuffer key(0);
  if (!DeriveKeysFromPassphrase(wxString::FromUTF8("bench pass phrase"), &key, nullptr, nullptr) ||
      !SaveUserKey(key))
    return false;
  SetEncryptionType(kEncryptionType);
  SetSetEncrypt(true);
  ConfigurationStore store(false);
  BackupSet set;
  set.name = "Bench";
  set.selected = true;
  set.AddPath("Q:\\bench", kSelectionIncluded);
  store.sets->sets.push_back(set);
  return store.Save();
}

bool PrepareRestic(const std::string& drive) {
  if (std::system("command -v restic > /dev/null 2>&1") != 0) {
    std::printf("restic is not installed: no comparison\n");
    return false;
  }
  g_run.resticRepository = fs::path(drive) / "restic";
  setenv("RESTIC_PASSWORD", "end-to-end-benchmark", 1);
  setenv("RESTIC_REPOSITORY", g_run.resticRepository.c_str(), 1);
  setenv("RESTIC_CACHE_DIR", (drive + "/restic-cache").c_str(), 1);
  return std::system("restic init --quiet > /dev/null") == 0;
}

// A ratio read beside what the host took from each side of it.
void PrintStolen(const Step& ours, const Step& restic) {
  if (ours.stolenPercent >= 0 && restic.stolenPercent >= 0)
    std::printf("  CPU time taken by the host meanwhile: ours %.1f%%, restic %.1f%%\n", ours.stolenPercent,
                restic.stolenPercent);
}

// One figure of ours beside restic's and their ratio; dashes for what was
// not measured.
void PrintPair(double ours, double restic, const char* format) {
  char cell[32];
  for (const double value : {ours, restic}) {
    if (value >= 0) std::snprintf(cell, sizeof cell, format, value);
    else std::snprintf(cell, sizeof cell, "-");
    std::printf(" %10s", cell);
  }
  if (ours >= 0 && restic > 0) std::printf(" %7.2f", ours / restic);
  else std::printf(" %7s", "-");
}

// Every step's seconds, CPU seconds and store growth, ours beside restic's.
void PrintSteps() {
  const Run& r = g_run;
  const struct {
    const char* name;
    const Step& ours;
    const Step& restic;
  } steps[] = {{"backup", r.ourBackup, r.resticBackup},
               {"rescan", r.ourRescan, r.resticRescan},
               {"edit backup", r.ourEdit, r.resticEdit},
               {"restore", r.ourRestore, r.resticRestore}};
  std::printf("%-12s %10s %10s %7s | %10s %10s %7s | %10s %10s %7s\n", "step", "ours s", "restic s", "ratio",
              "ours CPU s", "restic CPU", "ratio", "ours MB+", "restic MB+", "ratio");
  for (const auto& step : steps) {
    if (!step.ours.ran && !step.restic.ran) continue;
    const auto seconds = [](const Step& s) { return s.ran ? s.seconds : -1; };
    const auto cpu = [](const Step& s) { return s.ran ? s.cpuSeconds : -1; };
    const auto stored = [](const Step& s) { return s.ran && s.stored >= 0 ? static_cast<double>(s.stored) / 1e6 : -1; };
    std::printf("%-12s", step.name);
    PrintPair(seconds(step.ours), seconds(step.restic), "%.2f");
    std::printf(" |");
    PrintPair(cpu(step.ours), cpu(step.restic), "%.2f");
    std::printf(" |");
    // Three places: a rescan adds kilobytes, whose ratio would otherwise
    // stand beside two zeros.
    PrintPair(stored(step.ours), stored(step.restic), "%.3f");
    std::printf("\n");
  }
  std::printf("(ratio: ours / restic; MB+: what the test server's store or restic's repository grew by)\n");
}

// The figures against the goals.
void Summarise() {
  const Run& r = g_run;
  std::printf("\n");
  PrintSteps();
  std::printf("\n");
  if (r.ourBackup.ran && r.resticBackup.ran) {
    const double sentRate = r.ourBackup.Rate() * 12 / 9;
    std::printf("backup: ours %.1f MB/s of data (%.1f MB/s counting the 12/9 coding), restic %.1f MB/s: "
                "ratio %.2f counting the coding (goal: at least 1.0), %.2f of data alone\n",
                r.ourBackup.Rate(), sentRate, r.resticBackup.Rate(), sentRate / r.resticBackup.Rate(),
                r.ourBackup.Rate() / r.resticBackup.Rate());
    PrintStolen(r.ourBackup, r.resticBackup);
  }
  if (r.ourRescan.ran && r.resticRescan.ran) {
    std::printf("rescan: ours %.2f s, restic %.2f s: ratio %.2f of restic's time\n", r.ourRescan.seconds,
                r.resticRescan.seconds, r.ourRescan.seconds / r.resticRescan.seconds);
    PrintStolen(r.ourRescan, r.resticRescan);
  }
  if (r.ourEdit.ran && r.resticEdit.ran && r.resticEdit.sent > 0) {
    std::printf("edit of %d pages: ours sent %lld bytes, restic added %lld bytes: ratio %.2f "
                "(goal: at most 0.02)\n",
                kEdits, static_cast<long long>(r.ourEdit.sent), static_cast<long long>(r.resticEdit.sent),
                static_cast<double>(r.ourEdit.sent) / static_cast<double>(r.resticEdit.sent));
  }
  if (r.ourRestore.ran && r.resticRestore.ran) {
    std::printf("restore: ours %.1f MB/s, restic %.1f MB/s: ratio %.2f (goal: at least 1.0)\n", r.ourRestore.Rate(),
                r.resticRestore.Rate(), r.ourRestore.Rate() / r.resticRestore.Rate());
    PrintStolen(r.ourRestore, r.resticRestore);
  }
  long peak = -1;
  for (const Step* step : {&r.ourBackup, &r.ourRescan, &r.ourEdit, &r.ourRestore})
    peak = std::max(peak, step->peakKb);
  if (peak >= 0) {
    const auto mb = [](long kb) { return static_cast<double>(kb) / 1024; };
    std::printf("service peak memory: backup %.0f MB, rescan %.0f MB, edit %.0f MB, restore %.0f MB "
                "(goal: at most 250 MB)\n",
                mb(r.ourBackup.peakKb), mb(r.ourRescan.peakKb), mb(r.ourEdit.peakKb), mb(r.ourRestore.peakKb));
  }
  if (r.ourBackup.ran) {
    // The line bench/memory-slope reads: keep its words.
    const auto mb = [](long kb) { return static_cast<double>(kb) / 1024; };
    std::printf("first backup memory: %d small files, before %.1f MB, peak %.1f MB, after %.1f MB "
                "(after - before %+.1f MB; goal: within 50 MB)\n",
                r.sizes.files, mb(r.ourBackup.rssBeforeKb), mb(r.ourBackup.peakKb), mb(r.ourBackup.rssAfterKb),
                mb(r.ourBackup.rssAfterKb - r.ourBackup.rssBeforeKb));
  }
}

}  // namespace

int main(int argc, char** argv) {
  platform::SetUtf8Locale();
  benchmark::Initialize(&argc, argv);
  ParseSizes(argc, argv, g_run.sizes);
  platform::testing::ScopedMachineRoot root;
  wxInitializer framework;
  if (!framework.IsOk()) return 1;
  wxLog::EnableLogging(false);
  testing_support::ScopedBranding branding;
  platform::testing::AdoptOrphans();

  Layout& layout = g_run.layout;
  testing_support::MakeDataDirectory("data", &layout.data);
  layout.drive = fs::path(layout.data).parent_path().string();

  const testserver_testing::ServerSetup setup = testserver_testing::PrepareServer(
      platform::testing::MakeTestDirectory("server"),
      std::string("account ") + kPartner + " " + kUserName + "\npassword " + kPassword + "\nquota -1\n");
  auto server = std::make_unique<testserver_testing::ServerProcess>(setup);
  if (!server->Ready()) return 1;
  g_run.server = server.get();
  g_run.store = setup.stateDirectory;
  testing_support::WriteExtraRoots(setup.caPem);
  if (!ConfigureMachine(*server)) {
    std::fprintf(stderr, "cannot configure the machine\n");
    return 1;
  }

  Clock::time_point start = Clock::now();
  g_run.files = MakeSource(layout, g_run.sizes);
  for (const SourceFile& file : g_run.files) g_run.totalBytes += file.size;
  std::printf("data: a file of %lld bytes and %d small files (%lld bytes in all), made in %.1f s\n",
              static_cast<long long>(g_run.sizes.largeBytes), g_run.sizes.files,
              static_cast<long long>(g_run.totalBytes), Seconds(Clock::now() - start));
  const bool restic = PrepareRestic(layout.drive);

  if (!testing_support::WriteMonitorServiceKey(FILTER_DAEMON_PATH, layout.data)) return 1;
  // fanotify, as users run the monitor (inotify only where the kernel refuses).
  platform::testing::ChildProcess monitor(FILTER_DAEMON_PATH, {});
  if (!monitor.Started()) return 1;
  platform::testing::ChildProcess service(SERVICE_HOST_PATH, {"/d"});
  if (!service.Started()) {
    monitor.End(std::chrono::seconds(10));
    return 1;
  }
  g_run.service = service.Id();
  auto pipe = std::make_unique<TallyThread>();
  g_run.pipe = pipe.get();
  if (pipe->Tally().WaitConnected(std::chrono::seconds(30))) {
    // The phases depend on each other and run in this order, once each:
    // a repetition of one would measure another step than its name says.
    const auto add = [](const char* name, void (*function)(benchmark::State&)) {
      benchmark::RegisterBenchmark(name, function)
          ->Iterations(1)
          ->Repetitions(1)
          ->UseManualTime()
          ->Unit(benchmark::kSecond);
    };
    add("OurBackup", OurBackup);
    if (restic) add("ResticBackup", ResticBackup);
    add("OurRescan", OurRescan);
    if (restic) add("ResticRescan", ResticRescan);
    benchmark::RegisterBenchmark("Edit", [](benchmark::State& state) {
      for (auto _ : state) EditLargeFile(g_run.layout, g_run.sizes.largeBytes);
    })->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond);
    add("OurEditBackup", OurEditBackup);
    if (restic) add("ResticEditBackup", ResticEditBackup);
    add("OurRestore", OurRestore);
    if (restic) add("ResticRestore", ResticRestore);
    const Clock::time_point stepsStart = Clock::now();
    benchmark::RunSpecifiedBenchmarks();
    std::printf("steps: %.1f s from the first backup's start to the last restore's end\n",
                Seconds(Clock::now() - stepsStart));
    Summarise();
    std::fflush(stdout);
    if (g_run.ourRestore.ran && g_run.resticRestore.ran) CheckRestores();
  } else {
    std::fprintf(stderr, "the service's pipe did not answer\n");
  }

  pipe.reset();
  const platform::testing::ChildExit serviceExit = service.End(std::chrono::seconds(60));
  const platform::testing::ChildExit monitorExit = monitor.End(std::chrono::seconds(10));
  const int serverExit = server->Terminate();
  server.reset();
  if (serviceExit.Code() != 0 || monitorExit.Code() != 0 || serverExit != 0)
    std::printf("stopped: service %s, monitor %s, server exited with %d\n", serviceExit.Describe().c_str(),
                monitorExit.Describe().c_str(), serverExit);
  // The data, the restores, the store and the repository go once every
  // step and its summary is out, and the time they take is told apart, so
  // that timing the whole program does not count gigabytes of removal as
  // work of the product or of restic; the root's destructor removes what
  // little is left.
  std::fflush(stdout);
  start = Clock::now();
  std::error_code ignored;
  fs::remove_all(layout.drive, ignored);
  fs::remove_all(setup.directory, ignored);
  std::printf("removal of the data, the restores, the store and the repository: %.1f s (after the steps)\n",
              Seconds(Clock::now() - start));
  benchmark::Shutdown();
  return 0;
}
