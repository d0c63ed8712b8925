// The test server's store opening a large object for a restore: one whole
// version of 512 MiB of encoded data entered in a real store (SQLite and a
// pack file in a machine root of its own), then StreamRestore asked for it
// and stopped at its first byte, which waits for the digests of the nine
// fragments it will read. Timed with every fragment sound and with two data
// fragments damaged, so that two parity fragments are checked as well.
// Reported: seconds to the first byte and the fragment bytes checked per
// second.
#include "testserver/Store.h"

#include "platform/testing/MachineRoot.h"
#include "testserver/testing/WireClient.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kEncodedBytes = int64_t{512} << 20;
const char kPath[] = "C:\\data\\large.bin";

// A store holding the one version, its fragments in one pack; `damaged`
// are stored with a byte changed.
struct LargeVersion {
  std::unique_ptr<platform::testing::ScopedMachineRoot> root;
  std::unique_ptr<testserver::Store> store;
  int64_t fragmentBytes = 0;

  explicit LargeVersion(const std::set<int>& damaged) {
    root = std::make_unique<platform::testing::ScopedMachineRoot>();
    store = std::make_unique<testserver::Store>(root->Path() + "/state");
    std::string data(static_cast<size_t>(kEncodedBytes), '\0');
    std::mt19937_64 random(7);
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
      const uint64_t value = random();
      std::memcpy(&data[i], &value, 8);
    }
    const std::string hash = testserver_testing::ObjectName(data);
    std::array<std::string, 12> fragments = testserver_testing::Fragments(data);
    testserver::Batch batch;
    batch.account = "account";
    batch.machine = "machine";
    batch.backupTime = 100;
    batch.packs = {"pack-0"};
    const std::string packPath = store->PackDirectory() + "/" + batch.packs[0];
    const int fd = ::open(packPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int64_t offset = 0;
    batch.objects.push_back(hash);
    for (int i = 0; i < 12; ++i) {
      std::string& bytes = fragments[static_cast<size_t>(i)];
      const std::string sha1 = testserver_testing::Sha1HexOf(bytes);
      if (damaged.count(i)) bytes[bytes.size() / 2] ^= 1;
      if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        std::fprintf(stderr, "cannot write the pack\n");
        std::exit(1);
      }
      batch.fragments.push_back({0, i, offset, static_cast<int64_t>(bytes.size()), sha1});
      offset += static_cast<int64_t>(bytes.size());
    }
    ::close(fd);
    fragmentBytes = static_cast<int64_t>(fragments[0].size());
    batch.totals[hash] = kEncodedBytes;
    testserver::BatchLine line;
    line.path = kPath;
    line.version.backupTime = batch.backupTime;
    line.version.mtime = 1000;
    line.version.ctime = 900;
    line.version.size = kEncodedBytes;
    line.version.csize = -1;
    line.version.hash = hash;
    batch.lines.push_back(line);
    store->CommitBatch(batch);
  }
};

void FirstByte(benchmark::State& state, const std::set<int>& damaged) {
  LargeVersion version(damaged);
  const int64_t checked = version.fragmentBytes * static_cast<int64_t>(9 + damaged.size());
  double total = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    bool begun = false;
    const std::optional<bool> sent = version.store->StreamRestore(
        "account", "machine", kPath, 0,
        [&](int64_t, int64_t) {
          begun = true;
          return false;
        },
        [](const char*, size_t) { return true; });
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!sent || *sent || !begun) {
      state.SkipWithError("the version was not opened");
      return;
    }
    state.SetIterationTime(seconds);
    total += seconds;
  }
  if (total > 0)
    state.counters["checked_MB/s"] = static_cast<double>(checked) / 1e6 * static_cast<double>(state.iterations()) / total;
}

void SoundFragments(benchmark::State& state) { FirstByte(state, {}); }
void TwoDamagedDataFragments(benchmark::State& state) { FirstByte(state, {2, 6}); }

BENCHMARK(SoundFragments)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(TwoDamagedDataFragments)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
