/*
 * Checks the fragment stream against independent references: fragment sizes worked out by hand,
 * hashes computed separately, and a rebuild of the data with ISA-L. RsFixture supplies a real
 * coder and memory outputs, EncodeInPieces drives it with a chosen write size and collects the
 * results, and the tests compare them. The remaining tests cover early flushes, repeated closes, a
 * failing output and bad constructor arguments.
 */
#include "backup/encoding/wxRsOutputStream.h"

#include "backup/encoding/testing/EncodingTestSupport.h"
#include "common/testing/CapturingLog.h"
#include "common/testing/TestStreams.h"

#include <gtest/gtest.h>
#include <isa-l/erasure_code.h>
#include <openssl/sha.h>
#include <wx/mstream.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using encoding_testing::RandomData;
using encoding_testing::ToHex;

// Lets unique_ptr release the handle through rs_free, as the stream itself never frees its coder.
struct CoderFree {
  void operator()(rs_handle* handle) const { rs_free(handle); }
};

// A Reed-Solomon stream over 12 memory outputs, with the outputs' bytes.
class RsFixture {
 public:
  // Nine data and three parity fragments make up the 12 outputs the stream insists on.
  RsFixture() : m_coder(rs_init(9, 3, wxRsOutputStream::kBlockSize)) {
    std::vector<std::unique_ptr<wxOutputStream>> outputs;
    for (size_t i = 0; i < 12; ++i) {
      auto memory = std::make_unique<wxMemoryOutputStream>();
      // The raw pointer is taken before ownership moves to the stream, and stays valid as long as
      // m_stream lives.
      m_memories.push_back(memory.get());
      outputs.push_back(std::move(memory));
    }
    m_stream = std::make_unique<wxRsOutputStream>(std::move(outputs), m_coder.get());
  }

  wxRsOutputStream& Stream() { return *m_stream; }
  std::string Fragment(size_t i) const {
    std::string bytes(static_cast<size_t>(m_memories[i]->GetLength()), '\0');
    // An empty fragment skips the copy, as there is nothing to fetch.
    if (!bytes.empty()) m_memories[i]->CopyTo(&bytes[0], bytes.size());
    return bytes;
  }
  rs_handle* Coder() const { return m_coder.get(); }

 private:
  // Declared before m_stream so that it is destroyed after it: the stream's destructor flushes and
  // may still need the coder.
  std::unique_ptr<rs_handle, CoderFree> m_coder;
  std::vector<wxMemoryOutputStream*> m_memories;
  std::unique_ptr<wxRsOutputStream> m_stream;
};

struct Encoded {
  std::vector<std::string> fragments;
  wxString hash;
  wxArrayString fragmentHashes;
};

// Writes the data in chunks of at most `piece` bytes, closes the stream and gathers what it
// produced. `piece` must not be 0, or the loop would never advance; empty data makes no write at
// all.
Encoded EncodeInPieces(const std::string& data, size_t piece) {
  RsFixture fixture;
  for (size_t at = 0; at < data.size(); at += piece) {
    const size_t count = std::min(piece, data.size() - at);
    EXPECT_EQ(fixture.Stream().Write(data.data() + at, count).LastWrite(), count);
  }
  // Holds before Close too, because the total counts bytes that are still waiting in the block
  // buffer.
  EXPECT_EQ(fixture.Stream().GetTotal(), static_cast<int64_t>(data.size()));
  EXPECT_TRUE(fixture.Stream().Close());
  Encoded encoded;
  for (size_t i = 0; i < 12; ++i) encoded.fragments.push_back(fixture.Fragment(i));
  encoded.hash = fixture.Stream().GetHash();
  encoded.fragmentHashes = fixture.Stream().GetFragmentHashes();
  return encoded;
}

std::string Sha1Hex(const std::string& bytes) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return ToHex(std::string(reinterpret_cast<char*>(digest), sizeof digest));
}

// Rebuilds the data from fragments 3 to 11 block by block with ISA-L's
// decoder, as the test server reads an encoded file.
std::string RebuildFromLastNine(const std::vector<std::string>& fragments, size_t total) {
  unsigned char matrix[12 * 9];
  // The top nine rows are the identity, so fragments 0 to 8 carry the data itself, and the last
  // three rows give the parity.
  gf_gen_cauchy1_matrix(matrix, 12, 9);
  unsigned char chosen[9 * 9];
  // Skipping three rows of nine keeps rows 3 to 11, those of the fragments in use. Inverting them
  // gives the matrix that turns these fragments back into the nine data shares.
  std::memcpy(chosen, matrix + 3 * 9, sizeof chosen);
  unsigned char inverse[9 * 9];
  EXPECT_EQ(gf_invert_matrix(chosen, inverse, 9), 0);
  // ISA-L needs 32 table bytes for each of the 9 x 9 coefficients.
  std::vector<unsigned char> tables(32 * 81);
  ec_init_tables(9, 9, inverse, tables.data());
  std::string data;
  size_t offset = 0;
  for (size_t remaining = total; remaining > 0;) {
    const size_t block = std::min(remaining, wxRsOutputStream::kBlockSize);
    // Rounds up as the coder does: a full block gives 512, a last block of 784 bytes gives 88.
    const size_t share = (block + 8) / 9;
    unsigned char* sources[9];
    std::vector<std::string> shares(9, std::string(share, '\0'));
    unsigned char* outputs[9];
    for (int r = 0; r < 9; ++r) {
      // ISA-L takes pointers to non-const data; the sources are only read.
      sources[r] = reinterpret_cast<unsigned char*>(const_cast<char*>(fragments[3 + r].data() + offset));
      outputs[r] = reinterpret_cast<unsigned char*>(&shares[r][0]);
    }
    ec_encode_data(static_cast<int>(share), 9, 9, tables.data(), sources, outputs);
    std::string joined;
    for (const auto& s : shares) joined += s;
    // Nine shares can hold more than the block: 9 x 88 is 792, so for 784 bytes the last 8 are
    // padding and are cut off.
    data += joined.substr(0, block);
    offset += share;
    remaining -= block;
  }
  return data;
}

TEST(wxRsOutputStream, FragmentLengthsAndHashes) {
  struct Case {
    size_t data;
    // 10000 bytes are two full blocks, 1024 bytes per fragment, and a rest of 784, which adds 88.
    size_t fragment;
  } cases[] = {{0, 0}, {1, 1}, {4608, 512}, {4609, 513}, {9216, 1024}, {10000, 1024 + 88}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    const std::string data = RandomData(c.data, static_cast<unsigned>(c.data) + 1);
    // The piece size is larger than any case, so the data goes in as a single write.
    const Encoded encoded = EncodeInPieces(data, 1 << 20);
    platform::Sha0 sha0;
    sha0.Update(data.data(), data.size());
    EXPECT_EQ(encoded.hash, wxString(sha0.HexDigest()));
    ASSERT_EQ(encoded.fragmentHashes.size(), 12u);
    for (size_t i = 0; i < 12; ++i) {
      EXPECT_EQ(encoded.fragments[i].size(), c.fragment) << i;
      EXPECT_EQ(encoded.fragmentHashes[i], wxString(Sha1Hex(encoded.fragments[i]))) << i;
    }
    if (c.data > 0) {
      EXPECT_EQ(RebuildFromLastNine(encoded.fragments, c.data), data);
    }
  }
  // No data: the SHA-0 of nothing.
  EXPECT_EQ(EncodeInPieces(std::string(), 1).hash, "f96cea198ad1dd5617ac084a3d92c6107708c0ef");
}

// Writes of one byte, or of sizes that straddle blocks, give the fragments
// and hashes of one large write.
TEST(wxRsOutputStream, PieceSizesChangeNothing) {
  const std::string data = RandomData(3 * 4608 + 1234, 2);
  const Encoded whole = EncodeInPieces(data, data.size());
  // Sizes 1 and 7 fill the buffer bit by bit, 4607 and 4609 shift the block boundary by one byte
  // per write, and 10000 mixes gathered blocks with directly coded ones.
  for (size_t piece : {size_t{1}, size_t{7}, size_t{4607}, size_t{4609}, size_t{10000}}) {
    SCOPED_TRACE(piece);
    const Encoded pieces = EncodeInPieces(data, piece);
    EXPECT_EQ(pieces.fragments, whole.fragments);
    EXPECT_EQ(pieces.hash, whole.hash);
    EXPECT_EQ(pieces.fragmentHashes, whole.fragmentHashes);
  }
}

// Sync codes the pending bytes as a short block at once (a new block starts
// after it); a second close changes nothing.
TEST(wxRsOutputStream, SyncAndRepeatedClose) {
  RsFixture fixture;
  fixture.Stream().Write("abcdefghij", 10);
  fixture.Stream().Sync();
  // Ten bytes in nine shares need two bytes each, so the first fragment holds the first two
  // letters.
  EXPECT_EQ(fixture.Fragment(0), "ab");
  ASSERT_TRUE(fixture.Stream().Close());
  const wxString hash = fixture.Stream().GetHash();
  // The first close left the end state, so this one returns false although nothing went wrong.
  EXPECT_FALSE(fixture.Stream().Close());
  EXPECT_EQ(fixture.Stream().GetHash(), hash);
  EXPECT_EQ(fixture.Stream().Write("x", 1).LastWrite(), 0u);
  EXPECT_EQ(fixture.Stream().GetTotal(), 10);
}

// A fragment output that refuses: the write-error state, a verbose line,
// and every later write takes nothing.
TEST(wxRsOutputStream, RefusingFragmentStreamStopsTheStream) {
  std::unique_ptr<rs_handle, CoderFree> coder(rs_init(9, 3, wxRsOutputStream::kBlockSize));
  std::vector<std::unique_ptr<wxOutputStream>> outputs;
  // Output 5 has room for the 512 bytes of the first block but not for 1024, so the second block
  // fails there.
  for (size_t i = 0; i < 12; ++i)
    outputs.push_back(std::make_unique<testing_support::LimitedOutputStream>(i == 5 ? 600 : 1 << 20));
  // Must capture the verbose level, since the failed write is logged with wxLogVerbose.
  testing_support::CapturingLog log(testing_support::CapturingLog::kVerbose);
  wxRsOutputStream stream(std::move(outputs), coder.get());
  const std::string data = RandomData(3 * 4608, 3);
  // Only the first block counts as written; the third is never coded.
  EXPECT_EQ(stream.Write(data.data(), data.size()).LastWrite(), 4608u);
  EXPECT_EQ(stream.GetLastError(), wxSTREAM_WRITE_ERROR);
  EXPECT_EQ(stream.Write(data.data(), 10).LastWrite(), 0u);
  EXPECT_FALSE(stream.Close());
  // The hashes are set by a successful final flush alone, so a failed stream has none.
  EXPECT_TRUE(stream.GetHash().empty());
  bool logged = false;
  for (const auto& line : log.Messages()) logged |= line == "wxRsOutputStream: Error writing to underlying stream";
  EXPECT_TRUE(logged);
}

TEST(wxRsOutputStream, NoCoderOrWrongOutputCountStartsInWriteError) {
  std::vector<std::unique_ptr<wxOutputStream>> outputs;
  for (size_t i = 0; i < 12; ++i) outputs.push_back(std::make_unique<wxMemoryOutputStream>());
  // Destroying this stream is harmless: its flush returns at the error state, before the null
  // coder would be used.
  wxRsOutputStream noCoder(std::move(outputs), nullptr);
  EXPECT_EQ(noCoder.GetLastError(), wxSTREAM_WRITE_ERROR);
  std::unique_ptr<rs_handle, CoderFree> coder(rs_init(9, 3, wxRsOutputStream::kBlockSize));
  std::vector<std::unique_ptr<wxOutputStream>> eleven;
  for (size_t i = 0; i < 11; ++i) eleven.push_back(std::make_unique<wxMemoryOutputStream>());
  // The coder is valid here, so the count of 11 alone causes the error.
  wxRsOutputStream short_(std::move(eleven), coder.get());
  EXPECT_EQ(short_.GetLastError(), wxSTREAM_WRITE_ERROR);
}

}  // namespace
