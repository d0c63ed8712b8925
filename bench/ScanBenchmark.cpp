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
#include "common/state/BackupSetScan.h"
#include "common/testing/ScopedBranding.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 100;
constexpr int64_t kFiles = static_cast<int64_t>(kFolders) * kFilesPerFolder;

// The rates the benchmarks measured last, for the closing ratios.
double g_scanRate = 0;
double g_findRate = 0;
double g_findWithStatRate = 0;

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

// Runs the body once per iteration and reports files per second; returns
// the rate over all iterations.
template <typename Body>
double MeasureFiles(benchmark::State& state, Body body) {
  int64_t files = 0;
  std::chrono::steady_clock::duration spent{};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    files += body();
    spent += std::chrono::steady_clock::now() - start;
  }
  state.counters["files_per_second"] = benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsRate);
  return static_cast<double>(files) / Seconds(spent);
}

void FullSetScan(benchmark::State& state, ConfigurationStore* store) {
  ConcreteStatMachine provider;
  g_scanRate = MeasureFiles(state, [&]() -> int64_t {
    int32_t count = 0;
    ScanBackupSetContents(store, &provider, nullptr, &count);
    return count;
  });
}

// Runs the shell command once per iteration; each run counts the tree's
// files.
double RunPerIteration(benchmark::State& state, const std::string& command) {
  return MeasureFiles(state, [&]() -> int64_t {
    if (std::system(command.c_str()) != 0) state.SkipWithError("find failed");
    return kFiles;
  });
}

void Find(benchmark::State& state, const std::string& tree) {
  g_findRate = RunPerIteration(state, "find '" + tree + "' > /dev/null");
}

void FindWithStat(benchmark::State& state, const std::string& tree) {
  g_findWithStatRate = RunPerIteration(state, "find '" + tree + "' -printf '%s %T@\\n' > /dev/null");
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
      benchmark::RunSpecifiedBenchmarks();
      if (g_scanRate > 0 && g_findRate > 0) {
        std::printf("scan %.0f files/s, find %.0f files/s: ratio %.2f (goal: at least 0.50)\n", g_scanRate,
                    g_findRate, g_scanRate / g_findRate);
      }
      if (g_scanRate > 0 && g_findWithStatRate > 0) {
        std::printf("scan %.0f files/s, find with stat %.0f files/s: ratio %.2f\n", g_scanRate, g_findWithStatRate,
                    g_scanRate / g_findWithStatRate);
      }
    }
  }

  ReleaseExclusionTrees();
  ReleaseStateSettings();
  ReleaseOptionsSettings();
  benchmark::Shutdown();
  return exitCode;
}
