// SHA-0, which names every object and every signature block, against
// OpenSSL's SHA-1 (which differs from it by one rotation in the message
// schedule) on the same buffer in one run: the layer's SHA-0 with the
// processor's SHA round instructions where it has them, its portable code,
// and OpenSSL's SHA-1. Goal: SHA-0 at least 0.8 of SHA-1's rate.
#include "RateReporter.h"
#include "platform/sha0.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// Each timed call digests all 64 MiB (67,108,864 bytes), so setting up and finishing a digest
// hardly weighs on the rate.
constexpr size_t kBufferBytes = size_t{64} << 20;

using Clock = std::chrono::steady_clock;

// Filled on the first call and shared from then on; the fixed seed gives each run of the program
// the same bytes.
const std::vector<unsigned char>& Buffer() {
  static const std::vector<unsigned char> buffer = [] {
    std::vector<unsigned char> bytes(kBufferBytes);
    std::mt19937_64 random(7);
    for (auto& byte : bytes) byte = static_cast<unsigned char>(random());
    return bytes;
  }();
  return buffer;
}

// Times each call of digest itself and hands the time to SetIterationTime, which counts only
// because main registers the benchmarks with UseManualTime. The callable must consume its result,
// or the compiler could drop the work.
template <typename Digest>
void Measure(benchmark::State& state, Digest digest) {
  const auto& buffer = Buffer();
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    digest(buffer.data(), buffer.size());
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    seconds += elapsed;
    state.SetIterationTime(elapsed);
  }
  // Total bytes over total seconds, in units of 10^6: 8 iterations taking 1 s together give 536.9
  // MB/s.
  state.counters["MB/s"] = static_cast<double>(buffer.size()) * static_cast<double>(state.iterations()) / seconds / 1e6;
}

void Sha0(benchmark::State& state) {
  Measure(state, [](const unsigned char* bytes, size_t count) {
    platform::Sha0 sha;
    sha.Update(bytes, count);
    benchmark::DoNotOptimize(sha.HexDigest());
  });
}

void Sha0Portable(benchmark::State& state) {
  Measure(state, [](const unsigned char* bytes, size_t count) {
    // Forces the portable code even on a processor with SHA instructions.
    platform::Sha0 sha(platform::Sha0::Engine::kPortable);
    sha.Update(bytes, count);
    benchmark::DoNotOptimize(sha.HexDigest());
  });
}

void OpenSslSha1(benchmark::State& state) {
  Measure(state, [](const unsigned char* bytes, size_t count) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Initialises, updates and finishes in one call, so the timing spans the same steps as the
    // SHA-0 lambdas.
    EVP_Digest(bytes, count, digest, &length, EVP_sha1(), nullptr);
    benchmark::DoNotOptimize(digest);
  });
}

class RatioReporter : public RateReporter {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double sha0 = Rate("Sha0");
    const double sha1 = Rate("OpenSslSha1");
    // Without both rates no summary is printed, which also keeps the division from a zero. Rates
    // of 800 and 1000 print 0.80.
    if (sha0 > 0 && sha1 > 0)
      std::printf("SHA-0 %.0f MB/s (%s), portable SHA-0 %.0f MB/s, OpenSSL SHA-1 %.0f MB/s: SHA-0 at %.2f of SHA-1 "
                  "(goal 0.8)\n",
                  sha0, platform::Sha0::HasShaInstructions() ? "SHA round instructions" : "portable code",
                  Rate("Sha0Portable"), sha1, sha0 / sha1);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Buffer();
  // The names must match the strings Finalize looks up. Iteration counts may differ, since Measure
  // divides by its own.
  benchmark::RegisterBenchmark("Sha0", Sha0)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);
  benchmark::RegisterBenchmark("Sha0Portable", Sha0Portable)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(4);
  benchmark::RegisterBenchmark("OpenSslSha1", OpenSslSha1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
