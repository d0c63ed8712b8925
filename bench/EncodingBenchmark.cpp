// 1 GiB through the encoder chain of the AES encryption type, into twelve
// null fragment streams: the plain data (through MD5 when the backup-time
// hash is asked for) into AES-256-CBC per segment, the ciphertext into the
// Reed-Solomon stream, which takes its SHA-0, codes each 4608-byte block
// into twelve fragments and takes the SHA-1 of each fragment. The data is
// one 4 MiB buffer written 256 times, so memory stays flat in the size.
//
// In the same run each primitive runs alone on the same data, and the end
// prints the chain's rate against the serial limit, 1 / sum(1 / rate of each
// primitive), the SHA-1 counted on 12/9 of the bytes (the fragments). Goal:
// the chain at 0.8 of that limit or more. The chain runs on one thread; the
// digests of a block are independent, so a chain that spread them over
// other cores could pass the limit, which this one does not try.
#include "BenchmarkEnvironment.h"
#include "RateReporter.h"

#include "backup/encoding/CipherSteps.h"
#include "backup/encoding/IOStreamAES.h"
#include "backup/encoding/wxRsOutputStream.h"
#include "common/streams/IOStreamWxStream.h"
#include "common/streams/wxMD5OutputStream.h"
#include "common/streams/wxNullStream.h"
#include "common/streams/wxStreamIOStream.h"
#include "platform/rs.h"
#include "platform/sha0.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr size_t kBufferBytes = size_t{4} << 20;
constexpr int kPasses = 256;  // 1 GiB in all
constexpr double kTotalBytes = static_cast<double>(kBufferBytes) * kPasses;

using Clock = std::chrono::steady_clock;

const std::vector<unsigned char>& Buffer() {
  static const std::vector<unsigned char> buffer = [] {
    std::vector<unsigned char> bytes(kBufferBytes);
    std::mt19937_64 random(11);
    for (auto& byte : bytes) byte = static_cast<unsigned char>(random());
    return bytes;
  }();
  return buffer;
}

AesKeySchedule Schedule() {
  unsigned char key[32];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(i * 7 + 1);
  AesKeySchedule schedule;
  schedule.SetKey(key, true);
  return schedule;
}

long StatusKilobytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line))
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  return -1;
}

struct CoderFree {
  void operator()(rs_handle* handle) const { rs_free(handle); }
};

// Runs `pass` kPasses times per iteration and reports MB/s of `bytesPerPass`.
template <typename Pass>
void Measure(benchmark::State& state, double bytesPerPass, Pass pass) {
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int i = 0; i < kPasses; ++i) pass();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    seconds += elapsed;
    state.SetIterationTime(elapsed);
  }
  state.counters["MB/s"] = bytesPerPass * kPasses * static_cast<double>(state.iterations()) / seconds / 1e6;
}

void Chain(benchmark::State& state, bool withMd5) {
  const auto& buffer = Buffer();
  const AesKeySchedule schedule = Schedule();
  std::unique_ptr<rs_handle, CoderFree> coder(rs_init(9, 3, wxRsOutputStream::kBlockSize));
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = StatusKilobytes("VmRSS");
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    std::vector<std::unique_ptr<wxOutputStream>> fragments;
    for (size_t i = 0; i < wxRsOutputStream::kFragmentCount; ++i) fragments.push_back(std::make_unique<wxNullStream>());
    wxRsOutputStream rs(std::move(fragments), coder.get());
    IOStreamWxStream adapter(&rs, false);
    IOStreamAES aes(&adapter, schedule, false);
    wxStreamIOStream entry(&aes, false);
    std::unique_ptr<wxMD5OutputStream> md5;
    if (withMd5) md5 = std::make_unique<wxMD5OutputStream>(entry);
    wxOutputStream& target = withMd5 ? static_cast<wxOutputStream&>(*md5) : static_cast<wxOutputStream&>(entry);
    for (int i = 0; i < kPasses; ++i) target.Write(buffer.data(), buffer.size());
    aes.AddPadding();
    if (aes.Finish() != 0 || !rs.Close()) state.SkipWithError("the chain failed to close");
    benchmark::DoNotOptimize(rs.GetHash());
    if (md5) benchmark::DoNotOptimize(md5->GetHexDigest());
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    seconds += elapsed;
    state.SetIterationTime(elapsed);
    if (rs.GetTotal() != static_cast<int64_t>(kTotalBytes) + 16) state.SkipWithError("the chain lost bytes");
  }
  state.counters["MB/s"] = kTotalBytes * static_cast<double>(state.iterations()) / seconds / 1e6;
  state.counters["PeakRSS_MiB"] = static_cast<double>(StatusKilobytes("VmHWM")) / 1024;
  state.counters["RSSBefore_MiB"] = static_cast<double>(before) / 1024;
}

void ChainAes(benchmark::State& state) { Chain(state, false); }
void ChainAesMd5(benchmark::State& state) { Chain(state, true); }

void AesSegments(benchmark::State& state) {
  const auto& buffer = Buffer();
  AesCbcContext context(Schedule());
  std::vector<unsigned char> out(kAesSegmentSize);
  uint64_t segment = 0;
  Measure(state, static_cast<double>(buffer.size()), [&] {
    for (size_t at = 0; at < buffer.size(); at += kAesSegmentSize) {
      unsigned char iv[16];
      MakeAesSegmentIv(segment++, iv);
      if (!context.Run(iv, buffer.data() + at, out.data(), kAesSegmentSize)) state.SkipWithError("AES failed");
    }
    benchmark::DoNotOptimize(out.data());
  });
}

void Sha0Data(benchmark::State& state) {
  const auto& buffer = Buffer();
  platform::Sha0 sha;
  Measure(state, static_cast<double>(buffer.size()), [&] { sha.Update(buffer.data(), buffer.size()); });
  benchmark::DoNotOptimize(sha.HexDigest());
}

// SHA-1 as the fragments get it: 512 bytes at a time into twelve contexts.
void Sha1Fragments(benchmark::State& state) {
  const auto& buffer = Buffer();
  std::vector<EVP_MD_CTX*> contexts;
  for (int i = 0; i < 12; ++i) {
    contexts.push_back(EVP_MD_CTX_new());
    EVP_DigestInit_ex(contexts.back(), EVP_sha1(), nullptr);
  }
  Measure(state, static_cast<double>(buffer.size()), [&] {
    size_t piece = 0;
    for (size_t at = 0; at < buffer.size(); at += 512, ++piece)
      EVP_DigestUpdate(contexts[piece % 12], buffer.data() + at, 512);
  });
  for (EVP_MD_CTX* context : contexts) EVP_MD_CTX_free(context);
}

void ReedSolomon(benchmark::State& state) {
  const auto& buffer = Buffer();
  std::unique_ptr<rs_handle, CoderFree> coder(rs_init(9, 3, wxRsOutputStream::kBlockSize));
  const size_t blocks = buffer.size() / wxRsOutputStream::kBlockSize;
  Measure(state, static_cast<double>(blocks * wxRsOutputStream::kBlockSize), [&] {
    for (size_t b = 0; b < blocks; ++b) {
      size_t length = 0;
      unsigned char** fragments =
          rs_encode(coder.get(), buffer.data() + b * wxRsOutputStream::kBlockSize, wxRsOutputStream::kBlockSize, &length);
      for (int i = 0; i < 12; ++i) coder->release(fragments[i]);
      coder->release(fragments);
    }
  });
}

void Md5Data(benchmark::State& state) {
  const auto& buffer = Buffer();
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_md5(), nullptr);
  Measure(state, static_cast<double>(buffer.size()), [&] { EVP_DigestUpdate(context, buffer.data(), buffer.size()); });
  EVP_MD_CTX_free(context);
}

class LimitReporter : public RateReporter {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    struct Part {
      const char* name;
      double weight;
    };
    const std::vector<Part> parts = {{"AesSegments", 1.0}, {"Sha0Data", 1.0}, {"Sha1Fragments", 12.0 / 9.0},
                                     {"ReedSolomon", 1.0}};
    double sum = 0;
    std::string dominant;
    double largest = 0;
    for (const Part& part : parts) {
      const double rate = Rate(part.name);
      if (rate <= 0) return;
      const double cost = part.weight / rate;
      sum += cost;
      if (cost > largest) {
        largest = cost;
        dominant = part.name;
      }
    }
    for (const Part& part : parts)
      std::printf("%-14s %8.0f MB/s alone, %4.1f%% of the serial time\n", part.name, Rate(part.name),
                  100.0 * part.weight / Rate(part.name) / sum);
    Print("AES", sum, dominant, largest, Rate("ChainAes"));
    const double md5 = Rate("Md5Data");
    if (md5 > 0) {
      const double withMd5 = sum + 1.0 / md5;
      Print("AES and MD5", withMd5, 1.0 / md5 > largest ? "Md5Data" : dominant, std::max(largest, 1.0 / md5),
            Rate("ChainAesMd5"));
    }
  }

 private:
  static void Print(const char* what, double sum, const std::string& dominant, double largest, double chain) {
    const double limit = 1.0 / sum;
    std::printf("chain with %s: %.0f MB/s against a serial limit of %.0f MB/s: %.2f of the limit (goal 0.8); "
                "largest share %s (%.0f%%)\n",
                what, chain, limit, chain / limit, dominant.c_str(), 100.0 * largest / sum);
  }
};

}  // namespace

int main(int argc, char** argv) {
  BenchmarkEnvironment environment(&argc, argv);
  if (!environment.Start()) return 1;
  Buffer();
  for (const auto& entry : std::vector<std::pair<const char*, void (*)(benchmark::State&)>>{
           {"ChainAes", ChainAes},
           {"ChainAesMd5", ChainAesMd5},
           {"AesSegments", AesSegments},
           {"Sha0Data", Sha0Data},
           {"Sha1Fragments", Sha1Fragments},
           {"ReedSolomon", ReedSolomon},
           {"Md5Data", Md5Data},
       })
    benchmark::RegisterBenchmark(entry.first, entry.second)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
  LimitReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
