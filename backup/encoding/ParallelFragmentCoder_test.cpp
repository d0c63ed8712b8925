#include "backup/encoding/ParallelFragmentCoder.h"

#include "backup/encoding/CipherOutputChain.h"
#include "backup/encoding/testing/EncodingTestSupport.h"
#include "backup/encoding/wxRsOutputStream.h"
#include "common/streams/wxMD5OutputStream.h"
#include "common/testing/TestStreams.h"

#include <gtest/gtest.h>
#include <wx/mstream.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

// Named, so that its helpers do not meet those of the other tests built in
// the same unit.
namespace parallel_fragment_coder_test {
namespace {

using encoding_testing::RandomData;

struct CoderFree {
  void operator()(rs_handle* handle) const { rs_free(handle); }
};

enum class Cipher { kNone, kBlowfish, kAes };

// A fragment stream that appends to a string the test keeps (the coder
// deletes its streams), refusing what goes past `capacity`.
class KeptOutputStream : public wxOutputStream {
 public:
  KeptOutputStream(std::string& bytes, size_t capacity) : m_bytes(bytes), m_capacity(capacity) {}

 protected:
  size_t OnSysWrite(const void* buffer, size_t size) override {
    const size_t taken = std::min(size, m_capacity - std::min(m_capacity, m_bytes.size()));
    m_bytes.append(static_cast<const char*>(buffer), taken);
    if (taken < size) m_lasterror = wxSTREAM_WRITE_ERROR;
    return taken;
  }

 private:
  std::string& m_bytes;
  size_t m_capacity;
};

struct Output {
  std::vector<std::string> fragments = std::vector<std::string>(12);
  wxString hash;
  wxArrayString fragmentHashes;
  wxString backupHash;
  int64_t total = 0;
};

class ParallelFragmentCoderTest : public ::testing::Test {
 protected:
  ParallelFragmentCoderTest() : m_coder(rs_init(9, 3, wxRsOutputStream::kBlockSize)) {
    const std::string key(32, '\x3c');
    m_aes.SetKey(key.data(), true);
    m_blowfish.SetKey("parallel key", 12);
  }
  const BlowfishKeySchedule* Blowfish(Cipher cipher) const { return cipher == Cipher::kBlowfish ? &m_blowfish : nullptr; }
  const AesKeySchedule* Aes(Cipher cipher) const { return cipher == Cipher::kAes ? &m_aes : nullptr; }

  // The data as one stream through the cipher and the Reed-Solomon stream,
  // as the encoders of small files code it.
  Output OneStream(const std::string& data, Cipher cipher) {
    Output out;
    std::vector<std::unique_ptr<wxOutputStream>> outputs;
    for (auto& fragment : out.fragments) outputs.push_back(std::make_unique<KeptOutputStream>(fragment, SIZE_MAX));
    wxRsOutputStream rs(std::move(outputs), m_coder.get());
    auto chain = std::make_unique<CipherOutputChain>(rs, Blowfish(cipher), Aes(cipher));
    auto md5 = std::make_unique<wxMD5OutputStream>(chain->Input());
    // Pieces of an odd size, as a file's reads would not fall on blocks.
    for (size_t at = 0; at < data.size(); at += 70001)
      md5->Write(data.data() + at, std::min<size_t>(70001, data.size() - at));
    EXPECT_TRUE(chain->Close());
    chain.reset();
    EXPECT_TRUE(rs.Close());
    out.hash = rs.GetHash();
    out.fragmentHashes = rs.GetFragmentHashes();
    out.backupHash = md5->GetHexDigest();
    out.total = rs.GetTotal();
    return out;
  }

  std::unique_ptr<rs_handle, CoderFree> m_coder;
  AesKeySchedule m_aes;
  BlowfishKeySchedule m_blowfish;
};

// Sizes at the edges of a chunk and past the ring of slots give, with each
// cipher, the fragments and digests of the one stream; the taker of the
// plain bytes sees the source's bytes exactly, without the last chunk's
// padding.
TEST_F(ParallelFragmentCoderTest, GivesTheBytesOfTheOneStreamAtEveryChunkEdge) {
  const size_t chunk = ParallelFragmentCoder::kChunkSize;
  const size_t sizes[] = {0,         1,         chunk - 1,
                          chunk,     chunk + 1, 3 * chunk + 4608,
                          ParallelFragmentCoder::kSlots * chunk + 17, (ParallelFragmentCoder::kSlots + 3) * chunk};
  for (Cipher cipher : {Cipher::kNone, Cipher::kBlowfish, Cipher::kAes}) {
    for (size_t size : sizes) {
      SCOPED_TRACE(std::to_string(static_cast<int>(cipher)) + " " + std::to_string(size));
      const std::string data = RandomData(size, static_cast<unsigned>(size) + 5);
      const Output expected = OneStream(data, cipher);

      Output got;
      std::vector<std::unique_ptr<wxOutputStream>> outputs;
      for (auto& fragment : got.fragments) outputs.push_back(std::make_unique<KeptOutputStream>(fragment, SIZE_MAX));
      ParallelFragmentCoder coder(std::move(outputs), m_coder.get(), Blowfish(cipher), Aes(cipher), true);
      std::string taken;
      coder.TakePlainInOrder([&taken](const unsigned char* bytes, size_t length) {
        taken.append(reinterpret_cast<const char*>(bytes), length);
      });
      wxMemoryInputStream source(data.data(), data.size());
      const ParallelFragmentCoder::Result result = coder.Run(source);
      EXPECT_TRUE(taken == data);
      EXPECT_TRUE(result.readOk);
      EXPECT_TRUE(result.coded);
      EXPECT_EQ(result.plainBytes, static_cast<int64_t>(size));
      EXPECT_EQ(result.total, expected.total);
      EXPECT_EQ(result.hash, expected.hash);
      EXPECT_EQ(result.backupHash, expected.backupHash);
      ASSERT_EQ(result.fragmentHashes.size(), 12u);
      for (size_t i = 0; i < 12; ++i) {
        EXPECT_TRUE(got.fragments[i] == expected.fragments[i]) << i;
        EXPECT_EQ(result.fragmentHashes[i], expected.fragmentHashes[i]) << i;
      }
    }
  }
}

// A fragment stream that refuses a write, or a source that fails, ends the
// run (every thread with it) without digests; the taker of the plain bytes
// has seen a prefix of the source.
TEST_F(ParallelFragmentCoderTest, AFailureOfAnyStreamEndsTheRun) {
  const size_t chunk = ParallelFragmentCoder::kChunkSize;
  const std::string data = RandomData(12 * chunk + 99, 1);
  struct Case {
    const char* name;
    size_t refusingFragment;  // 12 for none
    size_t capacity;
    bool sourceFails;
    bool readOk;
  } cases[] = {
      {"first write of a data fragment", 0, 0, false, true},
      {"a parity fragment after a few chunks", 11, 3 * chunk / 9 + 5, false, true},
      {"the source after its bytes", 12, 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> fragments(12);
    std::vector<std::unique_ptr<wxOutputStream>> outputs;
    for (size_t i = 0; i < 12; ++i)
      outputs.push_back(std::make_unique<KeptOutputStream>(fragments[i], i == c.refusingFragment ? c.capacity : SIZE_MAX));
    ParallelFragmentCoder coder(std::move(outputs), m_coder.get(), nullptr, &m_aes, false);
    std::string taken;
    coder.TakePlainInOrder([&taken](const unsigned char* bytes, size_t length) {
      taken.append(reinterpret_cast<const char*>(bytes), length);
    });
    std::unique_ptr<wxInputStream> source;
    if (c.sourceFails)
      source = std::make_unique<testing_support::FailingInputStream>(data);
    else
      source = std::make_unique<wxMemoryInputStream>(data.data(), data.size());
    const ParallelFragmentCoder::Result result = coder.Run(*source);
    EXPECT_EQ(result.readOk, c.readOk);
    EXPECT_FALSE(result.coded);
    EXPECT_TRUE(result.hash.empty());
    EXPECT_TRUE(result.fragmentHashes.empty());
    EXPECT_TRUE(data.compare(0, taken.size(), taken) == 0);
    if (c.refusingFragment < 12) {
      EXPECT_LT(result.total, static_cast<int64_t>(data.size()));
    }
  }
}

}  // namespace
}  // namespace parallel_fragment_coder_test
