// EncodeWholeFile of one large file (512 MiB of random bytes, in the page
// cache) into twelve fragment files on disk, as the prepare stage encodes a
// large file: the read, the signature, the cipher, the Reed-Solomon coding,
// the digests and the fragment writes. Once with AES (the service's cipher),
// once with AES and the backup-time MD5, once with Blowfish and once with
// no cipher; then with AES and with no cipher as one stream on the calling
// thread, as files below the threads' size go (and every file went before
// the threads). Reported: MB/s of the file's data and the peak resident
// memory the encoding added (VmHWM, reset before each run, beside the
// resident size before it), which stays flat in the file's size.
//
// WHOLE_FILE_BENCHMARK_MIB sets another size. The file lives in the
// benchmark's machine root (TMPDIR), the fragments in a temporary directory
// beside it: about 2.4 times the size in all.
#include "BenchmarkEnvironment.h"
#include "EncodingSetup.h"
#include "ProcessStatus.h"

#include "backup/encoding/EncodeWholeFile.h"
#include "common/foundation/RegistryKey.h"
#include "common/settings/AesKeySchedule.h"
#include "common/settings/BlowfishKeySchedule.h"
#include "common/settings/FileLocations.h"
#include "common/settings/OptionsSettings.h"
#include "common/settings/SettingsSection.h"
#include "common/streams/Crc32.h"
#include "common/testing/ScopedBranding.h"
#include "platform/files.h"
#include "platform/rs.h"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

namespace {

using Clock = std::chrono::steady_clock;

struct CoderFree {
  void operator()(rs_handle* handle) const { rs_free(handle); }
};

enum class Cipher { kNone, kBlowfish, kAes };

int64_t g_size = 0;
const wxString kPath = "Q:\\large.bin";

void SetBackupHash(bool on) {
  RegistryKey options(GetMachineRegistryPath() + "\\options");
  if (!options.SetDwordValue("savebackuptimehashes", on ? 1 : 0)) {
    std::fprintf(stderr, "cannot set savebackuptimehashes\n");
    std::exit(1);
  }
  ReleaseOptionsSettings();
  InitOptionsSettings();
}

void Encode(benchmark::State& state, Cipher cipher, bool backupHash, bool oneStream) {
  SetBackupHash(backupHash);
  const int64_t minimum = encoding_detail::GetParallelEncodingMinimum();
  if (oneStream) encoding_detail::SetParallelEncodingMinimum(INT64_MAX);
  std::unique_ptr<rs_handle, CoderFree> coder(rs_init(9, 3, 4608));
  AesKeySchedule aes;
  SetBenchmarkAesKey(aes);
  BlowfishKeySchedule blowfish;
  blowfish.SetKey("benchmark key", 13);

  double seconds = 0;
  long before = 0;
  long peak = 0;
  for (auto _ : state) {
    WIN32_FILE_ATTRIBUTE_DATA attributes{};
    GetFileAttributesExW(kPath.wc_str(), GetFileExInfoStandard, &attributes);
    HANDLE source = CreateFileW(kPath.wc_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    // The heap's free pages go back first, so the peak counts all the
    // encoding takes rather than what an earlier run left resident.
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    before = StatusKilobytes("VmRSS");
    uint32_t crc;
    Crc32Init(&crc);
    std::unique_ptr<EncodedFile> file;
    const auto start = Clock::now();
    const int result = EncodeWholeFile(coder.get(), kPath, source, attributes,
                                       cipher == Cipher::kBlowfish ? &blowfish : nullptr,
                                       cipher == Cipher::kAes ? &aes : nullptr, nullptr, nullptr, &crc, file, nullptr);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    peak = StatusKilobytes("VmHWM");
    file.reset();
    CloseHandle(source);
    if (result != 0) {
      state.SkipWithError("the encoding failed");
      break;
    }
    seconds += elapsed;
    state.SetIterationTime(elapsed);
  }
  if (seconds > 0)
    state.counters["MB/s"] = static_cast<double>(g_size) * static_cast<double>(state.iterations()) / seconds / 1e6;
  state.counters["PeakAdded_MiB"] = static_cast<double>(peak - before) / 1024;
  state.counters["RSSBefore_MiB"] = static_cast<double>(before) / 1024;
  SetBackupHash(false);
  encoding_detail::SetParallelEncodingMinimum(minimum);
}

}  // namespace

int main(int argc, char** argv) {
  BenchmarkEnvironment environment(&argc, argv);
  if (!environment.Start()) return 1;
  const char* mib = std::getenv("WHOLE_FILE_BENCHMARK_MIB");
  g_size = (mib ? std::atoll(mib) : 512) << 20;

  testing_support::ScopedBranding branding;
  MapFragmentDrive(environment);
  InitOptionsSettings();
  InitTempDirs();
  if (!WriteRandomFile(environment.Drive() + "/large.bin", g_size, 3)) {
    std::fprintf(stderr, "cannot write the file\n");
    return 1;
  }

  struct Entry {
    const char* name;
    Cipher cipher;
    bool backupHash;
    bool oneStream;
  };
  for (const Entry& entry : {Entry{"WholeFileAes", Cipher::kAes, false, false},
                             Entry{"WholeFileAesMd5", Cipher::kAes, true, false},
                             Entry{"WholeFileBlowfish", Cipher::kBlowfish, false, false},
                             Entry{"WholeFilePlain", Cipher::kNone, false, false},
                             Entry{"WholeFileAesOneStream", Cipher::kAes, false, true},
                             Entry{"WholeFilePlainOneStream", Cipher::kNone, false, true}}) {
    benchmark::RegisterBenchmark(entry.name, [entry](benchmark::State& state) {
      Encode(state, entry.cipher, entry.backupHash, entry.oneStream);
    })->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ReleaseOptionsSettings();
  return 0;
}
