// Loading the servers' manifest stream into a fresh manifest.
//
// The stream is made as it is read: a USER section and a FILES section of
// N file records (names in ascending order, as a folder tree gives them;
// one or two full-form patch lines each, alternately, and the record sum),
// so the input itself takes no memory. Each run loads it into a new, empty
// manifest file in a machine root of the program's own, on drive Q:, and
// reports the seconds, the records per second and the process's peak
// resident memory during the load (its high-water mark is reset before
// each run where the kernel allows it). Two sizes, 250,000 and 1,000,000
// records, show whether memory grows with the records beyond the storage
// engine's page cache. The loader's verbose lines are shown: they tell the
// time spent waiting for the stream (here: making it) from the rest. Goal:
// 1,000,000 records in under 20 s.
#include "bench/BenchmarkEnvironment.h"
#include "bench/ProcessStatus.h"
#include "common/database/SqliteDatabase.h"
#include "common/state/SqliteManifest.h"
#include "common/streams/Crc32.h"
#include "platform/files.h"

#include <benchmark/benchmark.h>
#include <wx/log.h>
#include <wx/stream.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr const char* kManifestPath = "Q:\\manifest.dat";

// Produces the manifest stream of `records` file records as it is read.
class GeneratedManifestStream : public wxInputStream {
 public:
  explicit GeneratedManifestStream(int64_t records) : m_records(records) {
    m_pending = "USER\n_hash|0123456789abcdef0123456789abcdef01234567\nserver|bench\n\nFILES\n";
  }

  int64_t Bytes() const { return m_bytes; }

 protected:
  size_t OnSysRead(void* buffer, size_t size) override {
    while (m_pending.size() - m_offset < size && !m_finished) Generate();
    const size_t count = std::min(size, m_pending.size() - m_offset);
    if (count == 0) {
      m_lasterror = wxSTREAM_EOF;
      return 0;
    }
    std::memcpy(buffer, m_pending.data() + m_offset, count);
    m_offset += count;
    m_bytes += static_cast<int64_t>(count);
    return count;
  }

 private:
  // Appends the next batch of records (or the section's end), dropping
  // what has been read already.
  void Generate() {
    m_pending.erase(0, m_offset);
    m_offset = 0;
    constexpr int kBatch = 256;
    for (int i = 0; i < kBatch && m_next < m_records; ++i, ++m_next) AppendRecord(m_next);
    if (m_next == m_records) {
      m_pending += "\n";  // the empty line that ends FILES
      m_finished = true;
    }
  }

  // The records are written digit by digit: formatting them with printf
  // would cost as much as a good part of the load it feeds.
  void AppendRecord(int64_t index) {
    const size_t nameStart = m_pending.size();
    m_pending += "C:\\Users\\bench\\Documents\\folder";
    AppendDecimal(static_cast<uint64_t>(index / 100), 5);
    m_pending += "\\file";
    AppendDecimal(static_cast<uint64_t>(index), 7);
    m_pending += ".txt";
    uint32_t crc;
    Crc32Init(&crc);
    Crc32Update(&crc, m_pending.data() + nameStart, m_pending.size() - nameStart);
    m_pending += '\n';
    const int versions = 1 + static_cast<int>(index % 2);
    for (int version = 0; version < versions; ++version) {
      // backup:mtime:ctime:size:compressed:hash:patch:attributes; the sum
      // runs over everything after the backup time.
      AppendDecimal(1300000000u + static_cast<uint64_t>(version) * 86400u, 0);
      m_pending += ':';
      const size_t summed = m_pending.size();
      AppendDecimal(1290000000u + static_cast<uint64_t>(index % 1000), 0);
      m_pending += ":1280000000:";
      AppendDecimal(static_cast<uint64_t>(1000 + index), 0);
      m_pending += ':';
      AppendDecimal(static_cast<uint64_t>(500 + index), 0);
      m_pending += ':';
      AppendHex(static_cast<uint64_t>(index), 8);
      AppendHex(static_cast<uint64_t>(index) * 2654435761ull, 32);
      m_pending += ':';
      AppendDecimal(static_cast<uint64_t>(600 + version), 0);
      m_pending += ":40";
      Crc32Update(&crc, m_pending.data() + summed, m_pending.size() - summed);
      m_pending += '\n';
    }
    unsigned char sum[4];
    Crc32ToNetworkOrder(sum, crc);
    for (unsigned char byte : sum) AppendHex(byte, 2);
    m_pending += "\n\n";
  }

  // The number in decimal, with leading zeros up to `width` digits.
  void AppendDecimal(uint64_t value, int width) {
    const std::string digits = std::to_string(value);
    if (digits.size() < static_cast<size_t>(width)) m_pending.append(width - digits.size(), '0');
    m_pending += digits;
  }

  // The low bits of the number as `width` lower-case hexadecimal digits
  // (zeros above 64 bits).
  void AppendHex(uint64_t value, int width) {
    static const char kDigits[] = "0123456789abcdef";
    for (int digit = width - 1; digit >= 0; --digit)
      m_pending += digit >= 16 ? '0' : kDigits[(value >> (4 * digit)) & 0xF];
  }

  const int64_t m_records;
  int64_t m_next = 0;
  bool m_finished = false;
  std::string m_pending;
  size_t m_offset = 0;
  int64_t m_bytes = 0;
};

// Lets the peak follow from the current size on; false when the kernel
// does not allow it (the peak then covers the whole process so far).
bool ResetPeakMemory() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.close();
  return static_cast<bool>(clear);
}

int64_t CountFiles() {
  SqliteDatabase db;
  db.Open(kManifestPath);
  return db.ExecuteScalar("SELECT COUNT(*) FROM files");
}

void LoadManifestStream(benchmark::State& state) {
  const int64_t records = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    for (const char* suffix : {"", "-journal"}) DeleteFileW((wxString(kManifestPath) + suffix).wc_str());
    SqliteManifestRef manifest = SqliteManifest::Create(kManifestPath, false);
    if (!manifest->IsOpen()) {
      state.SkipWithError("cannot make the manifest");
      break;
    }
    const bool peakReset = ResetPeakMemory();
    const long before = StatusKilobytes("VmRSS");
    GeneratedManifestStream stream(records);
    state.ResumeTiming();

    const auto start = std::chrono::steady_clock::now();
    const bool loaded = manifest->LoadFromStream(stream);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    state.PauseTiming();
    const long peak = StatusKilobytes("VmHWM");
    manifest.reset();
    if (!loaded || CountFiles() != records) {
      state.SkipWithError("the load failed");
      break;
    }
    state.counters["seconds"] = seconds;
    state.counters["records_per_second"] = static_cast<double>(records) / seconds;
    state.counters["peak_rss_mb"] = static_cast<double>(peak) / 1024.0;
    state.counters["rss_before_mb"] = static_cast<double>(before) / 1024.0;
    std::printf("%lld records (%.1f MB of stream): %.2f s, %.0f records/s; memory before %.1f MB, peak %.1f MB%s\n",
                static_cast<long long>(records), static_cast<double>(stream.Bytes()) / 1e6, seconds,
                static_cast<double>(records) / seconds, before / 1024.0, peak / 1024.0,
                peakReset ? "" : " (peak since the program's start)");
    std::fflush(stdout);
    state.ResumeTiming();
  }
}

}  // namespace

int main(int argc, char** argv) {
  BenchmarkEnvironment environment(&argc, argv);
  if (!environment.Start()) return 1;

  // The loader's verbose lines split its time between waiting for the
  // stream (here: making it) and the work itself.
  wxLog::SetVerbose(true);
  benchmark::RegisterBenchmark("LoadFromStream", LoadManifestStream)
      ->Arg(250000)
      ->Arg(1000000)
      ->Iterations(1)
      ->UseRealTime()
      ->Unit(benchmark::kSecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
