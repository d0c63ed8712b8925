// The full backup-set scan over an unchanged tree of 100,000 files, with
// find(1) over the same tree as the yardstick.
//
// The program makes a machine root of its own before anything else, builds
// the tree in it once (1,000 folders of 100 small files) on drive Q:, with
// the data directory (and so cache.dat) in Q:\State and the configuration
// directory in Q:\Config beside the tree, and
// makes one set that selects the tree. A first full scan fills cache.dat and
// warms the system's caches; each iteration of the scan benchmark then scans
// the tree again, as the service does when a full scan is due.
//
// find runs twice over the tree, each time as a process of its own with its
// output going to /dev/null:
//
//   Find          plain `find <tree>`: it reads the directories and decides
//                 from the entries' types alone, so it never looks at a
//                 file's metadata. The floor no walk that must report
//                 attributes can reach.
//   FindWithStat  `find <tree> -printf '%s %T@\n'`: it also reads every
//                 entry's size and modification time, one stat per entry,
//                 as the scan must to fill each entry's find record
//                 (attributes, size and times). The fair comparison.
//
// All report files per second; the end prints the scan's rate against
// each find's. Times are wall-clock times: find runs in another process.
//
// Then the whole selection step of a backup run over the same unchanged
// tree, as the run does it after a backup that sent every file: the scan
// cache refreshed, the files selected from it, the file states brought in
// line with the manifest (which holds all 100,000 with the time of their
// last backup, so every file is in state 1) and every file classified,
// which looks at each file once and, the change journal being empty, sends
// nothing:
//
//   SelectionStep            no rescan due: the files come from the cache.
//   SelectionStepWithRescan  a full set scan due first (the rescan timer).
//
// Each reports files per second and the peak resident memory it added, as
// MB per million files: the heap's free pages are handed back to the system
// and the manifest's name cache dropped before each step, so each counts
// all it needs. Beside them restic (Debian's package) backs the
// same tree up to a local repository: a first backup in the setup, then
// each iteration a second one, restic's rescan of an unchanged tree, which
// it reads against its previous snapshot:
//
//   ResticRescan             `restic backup <tree>`, another process.
//
// The end prints both selection rates against restic's (goal: at least
// 2.0) and the memory per million files (goal: at most 250 MB). Without a
// restic on the PATH the comparison is skipped.
#include "bench/BenchmarkEnvironment.h"
#include "common/foundation/RegistryKey.h"
#include "common/foundation/StatMachine.h"
#include "common/foundation/VolumeTable.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/BackupSet.h"
#include "common/settings/ConfigurationStore.h"
#include "common/settings/FileLocations.h"
#include "common/settings/OptionsSettings.h"
#include "common/settings/SettingsSection.h"
#include "common/settings/SystemExclusions.h"
#include "backup/run/SelectionScan.h"
#include "bench/ProcessStatus.h"
#include "bench/RateReporter.h"
#include "common/foundation/DataHelpers.h"
#include "common/settings/FileLocations.h"
#include "common/state/BackupSetScan.h"
#include "common/state/FileStateStore.h"
#include "common/state/HistoryStore.h"
#include "common/state/PatchInfo.h"
#include "common/state/ScanCache.h"
#include "common/state/SqliteManifest.h"
#include "common/state/StateDatabase.h"
#include "common/testing/ScopedBranding.h"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 100;
constexpr int64_t kFiles = static_cast<int64_t>(kFolders) * kFilesPerFolder;
// The counters the closing lines read back.
constexpr char kFilesPerSecond[] = "files_per_second";
constexpr char kPeakPerMillion[] = "peak_MB_per_million_files";

// The cipher block of an AES account: every file's stored size is its size
// padded to it.
constexpr int32_t kAesBlock = 16;
constexpr uint32_t kBackupTime = 1000;

std::string Numbered(const char* prefix, int number) {
  char name[32];
  std::snprintf(name, sizeof(name), "%s%04d", prefix, number);
  return name;
}

void BuildTree(const std::string& tree) {
  for (int folder = 0; folder < kFolders; ++folder) {
    const std::string directory = tree + "/" + Numbered("d", folder);
    fs::create_directories(directory);
    for (int file = 0; file < kFilesPerFolder; ++file) {
      std::ofstream(directory + "/" + Numbered("f", file) + ".txt") << "sixteen bytes.\n";
    }
  }
}

double Seconds(std::chrono::steady_clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

// Runs the body once per iteration and reports files per second.
template <typename Body>
void MeasureFiles(benchmark::State& state, Body body) {
  int64_t files = 0;
  for (auto _ : state) files += body();
  state.counters[kFilesPerSecond] = benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsRate);
}

void FullSetScan(benchmark::State& state, ConfigurationStore* store) {
  ConcreteStatMachine provider;
  MeasureFiles(state, [&]() -> int64_t {
    int32_t count = 0;
    ScanBackupSetContents(store, &provider, nullptr, &count);
    return count;
  });
}

// Runs the shell command once per iteration; each run counts the tree's
// files.
void RunPerIteration(benchmark::State& state, const std::string& command) {
  MeasureFiles(state, [&]() -> int64_t {
    if (std::system(command.c_str()) != 0) state.SkipWithError(("failed: " + command).c_str());
    return kFiles;
  });
}

void ResetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Hands the heap's free pages back to the system, so that a step's peak
// over the resident size before it is what the step itself needs, not
// less because it reuses what the setup or an earlier step freed.
void ReleaseFreeHeap() { malloc_trim(0); }

// The run's steps from the scan cache's refresh to the classification, as
// a run calls them; the number of files classified.
int64_t SelectionStep(ConfigurationStore* store, SqliteManifest* manifest, bool rescan) {
  if (rescan) SetSetScan(true);
  SelectionRun run;
  run.configuration = store;
  run.startTime = static_cast<int64_t>(GetCurrentFileTime());
  auto t0 = std::chrono::steady_clock::now();
  auto lap = [&](const char* what) {
    const auto now = std::chrono::steady_clock::now();
    if (getenv("SCAN_LAPS")) {
      std::fprintf(stderr, "%s %.3f s, peak %ld kB, now %ld kB\n", what, Seconds(now - t0), StatusKilobytes("VmHWM"),
                   StatusKilobytes("VmRSS"));
      ResetPeakMemory();
    }
    t0 = now;
  };
  ScanCache cache;
  PathSet rescanSet;
  lap("open");
  if (RefreshScanCache(run, cache, rescanSet, false, nullptr, VssComponentFileMap()) != 0) {
    std::fprintf(stderr, "the scan cache's refresh failed\n");
    return 0;
  }

  lap("refresh");
  RunFileSet files;
  {
    SetMembershipMap membership;
    SelectFiles(run, cache, files, membership);
    lap("select");
  }
  lap("membership freed");
  FileStateStore states;
  RunFileSet rollback;
  if (!states.SynchronizeFileStates(*manifest, files, rollback, true)) return 0;
  lap("synchronize");

  ClassificationRun classification;
  classification.manifest = manifest;
  classification.rollback = &rollback;
  const PathSet unreachable;
  classification.unreachableShares = &unreachable;
  classification.snapshotTime = static_cast<int64_t>(GetCurrentFileTime());
  classification.cipherBlock = kAesBlock;
  HistoryEntry history;
  RunDetails details;
  PrepareList prepare;
  int64_t total = 0;
  int64_t estimate = 0;
  ClassifyFiles(classification, files, states, history, details, prepare, total, estimate);
  lap("classify");
  // Nothing changed: every file is counted and none is to send.
  if (!prepare.empty() || !details.map.empty()) return 0;
  return history.files;
}

void MeasureSelection(benchmark::State& state, ConfigurationStore* store, SqliteManifest* manifest, bool rescan) {
  long peak = 0;
  MeasureFiles(state, [&]() -> int64_t {
    // The run builds the manifest's name cache itself: the step counts it.
    manifest->SetFileCacheEnabled(true);
    ReleaseFreeHeap();
    const long before = StatusKilobytes("VmRSS");
    ResetPeakMemory();
    const int64_t files = SelectionStep(store, manifest, rescan);
    peak = std::max(peak, StatusKilobytes("VmHWM") - before);
    if (files != kFiles) state.SkipWithError("the step did not classify every file as unchanged");
    return files;
  });
  state.counters[kPeakPerMillion] = static_cast<double>(peak) / 1024 * (1e6 / kFiles);
}

void Selection(benchmark::State& state, ConfigurationStore* store, SqliteManifest* manifest) {
  MeasureSelection(state, store, manifest, false);
}

void SelectionWithRescan(benchmark::State& state, ConfigurationStore* store, SqliteManifest* manifest) {
  MeasureSelection(state, store, manifest, true);
}

void ResticRescan(benchmark::State& state, const std::string& command) {
  RunPerIteration(state, command);
}

// The manifest holds every file of the tree as sent at kBackupTime, and
// the file states say so: the state after a backup that sent them all.
bool RecordTreeAsBackedUp(const std::string& tree, SqliteManifest* manifest) {
  std::vector<ManifestPatch> batch;
  FilePatchTimes states;
  const uint32_t mtime = static_cast<uint32_t>(std::time(nullptr) + 3600);
  for (int folder = 0; folder < kFolders; ++folder) {
    for (int file = 0; file < kFilesPerFolder; ++file) {
      const wxString path =
          wxString::FromUTF8("Q:\\Tree\\" + Numbered("d", folder) + "\\" + Numbered("f", file) + ".txt");
      const int64_t size = static_cast<int64_t>(fs::file_size(tree + "/" + Numbered("d", folder) + "/" +
                                                              Numbered("f", file) + ".txt"));
      ManifestPatch patch;
      patch.path = path;
      patch.patch = PatchInfo(kBackupTime, 1, mtime, size + kAesBlock - size % kAesBlock, size, "00", size, 0);
      batch.push_back(patch);
      states.emplace_back(path, kBackupTime);
    }
    if (batch.size() >= 10000) {
      if (!manifest->AddPatches(batch)) return false;
      batch.clear();
    }
  }
  if (!batch.empty() && !manifest->AddPatches(batch)) return false;
  FileStateStore store;
  return store.SetFileStatesAndPatchTimes(states, FileStateStore::kStateBackedUp);
}

// A local restic repository beside the tree with a first backup of it; the
// command of the second, timed backup, or empty without restic.
std::string PrepareRestic(const std::string& drive, const std::string& tree) {
  if (std::system("command -v restic > /dev/null 2>&1") != 0) {
    std::printf("restic is not installed: no comparison\n");
    return std::string();
  }
  setenv("RESTIC_PASSWORD", "scan-benchmark", 1);
  setenv("RESTIC_REPOSITORY", (drive + "/Restic").c_str(), 1);
  setenv("RESTIC_CACHE_DIR", (drive + "/ResticCache").c_str(), 1);
  const std::string backup = "restic backup --quiet '" + tree + "' > /dev/null";
  const auto start = std::chrono::steady_clock::now();
  if (std::system("restic init --quiet > /dev/null") != 0 || std::system(backup.c_str()) != 0) {
    std::printf("restic could not back the tree up: no comparison\n");
    return std::string();
  }
  std::printf("restic: first backup in %.1f s\n", Seconds(std::chrono::steady_clock::now() - start));
  return backup;
}

void Find(benchmark::State& state, const std::string& tree) {
  RunPerIteration(state, "find '" + tree + "' > /dev/null");
}

void FindWithStat(benchmark::State& state, const std::string& tree) {
  RunPerIteration(state, "find '" + tree + "' -printf '%s %T@\\n' > /dev/null");
}

}  // namespace

int main(int argc, char** argv) {
  BenchmarkEnvironment environment(&argc, argv);
  if (!environment.Start()) return 1;
  testing_support::ScopedBranding branding;

  const std::string& drive = environment.Drive();
  const std::string tree = drive + "/Tree";
  fs::create_directories(drive + "/State");
  fs::create_directories(drive + "/Config");
  {
    RegistryKey product(GetMachineRegistryPath());
    if (!product.Create() || !product.SetStringValue(GetDataPathValueName(), "Q:\\State") ||
        !product.SetStringValue(GetConfigPathValueName(), "Q:\\Config")) {
      std::fprintf(stderr, "cannot write the data and configuration directories\n");
      return 1;
    }
  }
  RefreshVolumeTable();
  InitOptionsSettings();
  InitStateSettings(false);
  InitExclusionTrees();

  auto start = std::chrono::steady_clock::now();
  BuildTree(tree);
  std::printf("tree: %lld files in %d folders, built in %.1f s\n", static_cast<long long>(kFiles), kFolders,
              Seconds(std::chrono::steady_clock::now() - start));

  int exitCode = 0;
  {
    ConfigurationStore store(true);
    const SelectionTree files({{"Q:\\Tree", kSelectionIncluded}}, false);
    const SelectionTree vss(SelectionEntryList(), false);
    store.sets->sets.push_back(BackupSet("Tree", {}, "00000000-0000-4000-8000-000000000001", BackupSetRuleArray(),
                                         files, vss, false, true, false, false, false, false, -1));

    ConcreteStatMachine provider;
    int32_t count = 0;
    start = std::chrono::steady_clock::now();
    ScanBackupSetContents(&store, &provider, nullptr, &count);
    std::printf("warm-up full scan (empty cache.dat): %d files in %.3f s\n", count,
                Seconds(std::chrono::steady_clock::now() - start));
    if (count != kFiles) {
      std::fprintf(stderr, "the warm-up scan found %d files, not %lld\n", count, static_cast<long long>(kFiles));
      exitCode = 1;
    } else {
      benchmark::RegisterBenchmark("FullSetScan", FullSetScan, &store)->UseRealTime()->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark("Find", Find, tree)->UseRealTime()->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark("FindWithStat", FindWithStat, tree)->UseRealTime()->Unit(benchmark::kMillisecond);

      if (!PrepareStateDatabase()) {
        std::fprintf(stderr, "cannot prepare the state database\n");
        exitCode = 1;
      }
      SqliteManifestRef manifest = SqliteManifest::Create(GetDataFilePath(kDataManifest), false);
      start = std::chrono::steady_clock::now();
      if (exitCode == 0 && (!manifest->IsOpen() || !RecordTreeAsBackedUp(tree, manifest.get()))) {
        std::fprintf(stderr, "cannot record the tree as backed up\n");
        exitCode = 1;
      }
      std::printf("manifest and file states of the tree recorded in %.1f s\n",
                  Seconds(std::chrono::steady_clock::now() - start));
      const std::string restic = exitCode == 0 ? PrepareRestic(drive, tree) : std::string();
      if (exitCode == 0) {
        benchmark::RegisterBenchmark("SelectionStep", Selection, &store, manifest.get())
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("SelectionStepWithRescan", SelectionWithRescan, &store, manifest.get())
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        if (!restic.empty())
          benchmark::RegisterBenchmark("ResticRescan", ResticRescan, restic)->UseRealTime()->Unit(
              benchmark::kMillisecond);
      }
      // The closing ratios come from the rows the library reported, so
      // that they match them whatever the repetitions.
      RateReporter reporter;
      benchmark::RunSpecifiedBenchmarks(&reporter);
      const auto rate = [&](const char* name) { return reporter.Value(name, kFilesPerSecond); };
      const double scanRate = rate("FullSetScan");
      const double findRate = rate("Find");
      const double findWithStatRate = rate("FindWithStat");
      const double resticRate = rate("ResticRescan");
      if (scanRate > 0 && findRate > 0) {
        std::printf("scan %.0f files/s, find %.0f files/s: ratio %.2f (goal: at least 0.50)\n", scanRate,
                    findRate, scanRate / findRate);
      }
      if (scanRate > 0 && findWithStatRate > 0) {
        std::printf("scan %.0f files/s, find with stat %.0f files/s: ratio %.2f\n", scanRate, findWithStatRate,
                    scanRate / findWithStatRate);
      }
      const struct {
        const char* name;
        double rate;
        double peakPerMillion;
      } steps[] = {{"selection step", rate("SelectionStep"), reporter.Value("SelectionStep", kPeakPerMillion)},
                   {"selection step with a full rescan", rate("SelectionStepWithRescan"),
                    reporter.Value("SelectionStepWithRescan", kPeakPerMillion)}};
      for (const auto& step : steps) {
        if (step.rate <= 0) continue;
        std::printf("%s: %.0f files/s, peak memory %.0f MB per million files (goal: at most 250)\n", step.name,
                    step.rate, step.peakPerMillion);
        if (resticRate > 0) {
          std::printf("%s %.0f files/s, restic rescan %.0f files/s: ratio %.2f (goal: at least 2.0)\n", step.name,
                      step.rate, resticRate, step.rate / resticRate);
        }
      }
    }
  }

  ReleaseExclusionTrees();
  ReleaseStateSettings();
  ReleaseOptionsSettings();
  benchmark::Shutdown();
  return exitCode;
}
