#include "backup/encoding/EncodePatchFile.h"

#include "backup/encoding/EncodeWholeFile.h"
#include "backup/encoding/EncodingResults.h"
#include "backup/encoding/testing/EncoderFixture.h"
#include "common/settings/FileLocations.h"
#include "common/state/FileStateStore.h"
#include "common/state/PageMap.h"
#include "common/state/RdiffSignature.h"
#include "common/state/StateDatabase.h"
#include "common/streams/Crc32.h"
#include "common/streams/wxMemoryStream.h"
#include "common/testing/BlockDigests.h"
#include "common/testing/CapturingLog.h"
#include "common/testing/LambdaWorker.h"
#include "common/transport/PipeMessage.h"
#include "common/transport/PipeMessageCodes.h"
#include "common/transport/PipeThread.h"
#include "platform/sha0.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace {

using encoding_testing::ApplyPatch;
using encoding_testing::BlowfishStoredForm;
using encoding_testing::EncoderFixture;
using encoding_testing::RandomData;
using encoding_testing::ReferenceAesFormat;
using encoding_testing::ReferenceCbc;
using encoding_testing::SegmentIv;
using testing_support::CapturingLog;

const std::string kAesKey(32, '\x5a');

std::string PatchSha0Hex(const std::string& bytes) {
  platform::Sha0 digest;
  digest.Update(bytes.data(), bytes.size());
  return digest.HexDigest();
}

std::string StripPadding(std::string plain) {
  if (plain.empty()) return plain;
  const size_t p = static_cast<unsigned char>(plain.back());
  EXPECT_TRUE(p >= 1 && p <= 16 && p <= plain.size()) << p;
  plain.resize(plain.size() - std::min(p, plain.size()));
  return plain;
}

class EncodePatchFileTest : public EncoderFixture {
 protected:
  std::string Stored(bool aes, const std::string& plain) const {
    return aes ? ReferenceAesFormat(kAesKey, plain) : BlowfishStoredForm(m_blowfish, plain);
  }
  std::string Decrypt(bool aes, const std::string& stored) const {
    std::string plain;
    if (aes) {
      for (size_t at = 0, n = 0; at < stored.size(); at += 4096, ++n)
        plain += ReferenceCbc(EVP_aes_256_cbc(), false, kAesKey, SegmentIv(n), stored.substr(at, 4096));
    } else {
      plain.resize(stored.size());
      m_blowfish.Decrypt(stored.data(), &plain[0], stored.size());
    }
    return StripPadding(plain);
  }

  int Patch(const wxString& path, bool aes, ChangedPageSet pages, int64_t previousSize,
            std::unique_ptr<EncodedFile>& out, FileStateStore* store = nullptr) {
    Source source;
    OpenSource(path, source);
    const PatchInfo previous(0, 0, 0, previousSize, -1, "previous", previousSize, 0);
    uint32_t crc;
    Crc32Init(&crc);
    const int64_t page = 4096;
    return EncodePatchFile(m_coder.get(), path, source.handle, source.attributes, aes ? nullptr : &m_blowfish,
                           aes ? &m_aes : nullptr, &page, pages, nullptr, nullptr, previous, &crc, out, store, -1);
  }
};

// The patch header of each case byte for byte, and the patch applied to
// the previous version's stored data decrypts to the new content.
TEST_F(EncodePatchFileTest, PatchesRebuildTheNewContentFromTheStoredData) {
  struct Case {
    const char* name;
    bool aes;
    size_t oldSize;
    size_t newSize;
    std::vector<size_t> changedPages;  // of the new content, also given in the set
    const char* header;
  } cases[] = {
      // The page in the set and the tail pages, the page above the padded
      // size left out.
      {"in place", true, 10000, 10000, {1}, "3\n4096:0:4096\n8192:0:1824\n10016:2:0\n"},
      {"grown", false, 4096, 9000, {}, "3\n4096:0:4096\n8192:0:816\n9008:2:0\n"},
      {"shrunk", false, 20000, 5000, {}, "2\n4096:0:912\n5008:2:0\n"},
      // Shrunk with an earlier change: the page of the new end goes too.
      {"shrunk and changed", true, 20000, 5000, {0}, "3\n0:0:4096\n4096:0:912\n5008:2:0\n"},
      // The padded size on a page boundary: the page there holds nothing.
      {"padded to a page", true, 4080, 4080, {0}, "3\n0:0:4096\n4096:0:0\n4096:2:0\n"},
      {"scattered", true, 50000, 50000, {2, 7}, nullptr},
      {"grown with AES", true, 10000, 30000, {0}, nullptr},
      {"shrunk with Blowfish", false, 30000, 12288, {1}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = RandomData(c.oldSize, 11);
    std::string after = before.substr(0, std::min(c.oldSize, c.newSize));
    after += RandomData(c.newSize - after.size(), 12);
    for (size_t n : c.changedPages)
      for (size_t i = n * 4096; i < std::min(after.size(), n * 4096 + 4096); i += 7) after[i] = static_cast<char>(~after[i]);
    const wxString path = WriteSource("file.bin", after);

    ChangedPageSet pages(c.changedPages.begin(), c.changedPages.end());
    const int64_t previousSize = static_cast<int64_t>(Stored(c.aes, before).size());
    std::unique_ptr<EncodedFile> file;
    ASSERT_EQ(Patch(path, c.aes, pages, previousSize, file), 0);
    const PatchInfo& patch = file->GetPatchInfo();
    const int64_t padded = static_cast<int64_t>(Stored(c.aes, after).size());
    EXPECT_EQ(patch.GetFileSize(), padded);
    EXPECT_EQ(patch.GetCompressedSize(), patch.GetPatchSize());
    const std::string data = Decode(*file, patch.GetPatchSize());
    EXPECT_EQ(patch.GetHash(), PatchSha0Hex(data));
    EXPECT_EQ(file->GetFragmentLength(0), (patch.GetPatchSize() + 8) / 9);

    std::string header;
    const std::string stored = ApplyPatch(Stored(c.aes, before), data, &header);
    if (c.header) {
      EXPECT_EQ(header, c.header);
    }
    // Compared as truths: a difference in these long byte strings is best
    // found with the header above.
    EXPECT_TRUE(stored == Stored(c.aes, after));
    EXPECT_TRUE(Decrypt(c.aes, stored) == after);
  }
}

// The totals the prepare stage announced are corrected through the
// broadcast queue: the tail pages added, then the fragment bytes as coded.
TEST_F(EncodePatchFileTest, TellsThePipeClientsTheCorrections) {
  const wxString path = WriteSource("file.bin", RandomData(10000, 6));
  BroadcastQueue queue;
  Source source;
  OpenSource(path, source);
  const PatchInfo previous(0, 0, 0, 10016, -1, "previous", 10016, 0);
  uint32_t crc;
  Crc32Init(&crc);
  ChangedPageSet pages = {1};
  std::unique_ptr<EncodedFile> file;
  ASSERT_EQ(EncodePatchFile(m_coder.get(), path, source.handle, source.attributes, nullptr, &m_aes, nullptr, pages,
                            nullptr, &queue, previous, &crc, file, nullptr, -1),
            0);
  EXPECT_EQ(pages, (ChangedPageSet{1, 2, 3}));
  std::vector<std::pair<int32_t, int64_t>> messages;
  while (std::unique_ptr<PipeMessageBase> message = queue.Pop()) {
    const auto* generic = dynamic_cast<PipeMessage*>(message.get());
    if (generic && generic->GetCode() != PipeCode::kPrepareProgress)
      messages.emplace_back(generic->GetCode(), generic->GetValue64());
  }
  const int64_t total = file->GetPatchInfo().GetPatchSize();
  const std::vector<std::pair<int32_t, int64_t>> expected = {
      {PipeCode::kFileAdded, 8192},
      {PipeCode::kSendTotalGrew, (8192 + 8) / 9 * 12},
      {PipeCode::kSendTotalGrew, (total + 8) / 9 * 12 - (8208 + 8) / 9 * 12},
      {PipeCode::kPrepareFullSpeed, 0},
  };
  EXPECT_EQ(messages, expected);
}

// A patch that fails a check leaves no fragment file (the fixture checks).
TEST_F(EncodePatchFileTest, AFailedCheckReturns14) {
  const wxString path = WriteSource("file.bin", RandomData(9000, 1));
  CapturingLog log;
  std::unique_ptr<EncodedFile> file;
  // A previous size below zero puts the first tail page before the file.
  EXPECT_EQ(Patch(path, true, {}, -8192, file), encoding_result::kResultCheckFailed);
  EXPECT_FALSE(file);
  EXPECT_TRUE(log.Contains("negative offset -8192 from patch index 0 not allowed in " + path));
}

// A stop request ends the encoding with -9 and no fragment file stays.
TEST_F(EncodePatchFileTest, AStopRequestReturnsStopped) {
  const wxString path = WriteSource("file.bin", RandomData(100000, 2));
  int result = 0;
  size_t openAfter = 99;
  testing_support::RunOnWorker([&] {
    WorkerThread::This()->RequestStop();
    std::unique_ptr<EncodedFile> file;
    result = Patch(path, true, {3, 4}, 100016, file);
    EXPECT_FALSE(file);
    openAfter = OpenTempFiles();
  });
  EXPECT_EQ(result, encoding_result::kResultStopped);
  EXPECT_EQ(openAfter, 0u);
}

// The stored signature is updated where the pages changed (and at the new
// end) and then equals the signature of the new content; without a stored
// one a new signature is built. The page map follows: the stored one
// updated (grown or cut with the file) equals the map of the new content,
// a new signature gets a new map, and a signature stored without a map
// gets none from a patch, which reads only some of the file.
TEST_F(EncodePatchFileTest, UpdatesTheStoredSignatureOrBuildsOne) {
  std::filesystem::create_directories(m_q + "/data");
  {
    RegistryKey root(GetMachineRegistryPath());
    ASSERT_TRUE(root.Create());
    ASSERT_TRUE(root.SetStringValue(GetDataPathValueName(), "Q:\\data"));
  }
  ASSERT_TRUE(PrepareStateDatabase());
  FileStateStore store;
  ASSERT_TRUE(store.Open());

  auto digestsOf = [](const std::string& content) {
    std::string digests;
    for (size_t at = 0; at < content.size(); at += 65536) {
      platform::Sha0 digest;
      digest.Update(content.data() + at, std::min<size_t>(65536, content.size() - at));
      unsigned char out[20];
      digest.Digest(out);
      digests.append(reinterpret_cast<char*>(out), 20);
    }
    return digests;
  };
  auto signatureDigests = [](EncodedFile& file) {
    const MemoryBuffer bytes = file.GetSignatureStream()->GetSharedBuffer();
    return std::string(static_cast<const char*>(bytes.GetData()) + kRdiffDigestOffset,
                       bytes.GetDataLen() - kRdiffDigestOffset);
  };

  auto mapOf = [](const EncodedFile& file) {
    const PageMap* map = file.GetPageMap();
    return map ? std::to_string(map->GetContentSize()) + ":" +
                     std::string(map->GetDigests().begin(), map->GetDigests().end())
               : std::string("none");
  };
  auto expectedMap = [](const std::string& content) {
    return std::to_string(content.size()) + ":" + testing_support::PageDigests(content);
  };

  struct Case {
    const char* name;
    size_t oldSize;
    size_t newSize;
    std::vector<size_t> changedPages;
    bool storedMap;
  } cases[] = {
      {"in place", 5 * 65536 + 300, 5 * 65536 + 300, {20, 70}, true},
      {"grown", 5 * 65536 + 300, 7 * 65536, {3}, true},
      {"grown from a page's end", 5 * 65536, 6 * 65536 + 7, {}, true},
      {"shrunk", 7 * 65536 + 5, 5 * 65536 + 1, {}, true},
      {"shrunk to a page's end", 7 * 65536 + 5, 5 * 65536 + 8192, {2}, true},
      {"in place without a stored map", 5 * 65536 + 300, 5 * 65536 + 300, {20}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = RandomData(c.oldSize, 21);
    const wxString path = WriteSource("report.doc", before);
    ASSERT_TRUE(store.SetFileState(path, FileStateStore::kStateBackedUp));
    {
      Source source;
      OpenSource(path, source);
      uint32_t crc;
      Crc32Init(&crc);
      std::unique_ptr<EncodedFile> whole;
      ASSERT_EQ(EncodeWholeFile(m_coder.get(), path, source.handle, source.attributes, nullptr, &m_aes, nullptr,
                                nullptr, &crc, whole, nullptr),
                0);
      ASSERT_TRUE(whole->HasSignature());
      RdiffSignatureHeader header = *whole->GetSignatureHeader();
      header.fileSize = whole->GetPatchInfo().GetFileSize();
      ASSERT_TRUE(whole->GetPageMap());
      ASSERT_TRUE(SaveRdiffSignature(store, path, header, whole->TakeSignatureStream(),
                                     c.storedMap ? whole->GetPageMap() : nullptr));
    }

    std::string after = before.substr(0, std::min(c.oldSize, c.newSize));
    after += RandomData(c.newSize - after.size(), 22);
    for (size_t n : c.changedPages) after[n * 4096 + 5] = static_cast<char>(~after[n * 4096 + 5]);
    WriteSource("report.doc", after);
    std::unique_ptr<EncodedFile> file;
    ASSERT_EQ(Patch(path, true, ChangedPageSet(c.changedPages.begin(), c.changedPages.end()),
                    static_cast<int64_t>(ReferenceAesFormat(kAesKey, before).size()), file, &store),
              0);
    ASSERT_TRUE(file->HasSignature());
    EXPECT_TRUE(signatureDigests(*file) == digestsOf(after));
    EXPECT_TRUE(mapOf(*file) == (c.storedMap ? expectedMap(after) : "none")) << mapOf(*file).substr(0, 12);
  }

  // No stored signature: a new one from a read of the whole file.
  const std::string content = RandomData(6 * 65536, 23);
  const wxString path = WriteSource("other.doc", content);
  std::unique_ptr<EncodedFile> file;
  ASSERT_EQ(Patch(path, true, {1}, static_cast<int64_t>(ReferenceAesFormat(kAesKey, content).size()), file, &store), 0);
  ASSERT_TRUE(file->HasSignature());
  EXPECT_TRUE(signatureDigests(*file) == digestsOf(content));
  EXPECT_TRUE(mapOf(*file) == expectedMap(content));
}

// A block's digest is made again from all its bytes: a page of that block
// that changed without being listed (the monitor was down when it was
// written) goes with the patch too, so that the signature never claims
// content the servers were not sent. A change in a block the patch does
// not touch waits for the next comparison, which the old digest still
// shows it to. Without a stored map the whole block goes.
TEST_F(EncodePatchFileTest, AnUnlistedChangeInARedigestedBlockGoesWithThePatch) {
  std::filesystem::create_directories(m_q + "/data");
  {
    RegistryKey root(GetMachineRegistryPath());
    ASSERT_TRUE(root.Create());
    ASSERT_TRUE(root.SetStringValue(GetDataPathValueName(), "Q:\\data"));
  }
  ASSERT_TRUE(PrepareStateDatabase());
  FileStateStore store;
  ASSERT_TRUE(store.Open());
  struct Case {
    bool storedMap;
    const char* header;  // the pages sent: 20 listed, 21 beside it (40, in another block, waits), the tail
  } cases[] = {
      {true, "4\n81920:0:4096\n86016:0:4096\n327680:0:304\n327984:2:0\n"},
      {false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.storedMap ? "with the stored map" : "without a stored map");
    const std::string before = RandomData(5 * 65536 + 300, 31);
    const wxString path = WriteSource("ledger.doc", before);
    ASSERT_TRUE(store.SetFileState(path, FileStateStore::kStateBackedUp));
    {
      Source source;
      OpenSource(path, source);
      uint32_t crc;
      Crc32Init(&crc);
      std::unique_ptr<EncodedFile> whole;
      ASSERT_EQ(EncodeWholeFile(m_coder.get(), path, source.handle, source.attributes, nullptr, &m_aes, nullptr,
                                nullptr, &crc, whole, nullptr),
                0);
      ASSERT_TRUE(whole->HasSignature());
      RdiffSignatureHeader header = *whole->GetSignatureHeader();
      header.fileSize = whole->GetPatchInfo().GetFileSize();
      ASSERT_TRUE(SaveRdiffSignature(store, path, header, whole->TakeSignatureStream(),
                                     c.storedMap ? whole->GetPageMap() : nullptr));
    }
    std::string after = before;
    for (size_t n : {20, 21, 40}) after[n * 4096 + 9] = static_cast<char>(~after[n * 4096 + 9]);
    WriteSource("ledger.doc", after);
    std::unique_ptr<EncodedFile> file;
    ASSERT_EQ(Patch(path, true, ChangedPageSet{20}, static_cast<int64_t>(ReferenceAesFormat(kAesKey, before).size()),
                    file, &store),
              0);
    std::string header;
    const std::string stored = ApplyPatch(ReferenceAesFormat(kAesKey, before), Decode(*file, file->GetPatchInfo().GetPatchSize()), &header);
    std::string sent = after;
    sent[40 * 4096 + 9] = before[40 * 4096 + 9];
    EXPECT_TRUE(Decrypt(true, stored) == sent);
    if (c.header) {
      EXPECT_EQ(header, c.header);
    } else {
      // The whole block of page 20, pages 16 to 31, and the tail page.
      EXPECT_EQ(header.substr(0, 3), "18\n") << header.substr(0, 40);
    }
  }
}

}  // namespace
