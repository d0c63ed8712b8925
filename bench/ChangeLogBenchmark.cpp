// Parsing a change log into a fresh change journal.
//
// The program makes a machine root of its own, with the data directory
// (changes.dat, cache.dat and the log) in Q:\data, the state and options
// sections, the volume table and the system exclusions, as the service has
// them when it parses. The log is written once, before any timing, as the
// change monitor writes it (UTF-16LE lines): N operations on 100,000 files
// below Q:\bench, each file created first, then writes of 4 KiB pages with
// a truncate every tenth operation.
//
// Each run deletes changes.dat and cache.dat, empties the id cache (its ids
// belong to the journal just deleted) and parses the log; it reports the
// seconds, the operations per second, and the process's resident memory
// before the parse and its peak during it (the high-water mark is reset
// before each run where the kernel allows it). Three sizes, 250,000,
// 500,000 and 1,000,000 operations on the same 100,000 files, show whether
// memory grows with the operations beyond what the id cache and the path
// sets hold for the files. Goal: at least 200,000 operations per second on
// 1,000,000 operations.
#include "backup/changes/ChangedFileIdCache.h"
#include "backup/changes/ChangesResults.h"
#include "backup/changes/ParseFilterLog.h"
#include "bench/BenchmarkEnvironment.h"
#include "bench/ProcessStatus.h"
#include "common/database/SqliteDatabase.h"
#include "common/foundation/RegistryKey.h"
#include "common/foundation/VolumeTable.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/FileLocations.h"
#include "common/settings/OptionsSettings.h"
#include "common/settings/SettingsSection.h"
#include "common/settings/SystemExclusions.h"
#include "common/testing/ScopedBranding.h"
#include "platform/files.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr int64_t kFiles = 100000;
constexpr const char* kLogName = "filter_raw.log.1";

std::string g_dataDirectory;  // Linux path of Q:\data
std::string g_device;         // Q:'s NT device name

// The process's CPU time so far (user and system), in seconds.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

bool ResetPeakMemory() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.close();
  return static_cast<bool>(clear);
}

// ASCII text as UTF-16LE, appended.
void AppendUtf16(std::string& out, const std::string& ascii) {
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
}

std::string Hex8(uint64_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08" PRIx64, value & 0xFFFFFFFFu);
  return text;
}

// Writes the log of `operations` lines; the file's size in bytes, or -1.
int64_t WriteLog(int64_t operations) {
  std::ofstream out(g_dataDirectory + "/" + kLogName, std::ios::binary | std::ios::trunc);
  const int64_t baseTime = 133000000000000000;
  std::string chunk;
  for (int64_t i = 0; i < operations; ++i) {
    const int64_t file = i % kFiles;
    std::string line = std::to_string(baseTime + i) + "|" + g_device + "|\\bench\\folder" +
                       std::to_string(file / 100) + "\\file" + std::to_string(file) + ".dat|";
    const uint64_t offset = static_cast<uint64_t>(i / kFiles) * 4096;
    if (i < kFiles)
      line += "CREATE|";
    else if (i % 10 == 0)
      line += "TRUNCATE|" + Hex8(offset >> 32) + "-" + Hex8(offset) + "/" + Hex8(0) + "-" + Hex8(offset + 4096);
    else
      line += "WRITE|" + Hex8(offset >> 32) + "-" + Hex8(offset) + "/" + Hex8(4096);
    line += "\n";
    AppendUtf16(chunk, line);
    if (chunk.size() > (1u << 20)) {
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      chunk.clear();
    }
  }
  out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  out.close();
  return out ? static_cast<int64_t>(fs::file_size(g_dataDirectory + "/" + kLogName)) : -1;
}

int64_t CountOperations() {
  SqliteDatabase db;
  db.Open(GetDataFilePath(kDataChangeJournal));
  return db.ExecuteScalar("SELECT COUNT(*) FROM ops");
}

void ParseChangeLog(benchmark::State& state) {
  const int64_t operations = state.range(0);
  fixFilterCase = state.range(1) != 0;
  const int64_t logBytes = WriteLog(operations);
  if (logBytes < 0) {
    state.SkipWithError("cannot write the log");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    for (const char* name : {"changes.dat", "changes.dat-journal", "cache.dat", "cache.dat-journal"})
      fs::remove(g_dataDirectory + "/" + name);
    ChangedFileIdCache::Instance().Clear();
    const bool peakReset = ResetPeakMemory();
    const long before = StatusKilobytes("VmRSS");
    state.ResumeTiming();

    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = CpuSeconds();
    int64_t blindTime = -1;
    bool shutdownSeen = false;
    const int32_t result = ParseFilterLog("Q:\\data\\" + wxString(kLogName), blindTime, shutdownSeen);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpuSeconds = CpuSeconds() - cpuStart;

    state.PauseTiming();
    const long peak = StatusKilobytes("VmHWM");
    // Every line is one row: the creates and truncates among them.
    const int64_t stored = CountOperations();
    if (result != state_result::kResultOk || stored != operations) {
      std::fprintf(stderr, "result 0x%08x, %lld operations stored\n", static_cast<unsigned>(result),
                   static_cast<long long>(stored));
      state.SkipWithError("the parse failed");
      break;
    }
    state.counters["seconds"] = seconds;
    state.counters["operations_per_second"] = static_cast<double>(operations) / seconds;
    state.counters["operations_per_cpu_second"] = static_cast<double>(operations) / cpuSeconds;
    state.counters["peak_rss_mb"] = static_cast<double>(peak) / 1024.0;
    state.counters["rss_before_mb"] = static_cast<double>(before) / 1024.0;
    std::printf(
        "%lld operations on %lld files (%.1f MB of log): %.2f s, %.0f operations/s (%.2f s of CPU, %.0f "
        "operations per CPU second); memory before %.1f MB, peak "
        "%.1f MB%s; %zu ids cached; paths normalised: %s\n",
        static_cast<long long>(operations), static_cast<long long>(kFiles), static_cast<double>(logBytes) / 1e6,
        seconds, static_cast<double>(operations) / seconds, cpuSeconds, static_cast<double>(operations) / cpuSeconds,
        before / 1024.0, peak / 1024.0,
        peakReset ? "" : " (peak since the program's start)", ChangedFileIdCache::Instance().Size(),
        fixFilterCase ? "yes" : "no");
    std::fflush(stdout);
    state.ResumeTiming();
  }
  fs::remove(g_dataDirectory + "/" + kLogName);
}

}  // namespace

int main(int argc, char** argv) {
  BenchmarkEnvironment environment(&argc, argv);
  if (!environment.Start()) return 1;
  testing_support::ScopedBranding branding;

  g_dataDirectory = environment.Drive() + "/data";
  fs::create_directories(g_dataDirectory);
  RegistryKey product(GetMachineRegistryPath());
  if (!product.Create() || !product.SetStringValue(GetDataPathValueName(), "Q:\\data")) {
    std::fprintf(stderr, "cannot set the data directory\n");
    return 1;
  }
  InitOptionsSettings();
  InitStateSettings(false);
  RefreshVolumeTable();
  InitExclusionTrees();
  // The tree is built on first use; the service has it long before a parse.
  IsSystemExclusion("Q:\\bench");
  g_device = std::string(SplitDevicePath("Q:\\").device.utf8_str());
  if (g_device.empty()) {
    std::fprintf(stderr, "Q: has no device\n");
    return 1;
  }
  benchmark::RegisterBenchmark("ParseFilterLog", ParseChangeLog)
      ->Args({250000, 0})
      ->Args({500000, 0})
      ->Args({1000000, 0})
      ->Args({1000000, 1})
      ->Iterations(1)
      ->UseRealTime()
      ->Unit(benchmark::kSecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ReleaseExclusionTrees();
  ReleaseStateSettings();
  ReleaseOptionsSettings();
  return 0;
}
