// One file encoded whole with AES into twelve fragment files on disk, then,
// after 100 random page-aligned 4 KiB overwrites, encoded as a patch against
// the signature the whole encoding made (kept in a real state database, as
// the send stage keeps it). Prints the whole encoding's MB/s, the patch's
// encoded bytes and fragment bytes against the goal (100 pages, their
// headers and the 12/9 of the coding: about 0.6 MB), and the patch
// encoding's time against one SHA-0 pass over the file read from disk
// (goal: at most 1.2 times that pass).
//
// The file is 2 GiB; ENCODED_BENCHMARK_MIB sets another size for a quick run.
// It lives in the benchmark's machine root (TMPDIR), and the fragments in a
// temporary directory beside it: about 2.4 times the size in all.
#include "BenchmarkEnvironment.h"
#include "EncodingSetup.h"

#include "backup/encoding/EncodePatchFile.h"
#include "backup/encoding/EncodeWholeFile.h"
#include "common/foundation/RegistryKey.h"
#include "common/foundation/VolumeTable.h"
#include "common/settings/AesKeySchedule.h"
#include "common/settings/FileLocations.h"
#include "common/settings/OptionsSettings.h"
#include "common/settings/SettingsSection.h"
#include "common/state/FileStateStore.h"
#include "common/state/RdiffSignature.h"
#include "common/state/StateDatabase.h"
#include "common/streams/Crc32.h"
#include "common/streams/wxMemoryStream.h"
#include "common/testing/ScopedBranding.h"
#include "platform/files.h"
#include "platform/rs.h"
#include "platform/sha0.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct CoderFree {
  void operator()(rs_handle* handle) const { rs_free(handle); }
};

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

struct Source {
  HANDLE handle = INVALID_HANDLE_VALUE;
  WIN32_FILE_ATTRIBUTE_DATA attributes{};
  explicit Source(const wxString& path) {
    GetFileAttributesExW(path.wc_str(), GetFileExInfoStandard, &attributes);
    handle = CreateFileW(path.wc_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  }
  ~Source() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};

// One SHA-0 pass over the file, read 1 MiB at a time.
double Sha0PassSeconds(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  std::vector<unsigned char> buffer(1 << 20);
  platform::Sha0 digest;
  const auto start = Clock::now();
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got <= 0) break;
    digest.Update(buffer.data(), static_cast<size_t>(got));
  }
  const double seconds = Seconds(start);
  ::close(fd);
  benchmark::DoNotOptimize(digest.HexDigest());
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  BenchmarkEnvironment environment(&argc, argv);
  if (!environment.Start()) return 1;
  const char* mib = std::getenv("ENCODED_BENCHMARK_MIB");
  const int64_t size = (mib ? std::atoll(mib) : 2048) << 20;

  testing_support::ScopedBranding branding;
  MapFragmentDrive(environment);
  std::filesystem::create_directories(environment.Drive() + "/data");
  {
    RegistryKey root(GetMachineRegistryPath());
    if (!root.SetStringValue(GetDataPathValueName(), "Q:\\data")) {
      std::fprintf(stderr, "cannot set the data path\n");
      return 1;
    }
  }
  InitOptionsSettings();
  InitTempDirs();
  if (!PrepareStateDatabase()) {
    std::fprintf(stderr, "no state database\n");
    return 1;
  }
  FileStateStore store;
  if (!store.Open()) {
    std::fprintf(stderr, "cannot open the file states\n");
    return 1;
  }

  // The file, of random bytes.
  const std::string linuxPath = environment.Drive() + "/large.bin";
  const wxString path = "Q:\\large.bin";
  if (!WriteRandomFile(linuxPath, size, 3)) {
    std::fprintf(stderr, "cannot write %s\n", linuxPath.c_str());
    return 1;
  }
  if (!store.SetFileState(path, FileStateStore::kStateBackedUp)) {
    std::fprintf(stderr, "cannot record the file's state\n");
    return 1;
  }

  std::unique_ptr<rs_handle, CoderFree> coder(rs_init(9, 3, 4608));
  AesKeySchedule aes;
  SetBenchmarkAesKey(aes);

  int64_t previousSize = 0;
  {
    Source source(path);
    uint32_t crc;
    Crc32Init(&crc);
    std::unique_ptr<EncodedFile> whole;
    const auto start = Clock::now();
    const int result = EncodeWholeFile(coder.get(), path, source.handle, source.attributes, nullptr, &aes, nullptr,
                                       nullptr, &crc, whole, nullptr);
    const double seconds = Seconds(start);
    if (result != 0 || !whole->HasSignature()) {
      std::fprintf(stderr, "whole encoding failed: %d\n", result);
      return 1;
    }
    std::printf("whole: %lld MiB in %.2f s: %.0f MB/s (compare the serial limit of encoding_benchmark; goal 0.8)\n",
                static_cast<long long>(size >> 20), seconds, static_cast<double>(size) / seconds / 1e6);
    previousSize = whole->GetPatchInfo().GetFileSize();
    RdiffSignatureHeader header = *whole->GetSignatureHeader();
    header.fileSize = previousSize;
    if (!SaveRdiffSignature(store, path, header, whole->TakeSignatureStream())) {
      std::fprintf(stderr, "cannot store the signature\n");
      return 1;
    }
  }

  // 100 page-aligned overwrites of 4 KiB.
  ChangedPageSet pages;
  {
    std::mt19937_64 random(5);
    const int fd = ::open(linuxPath.c_str(), O_WRONLY);
    std::vector<unsigned char> page(4096);
    const int64_t pageCount = size / 4096;
    while (pages.size() < 100) {
      const int64_t n = static_cast<int64_t>(random() % static_cast<uint64_t>(pageCount));
      if (!pages.insert(n).second) continue;
      for (auto& byte : page) byte = static_cast<unsigned char>(random());
      ::pwrite(fd, page.data(), page.size(), n * 4096);
    }
    ::close(fd);
  }
  {
    Source source(path);
    const PatchInfo previous(1, 0, 0, previousSize, -1, "previous", previousSize, 0);
    uint32_t crc;
    Crc32Init(&crc);
    std::unique_ptr<EncodedFile> patch;
    const int64_t pageSize = 4096;
    const auto start = Clock::now();
    const int result = EncodePatchFile(coder.get(), path, source.handle, source.attributes, nullptr, &aes, &pageSize,
                                       pages, nullptr, nullptr, previous, &crc, patch, &store, -1);
    const double seconds = Seconds(start);
    if (result != 0) {
      std::fprintf(stderr, "patch encoding failed: %d\n", result);
      return 1;
    }
    const int64_t total = patch->GetPatchInfo().GetPatchSize();
    int64_t fragments = 0;
    for (size_t i = 0; i < patch->GetFragmentCount(); ++i) fragments += patch->GetFragmentLength(i);
    const double sha0 = Sha0PassSeconds(linuxPath);
    std::printf("patch: %zu pages listed of 100 changed; encoded %lld bytes, fragments %lld bytes (goal about 0.6 MB)\n",
                pages.size(), static_cast<long long>(total), static_cast<long long>(fragments));
    std::printf("patch: %.3f s against %.3f s for one SHA-0 pass over the file: %.2f of it (goal at most 1.2)\n",
                seconds, sha0, seconds / sha0);
  }
  ReleaseOptionsSettings();
  return 0;
}
