// The restore path: 1,000 files of 1 MiB and one file of 1 GiB uploaded to
// the test server on loopback, then restored through DownloadRestoreFiles
// into a fresh folder, once as stored and once through the AES decoder.
// Reported: MB/s of restored data (goal: at least 300 MB/s) and the
// client's peak resident memory growth during the restore, which stays
// flat in the file size (the data streams through buffers of 64 KiB), and
// the restored bytes per second of the client's own processor time. The
// fragments are made as they are read, so the upload keeps no copy either.
#include "BenchmarkEnvironment.h"
#include "TestServerSettings.h"

#include "backup/protocol/BatchUpload.h"
#include "backup/restore/RestoreDownload.h"
#include "backup/restore/RestoreResults.h"
#include "backup/protocol/UploadObject.h"
#include "common/foundation/RegistryKey.h"
#include "common/foundation/VolumeTable.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/OptionsSettings.h"
#include "common/settings/SettingsSection.h"
#include "common/testing/ScopedBranding.h"
#include "common/testing/ScopedSockets.h"
#include "platform/paths.h"
#include "platform/security.h"
#include "testserver/testing/ServerProcess.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/resource.h>
#include <unistd.h>
#include <wx/log.h>
#include <wx/stream.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const char kAccounts[] = "account bench\npassword benchpass\nquota -1\n";

int64_t FragmentLength(int64_t size) { return size / 4608 * 512 + (size % 4608 + 8) / 9; }

double ProcessCpuSeconds() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long ResidentKilobytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Bytes of a seed, made as they are read: a fragment of any length without
// holding it.
class PatternStream : public wxInputStream {
 public:
  PatternStream(int64_t length, uint64_t seed) : m_length(length), m_state(seed * 0x9E3779B97F4A7C15ull + 1) {}
  wxFileOffset GetLength() const override { return m_length; }
  bool IsSeekable() const override { return false; }

 protected:
  size_t OnSysRead(void* buffer, size_t size) override {
    const size_t count = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), m_length - m_position));
    if (count == 0) {
      m_lasterror = wxSTREAM_EOF;
      return 0;
    }
    unsigned char* out = static_cast<unsigned char*>(buffer);
    for (size_t i = 0; i < count; ++i) {
      if ((m_position + static_cast<int64_t>(i)) % 8 == 0) m_state = m_state * 6364136223846793005ull + 1442695040888963407ull;
      out[i] = static_cast<unsigned char>(m_state >> (8 * ((m_position + static_cast<int64_t>(i)) % 8)));
    }
    m_position += static_cast<int64_t>(count);
    return count;
  }
  wxFileOffset OnSysTell() const override { return m_position; }

 private:
  int64_t m_length;
  int64_t m_position = 0;
  uint64_t m_state;
};

std::string Hex(const unsigned char* bytes, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

std::string PatternSha1(int64_t length, uint64_t seed) {
  PatternStream stream(length, seed);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr);
  std::vector<char> buffer(1 << 20);
  for (;;) {
    stream.Read(buffer.data(), buffer.size());
    if (stream.LastRead() == 0) break;
    EVP_DigestUpdate(context.get(), buffer.data(), stream.LastRead());
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  EVP_DigestFinal_ex(context.get(), digest, &digestLength);
  return Hex(digest, digestLength);
}

// An object of `size` stored bytes; the fragments of equal seeds are equal
// in every object, so their hashes are worked out once.
struct FragmentHashes {
  std::array<wxString, UploadObject::kFragmentCount> hashes;
  FragmentHashes(int64_t size, uint64_t seed) {
    for (int i = 0; i < UploadObject::kFragmentCount; ++i)
      hashes[i] = wxString::FromUTF8(PatternSha1(FragmentLength(size), seed + i).c_str());
  }
};

class BenchObject : public UploadObject {
 public:
  BenchObject(const FragmentHashes& hashes, int64_t size, uint64_t seed, const wxString& path)
      : m_hashes(hashes), m_size(size), m_seed(seed), m_path(path) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    const std::string text(path.utf8_str());
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    m_hash = wxString::FromUTF8(Hex(digest, sizeof digest).c_str());
    m_patch = PatchInfo(0, 1500000000, 1600000000, size, -1, m_hash, size, 040);
  }
  wxString GetPath() const override { return m_path; }
  wxString GetHash() const override { return m_hash; }
  const unsigned char* GetCrc() const override { return m_crc; }
  PatchInfo& GetPatchInfo() override { return m_patch; }
  wxInputStream& GetFragment(int index) override {
    auto& stream = m_streams[static_cast<size_t>(index)];
    if (!stream) stream = std::make_unique<PatternStream>(FragmentLength(m_size), m_seed + index);
    return *stream;
  }
  wxString GetFragmentHash(int index) const override { return m_hashes.hashes[static_cast<size_t>(index)]; }
  bool IsInternal() const override { return false; }
  void SetRejected(bool rejected) override { m_rejected = rejected; }
  bool IsRejected() const override { return m_rejected; }

 private:
  const FragmentHashes& m_hashes;
  int64_t m_size;
  uint64_t m_seed;
  wxString m_path;
  wxString m_hash;
  PatchInfo m_patch;
  unsigned char m_crc[4] = {0, 0, 0, 0};
  bool m_rejected = false;
  std::array<std::unique_ptr<PatternStream>, kFragmentCount> m_streams;
};

// range(0): number of files; range(1): their size; range(2): 1 through AES.
void RestoreFiles(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  const int64_t size = state.range(1);
  const bool aes = state.range(2) != 0;
  const FragmentHashes hashes(size, 11);
  double seconds = 0, restoredBytes = 0, cpuSeconds = 0;
  long peakGrowth = 0;
  int round = 0;
  for (auto _ : state) {
    const std::string directory = std::filesystem::temp_directory_path().string() + "/restore-bench-" +
                                  std::to_string(::getpid()) + "-" + std::to_string(round++);
    std::filesystem::create_directories(directory + "/target");
    {
      const testserver_testing::ServerSetup setup = testserver_testing::PrepareServer(directory, kAccounts);
      testing_support::ScopedSockets sockets(setup.caPem);
      testserver_testing::ServerProcess server(setup);
      if (!server.Ready()) {
        state.SkipWithError("the server did not start");
        return;
      }
      NameServer(server);
      platform::SetDriveMapping(L'R', directory + "/target");
      RefreshVolumeTable();
      MemoryBuffer password;
      password.AppendData("benchpass", 9);
      ServerConnection connection;
      for (int first = 0; first < files; first += 20) {
        std::vector<std::unique_ptr<BenchObject>> objects;
        UploadBatchList batch;
        for (int n = first; n < std::min(files, first + 20); ++n) {
          objects.push_back(
              std::make_unique<BenchObject>(hashes, size, 11, wxString::Format("C:\\bench\\file%d.bin", n)));
          batch.push_back(objects.back().get());
        }
        int64_t sent = 0;
        if (UploadBatch(connection, "bench", password, "BENCH", batch, sent, nullptr, nullptr, "client|1") != 0) {
          state.SkipWithError("the upload failed");
          return;
        }
      }
      std::string aesKey(32, '\x5a');
      AesKeySchedule decrypt, encrypt;
      decrypt.SetKey(aesKey.data(), false);
      encrypt.SetKey(aesKey.data(), true);
      RestoreKeySet keys;
      if (aes) {
        keys.aesDecrypt = &decrypt;
        keys.aesEncrypt = &encrypt;
      }
      // Restored with the service's own rights, as an administrator's
      // restore is.
      const wxString requester(platform::UserSidString(0));
      int32_t hint = -1;
      const long peakBefore = ResidentKilobytes();
      const double cpuBefore = ProcessCpuSeconds();
      const auto start = Clock::now();
      // Batches of at most 501 files, as the restore run makes them.
      for (int first = 0; first < files; first += 501) {
        std::vector<RestoreFileEntry> batch;
        for (int n = first; n < std::min(files, first + 501); ++n)
          batch.emplace_back(wxString::Format("C:\\bench\\file%d.bin", n),
                             wxString::Format("R:\\out\\file%d.bin", n), size, false, 0, 1600000000, 0);
        const int32_t result =
            DownloadRestoreFiles(connection, "bench", password, "BENCH", batch, keys, hint, nullptr, false, requester);
        // The pattern is no ciphertext of a key the restore holds, so every
        // file is received, decoded and written, then kept back as one no
        // key opens (-8): the work is a real restore's but the rename.
        if (result != 0 && result != restore_result::kResultNoKey) {
          state.SkipWithError(("DownloadRestoreFiles returned " + std::to_string(result)).c_str());
          return;
        }
      }
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      cpuSeconds += ProcessCpuSeconds() - cpuBefore;
      seconds += elapsed;
      restoredBytes += static_cast<double>(size) * files;
      state.SetIterationTime(elapsed);
      peakGrowth = std::max(peakGrowth, ResidentKilobytes() - peakBefore);
    }
    std::filesystem::remove_all(directory);
  }
  state.counters["restored MB"] = restoredBytes / state.iterations() / 1e6;
  state.counters["MB/s"] = restoredBytes / seconds / 1e6;
  // What the client alone could carry: the restored bytes per second of
  // its own processor time (the test server rebuilds each version in
  // memory before it sends it, which bounds the wall-clock rate).
  state.counters["MB per client CPU s"] = restoredBytes / cpuSeconds / 1e6;
  state.counters["client peak growth MB"] = static_cast<double>(peakGrowth) / 1024.0;
}

BENCHMARK(RestoreFiles)
    ->Args({1000, 1048576, 0})
    ->Args({1000, 1048576, 1})
    ->Args({1, 1073741824, 0})
    ->Args({1, 1073741824, 1})
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) { return RunClientBenchmarks(&argc, argv); }
