#include "backup/encoding/UpdateManifestHash.h"

#include "backup/encoding/testing/EncodingTestSupport.h"
#include "common/state/SqliteManifest.h"
#include "common/streams/wxMemoryStream.h"
#include "common/testing/DataDirectory.h"
#include "common/testing/ScopedBranding.h"
#include "common/testing/Utf8.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <memory>
#include <string>

namespace {

using encoding_testing::ToHex;
using testing_support::Utf8;

// An entry as the send stage records it: no fragments are needed here.
std::unique_ptr<EncodedFile> Entry(const std::string& path, int64_t fileSize, const std::string& hash) {
  const unsigned char crc[4] = {1, 2, 3, 4};
  return std::make_unique<EncodedFile>(Utf8(path), EncodedFile::FragmentReaders(), Utf8(hash), wxArrayString(),
                                       PatchInfo(0, 1, 2, fileSize, -1, Utf8(hash), 64, 040), 0, crc, nullptr,
                                       nullptr, wxString());
}

// The chain computed here from its definition, straight with OpenSSL.
std::string Independent(const std::string& previous, const std::vector<std::pair<std::string, std::string>>& lines) {
  std::string text = previous;
  for (const auto& line : lines) text += line.first + line.second;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return ToHex(std::string(reinterpret_cast<char*>(digest), sizeof digest));
}

class UpdateManifestHashTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(testing_support::MakeDataDirectory("data", &m_data)); }
  testing_support::ScopedBranding m_branding;
  std::string m_data;
};

// Every entry counts (a deletion and a file the servers refused with a bad
// patch too), the chain goes on from the stored hash, or from the servers'
// start value when none is stored, or from nothing when it is empty.
TEST_F(UpdateManifestHashTest, TheHashChainsOverEveryEntryOfEachBatch) {
  SqliteManifestRef manifest = SqliteManifest::Create("Q:\\data\\manifest.dat", false);
  ASSERT_TRUE(manifest->IsOpen());
  const std::string a = "0123456789abcdef0123456789abcdef01234567";
  const std::string b = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
  const std::string name = "Q:\\d\xC3\xA9j\xC3\xA0\\file.txt";  // UTF-8 in the hash
  EncodedFileBatch batch;
  batch.push_back(Entry(name, 64, a));
  batch.push_back(Entry("Q:\\gone.txt", -1, b));
  batch.push_back(Entry("Q:\\refused.txt", 64, a));
  batch.back()->SetRejected(true);
  const std::vector<std::pair<std::string, std::string>> lines = {{name, a}, {"Q:\\gone.txt", b}, {"Q:\\refused.txt", a}};

  UpdateManifestHash(*manifest, batch);
  const std::string first = Independent(kManifestHashStart, lines);
  EXPECT_EQ(manifest->GetManifestHash(), first);

  // The same batch again: another hash, chained on the first.
  UpdateManifestHash(*manifest, batch);
  EXPECT_EQ(manifest->GetManifestHash(), Independent(first, lines));
  EXPECT_NE(manifest->GetManifestHash(), first);

  manifest->SetManifestHash(wxString());
  UpdateManifestHash(*manifest, batch);
  EXPECT_EQ(manifest->GetManifestHash(), Independent("", lines));

  // The rows of the same batch.
  const std::vector<ManifestPatch> patches = ManifestPatchesOf(batch);
  ASSERT_EQ(patches.size(), 3u);
  EXPECT_EQ(patches[0].path, Utf8(name));
  EXPECT_EQ(patches[0].checksum, 0x04030201);
  EXPECT_TRUE(patches[1].patch.IsDeletion());
  EXPECT_TRUE(manifest->AddPatches(patches));
}

}  // namespace
