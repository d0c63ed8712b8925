// The client's upload path: 1,000 encoded objects of 1 MiB (1 GiB of
// encoded data, twelve fragments of 116,509 bytes each) sent to the test
// server on loopback through UploadBatch, in the newest protocol form, as
// one batch and as batches of 20 (the send stage's 20 MiB of source data).
// Reported: MB/s of fragment data until the batches are confirmed (goal:
// at least 300 MB/s, so that the encoder bounds a backup and not the
// wire), and the client's peak resident memory growth, which stays flat in
// the batch size: the objects share their fragment bytes here, as they
// would share a temporary folder, and the upload keeps no copy of them.
#include "BenchmarkEnvironment.h"
#include "TestServerSettings.h"

#include "backup/protocol/BatchUpload.h"
#include "backup/protocol/UploadObject.h"
#include "common/foundation/RegistryKey.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/FileLocations.h"
#include "common/settings/OptionsSettings.h"
#include "common/settings/SettingsSection.h"
#include "common/testing/ScopedBranding.h"
#include "common/testing/ScopedSockets.h"
#include "testserver/testing/ServerProcess.h"

#include <openssl/sha.h>
#include <unistd.h>
#include <wx/log.h>
#include <wx/mstream.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kEncodedBytes = 1048576;
constexpr int kObjects = 1000;
const char kAccounts[] = "account bench\npassword benchpass\nquota -1\n";

std::string Sha1Hex(const std::string& bytes) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : digest) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

int64_t FragmentLength(int64_t size) { return size / 4608 * 512 + (size % 4608 + 8) / 9; }

long PeakKilobytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Twelve fragments' bytes and hashes that every object shares.
struct SharedFragments {
  std::array<std::string, UploadObject::kFragmentCount> bytes;
  std::array<wxString, UploadObject::kFragmentCount> hashes;

  SharedFragments() {
    std::mt19937_64 random(7);
    for (int i = 0; i < UploadObject::kFragmentCount; ++i) {
      bytes[i].resize(static_cast<size_t>(FragmentLength(kEncodedBytes)));
      for (size_t at = 0; at + 8 <= bytes[i].size(); at += 8) {
        const uint64_t value = random();
        bytes[i].replace(at, 8, reinterpret_cast<const char*>(&value), 8);
      }
      hashes[i] = wxString::FromUTF8(Sha1Hex(bytes[i]).c_str());
    }
  }
};

// One object over the shared fragments; its streams are made when first
// asked for.
class BenchObject : public UploadObject {
 public:
  BenchObject(const SharedFragments& shared, int number) : m_shared(shared) {
    m_path = wxString::Format("C:\\bench\\file%d.bin", number);
    m_hash = wxString::FromUTF8(Sha1Hex("bench object " + std::to_string(number)).c_str());
    m_patch = PatchInfo(0, 1500000000, 1600000000, kEncodedBytes, -1, m_hash, kEncodedBytes, 040);
  }
  wxString GetPath() const override { return m_path; }
  wxString GetHash() const override { return m_hash; }
  const unsigned char* GetCrc() const override { return m_crc; }
  PatchInfo& GetPatchInfo() override { return m_patch; }
  wxInputStream& GetFragment(int index) override {
    std::unique_ptr<wxMemoryInputStream>& stream = m_streams[static_cast<size_t>(index)];
    if (!stream) {
      const std::string& bytes = m_shared.bytes[static_cast<size_t>(index)];
      stream = std::make_unique<wxMemoryInputStream>(bytes.data(), bytes.size());
    }
    return *stream;
  }
  wxString GetFragmentHash(int index) const override { return m_shared.hashes[static_cast<size_t>(index)]; }
  bool IsInternal() const override { return false; }
  void SetRejected(bool rejected) override { m_rejected = rejected; }
  bool IsRejected() const override { return m_rejected; }
  // Frees the streams once the object is sent.
  void Release() {
    for (auto& stream : m_streams) stream.reset();
  }

 private:
  const SharedFragments& m_shared;
  wxString m_path;
  wxString m_hash;
  PatchInfo m_patch;
  unsigned char m_crc[4] = {0, 0, 0, 0};
  bool m_rejected = false;
  std::array<std::unique_ptr<wxMemoryInputStream>, kFragmentCount> m_streams;
};

void UploadBatches(benchmark::State& state) {
  const int perBatch = static_cast<int>(state.range(0));
  static const SharedFragments shared;
  double seconds = 0, sentBytes = 0;
  long peakGrowth = 0;
  int round = 0;
  for (auto _ : state) {
    const std::string directory = std::filesystem::temp_directory_path().string() + "/upload-bench-" +
                                  std::to_string(::getpid()) + "-" + std::to_string(round++);
    std::filesystem::create_directories(directory);
    {
      const testserver_testing::ServerSetup setup = testserver_testing::PrepareServer(directory, kAccounts);
      testing_support::ScopedSockets sockets(setup.caPem);
      testserver_testing::ServerProcess server(setup);
      if (!server.Ready()) {
        state.SkipWithError("the server did not start");
        return;
      }
      NameServer(server);
      MemoryBuffer password;
      password.AppendData("benchpass", 9);
      ServerConnection connection;
      const long peakBefore = PeakKilobytes();
      const auto start = Clock::now();
      for (int first = 0; first < kObjects; first += perBatch) {
        std::vector<std::unique_ptr<BenchObject>> objects;
        UploadBatchList batch;
        for (int n = first; n < std::min(kObjects, first + perBatch); ++n) {
          objects.push_back(std::make_unique<BenchObject>(shared, n));
          batch.push_back(objects.back().get());
        }
        int64_t sent = 0;
        const int32_t result =
            UploadBatch(connection, "bench", password, "BENCH", batch, sent, nullptr, nullptr, "client|1");
        if (result != 0) {
          state.SkipWithError(("UploadBatch returned " + std::to_string(result)).c_str());
          return;
        }
        sentBytes += static_cast<double>(sent);
      }
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      seconds += elapsed;
      state.SetIterationTime(elapsed);
      peakGrowth = std::max(peakGrowth, PeakKilobytes() - peakBefore);
    }
    std::filesystem::remove_all(directory);
  }
  state.counters["fragment MB"] = sentBytes / state.iterations() / 1e6;
  state.counters["MB/s"] = sentBytes / seconds / 1e6;
  state.counters["client peak growth MB"] = static_cast<double>(peakGrowth) / 1024.0;
}

BENCHMARK(UploadBatches)->Arg(1000)->Arg(20)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) { return RunClientBenchmarks(&argc, argv); }
