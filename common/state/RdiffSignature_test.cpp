#include "common/state/RdiffSignature.h"

#include "common/foundation/MemoryBuffer.h"
#include "common/foundation/OemResources.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/FileLocations.h"
#include "common/state/FileStateStore.h"
#include "common/state/PageMap.h"
#include "common/state/StateDatabase.h"
#include "common/streams/wxMemoryStream.h"
#include "common/streams/wxRDiffFilterInputStream.h"
#include "common/testing/BlockDigests.h"
#include "common/testing/BufferBytes.h"
#include "common/testing/DataDirectory.h"
#include "common/testing/DatabaseFiles.h"
#include "common/testing/ScopedBranding.h"
#include "common/testing/StateDatabaseFixture.h"
#include "common/testing/Utf8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using testing_support::BlockDigests;
using testing_support::BufferOf;
using testing_support::BytesOf;
using testing_support::BytesOfHex;
using testing_support::HexOf;
using testing_support::LittleEndian;
using testing_support::PageDigests;
using testing_support::Rows;
using testing_support::Sha0Of;
using testing_support::Utf8;
using testing_support::Utf8Of;

constexpr const char* kFile = "Q:\\data\\report.bin";

const std::string kMagic("\x00\x41\x52\x4D", 4);

// The magic and a header with the block and file sizes, the rest zero.
std::string SignatureStart(uint32_t blockSize, int64_t fileSize) {
  return kMagic + LittleEndian(blockSize) + std::string(12, '\0') + LittleEndian(fileSize) + std::string(32, '\0');
}

// A header as the send stage fills it in.
RdiffSignatureHeader SentHeader(uint32_t blockSize, int64_t fileSize) {
  RdiffSignatureHeader header;
  header.blockSize = blockSize;
  header.backupTime = 0x5F5E1000;
  header.modificationTime = 0x01020304;
  header.fileSize = fileSize;
  header.patchSize = 0x123456789;
  for (size_t i = 0; i < kRdiffPatchDigestSize; ++i) header.digest[i] = static_cast<unsigned char>(i);
  return header;
}

void ExpectSameHeader(const RdiffSignatureHeader& actual, const RdiffSignatureHeader& expected) {
  EXPECT_EQ(actual.blockSize, expected.blockSize);
  EXPECT_EQ(actual.backupTime, expected.backupTime);
  EXPECT_EQ(actual.modificationTime, expected.modificationTime);
  EXPECT_EQ(actual.reserved1, expected.reserved1);
  EXPECT_EQ(actual.fileSize, expected.fileSize);
  EXPECT_EQ(actual.patchSize, expected.patchSize);
  EXPECT_EQ(0, std::memcmp(actual.digest, expected.digest, kRdiffPatchDigestSize));
  EXPECT_EQ(actual.reserved2, expected.reserved2);
}

// A new signature with its digests made by the filter over the data, as the
// encoder makes it.
std::unique_ptr<wxMemoryStream> SignatureOf(const std::string& data, uint32_t blockSize) {
  RdiffSignatureHeader header;
  std::unique_ptr<wxMemoryStream> stream;
  uint32_t length = 0;
  if (!CreateRdiffSignatureHeader(kFile, header, stream, length, blockSize)) return nullptr;
  wxMemoryStream source(BufferOf(data));
  wxRDiffFilterInputStream filter(source, *stream, blockSize);
  char chunk[3];
  while (filter.Read(chunk, sizeof chunk).LastRead() > 0) {
  }
  if (!filter.Finish()) return nullptr;
  return stream;
}

// ---------------------------------------------------------------------------
// The block-size rule

TEST(SelectRdiffBlockSizeTest, TheRowsAreTestedInOrder) {
  const struct {
    const char* path;
    int64_t size;
    bool rawEncrypted;
    uint32_t blockSize;
    bool signature;
  } cases[] = {
      // Documents: small blocks, a signature above 256 KiB.
      {"C:\\Docs\\report.DOC", 300000, false, 65536, true},
      {"C:\\Docs\\report.doc", 262144, false, 65536, false},
      {"C:\\Docs\\report.doc", 262145, false, 65536, true},
      {"C:\\Docs\\sheet.Xls", 300000, false, 65536, true},
      {"C:\\Docs\\slides.ppT", 300000, false, 65536, true},
      {"C:\\Docs\\report.docx", 300000, false, 4194304, false},
      {"C:\\Docs\\doc", 300000, false, 4194304, false},
      // The system-state backups, in any letter case, anywhere in the path.
      {"C:\\Windows\\Repair\\Backup\\ServiceState\\x.dat", 300000, false, 65536, true},
      {"D:\\WINDOWS\\REPAIR\\backup\\BootableSystemState\\y", 262145, false, 65536, true},
      {"C:\\Windows\\Repair\\Backup\\Other\\y", 300000, false, 4194304, false},
      // The first row holds on a UNC path and in raw encrypted form too.
      {"\\\\server\\share\\report.doc", 300000, true, 65536, true},
      // Other local files: large blocks, a signature above 16 MiB.
      {"C:\\data\\big.bin", 16777216, false, 4194304, false},
      {"C:\\data\\big.bin", 16777217, false, 4194304, true},
      // UNC paths and raw encrypted files: a signature above 4 MiB.
      {"\\\\server\\share\\big.bin", 5000000, false, 1048576, true},
      {"\\\\server\\share\\big.bin", 4194304, false, 1048576, false},
      {"\\\\server\\share\\big.bin", 4194305, false, 1048576, true},
      {"C:\\data\\big.bin", 5000000, true, 1048576, true},
      {"C:\\data\\big.bin", 4194304, true, 1048576, false},
      // A size no file has never qualifies.
      {"C:\\Docs\\report.doc", 0, false, 65536, false},
      {"C:\\Docs\\report.doc", -1, false, 65536, false},
      {"C:\\data\\big.bin", std::numeric_limits<int64_t>::min(), false, 4194304, false},
      {"C:\\data\\big.bin", std::numeric_limits<int64_t>::max(), false, 4194304, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.path << " " << c.size << (c.rawEncrypted ? " raw" : ""));
    uint32_t blockSize = 1;
    EXPECT_EQ(SelectRdiffBlockSize(c.path, c.size, &blockSize, c.rawEncrypted), c.signature);
    EXPECT_EQ(blockSize, c.blockSize);
    EXPECT_EQ(SelectRdiffBlockSize(c.path, c.size, nullptr, c.rawEncrypted), c.signature);
  }
}

// ---------------------------------------------------------------------------
// Creating a signature

TEST(CreateRdiffSignatureHeaderTest, ANewSignatureIsTheMagicAndAHeaderWithTheBlockSize) {
  RdiffSignatureHeader header = SentHeader(1, 99);
  std::unique_ptr<wxMemoryStream> stream;
  uint32_t length = 0;
  ASSERT_TRUE(CreateRdiffSignatureHeader(kFile, header, stream, length, 0x00400000));
  ASSERT_TRUE(stream);
  EXPECT_EQ(length, 60u);
  RdiffSignatureHeader expected;
  expected.blockSize = 0x00400000;
  ExpectSameHeader(header, expected);
  EXPECT_EQ(HexOf(BytesOf(stream->GetSharedBuffer())), "0041524D" "00004000" + std::string(2 * 52, '0'));
  // The digests follow at once.
  EXPECT_EQ(stream->TellO(), 60);
}

// ---------------------------------------------------------------------------
// Storing and loading, through a prepared state.dat in the data directory

class RdiffSignatureTest : public testing_support::StateDatabaseFixture {
 public:
  void SetUp() override {
    StateDatabaseFixture::SetUp();
    if (HasFatalFailure()) return;
    InitStateSettings(false);
    m_state = true;
  }
  void TearDown() override {
    if (m_state) ReleaseStateSettings();
  }

  // A file_states row for the file, with the stored signature bytes (none
  // for an empty text).
  void InsertRow(const std::string& name, const std::string& rdiff = std::string()) const {
    const std::string value = rdiff.empty() ? "NULL" : "x'" + HexOf(rdiff) + "'";
    Run("INSERT INTO file_states(state, filename, patchtime, rdiff) VALUES (1, '" + name + "', 1, " + value + ")");
  }

  // The stored signature of the file as hexadecimal digits.
  std::vector<std::string> StoredHex(const std::string& name) const {
    return Query("SELECT hex(rdiff) FROM file_states WHERE filename = '" + name + "'");
  }

  testing_support::ScopedBranding m_branding;
  bool m_state = false;
};

TEST_F(RdiffSignatureTest, ASavedSignatureIsStoredInItsExactLayoutAndLoadsBack) {
  InsertRow(kFile);
  const std::string data = "0123456789";
  std::unique_ptr<wxMemoryStream> signature = SignatureOf(data, 4);
  ASSERT_TRUE(signature);
  const RdiffSignatureHeader sent = SentHeader(4, 10);
  FileStateStore store;
  ASSERT_TRUE(SaveRdiffSignature(store, kFile, sent, std::move(signature)));

  const std::string digests = BlockDigests(data, 4);
  EXPECT_EQ(StoredHex(kFile), (std::vector<std::string>{
                                  "0041524D"                                  // magic
                                  "04000000"                                  // block size
                                  "00105E5F"                                  // backup time
                                  "04030201"                                  // modification time
                                  "00000000"                                  // reserved
                                  "0A00000000000000"                          // file size
                                  "8967452301000000"                          // patch size
                                  "000102030405060708090A0B0C0D0E0F10111213"  // patch digest
                                  "00000000" +                                // reserved
                                  HexOf(digests)}));

  // The stream of the stored signature starts at the magic.
  {
    std::unique_ptr<wxInputStream> opened = OpenRdiffSignature(store, kFile);
    ASSERT_TRUE(opened);
    char magic[4];
    EXPECT_EQ(opened->Read(magic, 4).LastRead(), 4u);
    EXPECT_EQ(std::string(magic, 4), kMagic);
  }

  RdiffSignatureHeader header;
  MemoryBuffer loaded = BufferOf("left over");
  ASSERT_TRUE(LoadRdiffSignature(store, kFile, header, loaded));
  ExpectSameHeader(header, sent);
  EXPECT_EQ(HexOf(BytesOf(loaded)), HexOf(digests));
}

// The encoder updates a stored signature in place: the changed block's
// digest is replaced, and the saved header describes the new patch.
TEST_F(RdiffSignatureTest, ASignatureLoadedForUpdateIsRewrittenInPlace) {
  InsertRow(kFile);
  FileStateStore store;
  const std::string before = "0123456789";
  ASSERT_TRUE(SaveRdiffSignature(store, kFile, SentHeader(4, 10), SignatureOf(before, 4)));

  RdiffSignatureHeader header;
  std::unique_ptr<wxMemoryStream> stream;
  uint32_t length = 0;
  ASSERT_TRUE(LoadRdiffSignatureForUpdate(store, kFile, header, stream, length));
  ASSERT_TRUE(stream);
  EXPECT_EQ(length, 60u);
  EXPECT_EQ(static_cast<wxInputStream&>(*stream).TellI(), 60);
  ExpectSameHeader(header, SentHeader(4, 10));

  // Block 1 changed.
  const std::string after = "0123ABCD89";
  {
    wxMemoryStream source(BufferOf(after));
    wxRDiffFilterInputStream filter(source, *stream, header.blockSize);
    ASSERT_EQ(filter.SeekI(4), 4);
    ASSERT_EQ(stream->SeekO(kRdiffDigestOffset + kRdiffBlockDigestSize), 80);
    char block[4];
    ASSERT_EQ(filter.Read(block, sizeof block).LastRead(), 4u);
  }
  RdiffSignatureHeader next = SentHeader(4, 10);
  next.backupTime += 1;
  ASSERT_TRUE(SaveRdiffSignature(store, kFile, next, std::move(stream)));

  MemoryBuffer digests;
  ASSERT_TRUE(LoadRdiffSignature(store, kFile, header, digests));
  ExpectSameHeader(header, next);
  EXPECT_EQ(HexOf(BytesOf(digests)), HexOf(BlockDigests(after, 4)));
}

TEST_F(RdiffSignatureTest, TheDigestCountFollowsTheFileSize) {
  const struct {
    const char* name;
    size_t dataSize;
    uint32_t blockSize;
    size_t digests;
  } cases[] = {
      {"one byte", 1, 65536, 1},
      {"exactly two blocks", 8, 4, 2},
      {"two blocks and a byte", 9, 4, 3},
      {"empty content", 0, 4, 0},
  };
  FileStateStore store;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("Q:\\data\\") + c.name;
    InsertRow(name);
    const std::string data(c.dataSize, 'd');
    ASSERT_TRUE(SaveRdiffSignature(store, Utf8(name), SentHeader(c.blockSize, static_cast<int64_t>(c.dataSize)),
                                   SignatureOf(data, c.blockSize)));
    EXPECT_EQ(Query("SELECT length(rdiff) FROM file_states WHERE filename = '" + name + "'"),
              (std::vector<std::string>{std::to_string(60 + 20 * c.digests)}));
    RdiffSignatureHeader header;
    MemoryBuffer digests;
    EXPECT_TRUE(LoadRdiffSignature(store, Utf8(name), header, digests));
    EXPECT_EQ(digests.GetDataLen(), 20 * c.digests);
    EXPECT_EQ(HexOf(BytesOf(digests)), HexOf(BlockDigests(data, c.blockSize)));
  }
}

// The send stage writes the manifest's size into the header, which for
// encrypted content counts the cipher's padding: where the padding alone
// starts a block, the digests of the plain content are one fewer than that
// size promises and still load; a size a block beyond that does not.
TEST_F(RdiffSignatureTest, TheCiphersPaddingPromisesNoDigestOfItsOwn) {
  const struct {
    const char* name;
    int64_t headerSize;
    bool load;
  } cases[] = {
      {"eight bytes of padding", 72, true},
      {"sixteen bytes of padding", 80, true},
      {"more than the padding", 97, false},
  };
  // Two blocks of 32 bytes.
  const std::string data(64, 'p');
  FileStateStore store;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("Q:\\data\\") + c.name;
    InsertRow(name);
    ASSERT_TRUE(SaveRdiffSignature(store, Utf8(name), SentHeader(32, c.headerSize), SignatureOf(data, 32)));
    RdiffSignatureHeader header;
    MemoryBuffer digests;
    EXPECT_EQ(LoadRdiffSignature(store, Utf8(name), header, digests), c.load);
    if (c.load) {
      EXPECT_EQ(header.fileSize, c.headerSize);
      EXPECT_EQ(HexOf(BytesOf(digests)), HexOf(BlockDigests(data, 32)));
    }
  }
}

// A newly created signature (file size 0) is complete: it loads, with no
// digests.
TEST_F(RdiffSignatureTest, ANewSignatureSavedAsItIsLoadsWithoutDigests) {
  InsertRow(kFile);
  FileStateStore store;
  RdiffSignatureHeader header;
  std::unique_ptr<wxMemoryStream> stream;
  uint32_t length = 0;
  ASSERT_TRUE(CreateRdiffSignatureHeader(kFile, header, stream, length, 65536));
  ASSERT_TRUE(SaveRdiffSignature(store, kFile, header, std::move(stream)));
  MemoryBuffer digests = BufferOf("left over");
  RdiffSignatureHeader loaded;
  EXPECT_TRUE(LoadRdiffSignature(store, kFile, loaded, digests));
  EXPECT_EQ(loaded.blockSize, 65536u);
  EXPECT_EQ(digests.GetDataLen(), 0u);
}

// Stored bytes that are not a whole signature of ours count as none. The
// update loader needs only the magic and the header.
TEST_F(RdiffSignatureTest, AShortOrForeignSignatureCountsAsNone) {
  const std::string twoDigests(40, 'D');
  const struct {
    const char* name;
    std::string stored;
    bool forUpdate;
    bool load;
  } cases[] = {
      {"a wrong magic", BytesOfHex("0141524D") + SignatureStart(4, 8).substr(4) + twoDigests, false, false},
      {"the magic byte-swapped", BytesOfHex("4D524100") + SignatureStart(4, 8).substr(4) + twoDigests, false, false},
      {"a short magic", kMagic.substr(0, 3), false, false},
      {"the magic alone", kMagic, false, false},
      {"a short header", SignatureStart(4, 8).substr(0, 59), false, false},
      {"a digest missing", SignatureStart(4, 10) + twoDigests, true, false},
      {"part of a digest missing", SignatureStart(4, 8) + twoDigests.substr(0, 39), true, false},
      {"a block size of 0", SignatureStart(0, 8) + twoDigests, false, false},
      {"a negative file size", SignatureStart(4, -8) + twoDigests, false, false},
      {"a file size far beyond the bytes", SignatureStart(1, std::numeric_limits<int64_t>::max()) + twoDigests,
       true, false},
      {"more digests than 32 bits count", SignatureStart(1, int64_t{1} << 40) + twoDigests, true, false},
      // Whole signatures: bytes behind the promised digests are not read.
      {"whole", SignatureStart(4, 8) + twoDigests, true, true},
      {"whole, with bytes behind", SignatureStart(4, 8) + twoDigests + "more", true, true},
  };
  FileStateStore store;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("Q:\\data\\") + c.name;
    InsertRow(name, c.stored);

    RdiffSignatureHeader header;
    std::unique_ptr<wxMemoryStream> stream;
    uint32_t length = 0;
    EXPECT_EQ(LoadRdiffSignatureForUpdate(store, Utf8(name), header, stream, length), c.forUpdate);
    EXPECT_EQ(static_cast<bool>(stream), c.forUpdate);

    MemoryBuffer digests = BufferOf("left over");
    EXPECT_EQ(LoadRdiffSignature(store, Utf8(name), header, digests), c.load);
    EXPECT_EQ(HexOf(BytesOf(digests)), c.load ? HexOf(twoDigests) : "");
  }
}

TEST_F(RdiffSignatureTest, AFileWithoutASignatureHasNone) {
  InsertRow(kFile);
  FileStateStore store;
  for (const char* name : {kFile, "Q:\\data\\no row"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(OpenRdiffSignature(store, name));
    RdiffSignatureHeader header;
    std::unique_ptr<wxMemoryStream> stream;
    uint32_t length = 0;
    EXPECT_FALSE(LoadRdiffSignatureForUpdate(store, name, header, stream, length));
    EXPECT_FALSE(stream);
    MemoryBuffer digests = BufferOf("left over");
    EXPECT_FALSE(LoadRdiffSignature(store, name, header, digests));
    EXPECT_EQ(digests.GetDataLen(), 0u);
  }
}

TEST_F(RdiffSignatureTest, AFileWithoutARowKeepsNoSignature) {
  FileStateStore store;
  EXPECT_FALSE(SaveRdiffSignature(store, kFile, SentHeader(4, 10), SignatureOf("0123456789", 4)));
  EXPECT_EQ(Query("SELECT COUNT(*) FROM file_states"), (std::vector<std::string>{"0"}));
  InsertRow(kFile);
  EXPECT_FALSE(SaveRdiffSignature(store, kFile, SentHeader(4, 10), nullptr));
  EXPECT_EQ(StoredHex(kFile), (std::vector<std::string>{""}));
}

// Files named as the alternate data streams of older versions are other,
// ordinary files here: they are neither read as a signature nor deleted.
TEST_F(RdiffSignatureTest, FilesNamedLikeOldSignatureStreamsAreLeftAlone) {
  const std::string prefix = Utf8Of(GetOemString(kOemProductPrefix));
  ASSERT_FALSE(prefix.empty());
  const std::string stored = SignatureStart(4, 8) + std::string(40, 'D');
  std::vector<std::string> others;
  for (const char* suffix : {".RDADS", ".RDADS.TMP"}) {
    others.push_back(DataDirectory() + "/report.bin:" + prefix + suffix);
    std::ofstream(others.back(), std::ios::binary) << stored;
  }
  InsertRow(kFile);
  FileStateStore store;
  RdiffSignatureHeader header;
  MemoryBuffer digests;
  EXPECT_FALSE(OpenRdiffSignature(store, kFile));
  EXPECT_FALSE(LoadRdiffSignature(store, kFile, header, digests));

  EXPECT_TRUE(SaveRdiffSignature(store, kFile, SentHeader(4, 10), SignatureOf("0123456789", 4)));
  EXPECT_TRUE(DeleteRdiffSignatureStreams(kFile));
  for (const std::string& other : others) {
    std::ifstream in(other, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), stored) << other;
  }
}

// ---------------------------------------------------------------------------
// Page maps

std::string DigestsOf(const PageMap& map) {
  return std::string(map.GetDigests().begin(), map.GetDigests().end());
}

// The builder gives the same map whatever pieces the data comes in.
TEST(PageMapTest, TheBuilderDigestsEachPageWhateverThePiecesAre) {
  std::string data;
  for (size_t i = 0; i < 3 * 4096 + 100; ++i) data += static_cast<char>(i * 7 + i / 4096);
  for (const size_t piece : {size_t{1}, size_t{1000}, size_t{4096}, size_t{5000}, data.size()}) {
    SCOPED_TRACE(piece);
    PageMapBuilder builder(static_cast<int64_t>(data.size()));
    for (size_t at = 0; at < data.size(); at += piece) builder.Add(data.data() + at, std::min(piece, data.size() - at));
    const std::unique_ptr<PageMap> map = builder.Finish();
    ASSERT_TRUE(map);
    EXPECT_EQ(map->GetContentSize(), static_cast<int64_t>(data.size()));
    EXPECT_EQ(map->GetPageCount(), 4u);
    EXPECT_EQ(HexOf(DigestsOf(*map)), HexOf(PageDigests(data)));
  }
  PageMapBuilder empty(0);
  const std::unique_ptr<PageMap> none = empty.Finish();
  ASSERT_TRUE(none);
  EXPECT_EQ(none->GetPageCount(), 0u);
}

class PageMapStoreTest : public RdiffSignatureTest {
 public:
  void SetUp() override {
    RdiffSignatureTest::SetUp();
    if (HasFatalFailure()) return;
    for (size_t i = 0; i < kContentSize; ++i) m_content += static_cast<char>((i * 31) ^ (i >> 12));
    PageMapBuilder builder(kContentSize);
    builder.Add(m_content.data(), m_content.size());
    m_map = builder.Finish();
    ASSERT_TRUE(m_map);
    InsertRow(kFile);
  }
  // The content's signature and map saved as the send stage saves them.
  bool Save(const PageMap* map) {
    return SaveRdiffSignature(m_store, kFile, SentHeader(kBlock, kContentSize + 16), SignatureOf(m_content, kBlock),
                              map);
  }
  // The map the loader hands out with the stored signature, as digests; the
  // update loader must agree. "none" without one.
  std::string Loaded() {
    RdiffSignatureHeader header;
    MemoryBuffer digests;
    std::unique_ptr<PageMap> map;
    EXPECT_TRUE(LoadRdiffSignature(m_store, kFile, header, digests, map));
    std::unique_ptr<wxMemoryStream> stream;
    uint32_t length = 0;
    std::unique_ptr<PageMap> forUpdate;
    EXPECT_TRUE(LoadRdiffSignatureForUpdate(m_store, kFile, header, stream, length, forUpdate));
    EXPECT_EQ(static_cast<bool>(map), static_cast<bool>(forUpdate));
    if (!map) return "none";
    EXPECT_EQ(map->GetContentSize(), static_cast<int64_t>(kContentSize));
    if (forUpdate) {
      EXPECT_EQ(DigestsOf(*forUpdate), DigestsOf(*map));
    }
    return HexOf(DigestsOf(*map));
  }

  static constexpr uint32_t kBlock = 16384;
  static constexpr size_t kContentSize = 5 * 16384 + 1000;
  FileStateStore m_store;
  std::string m_content;
  std::unique_ptr<PageMap> m_map;
};

// The map goes in with its signature and comes out only with the very
// signature it was stored with: one saved again without it, changed behind
// its back, or a map row that doesn't fit the signature counts as no map.
TEST_F(PageMapStoreTest, AMapLoadsOnlyWithTheSignatureItWasStoredWith) {
  const struct {
    const char* name;
    std::function<void(PageMapStoreTest&)> change;
  } cases[] = {
      {"saved again without a map", [](PageMapStoreTest& t) { ASSERT_TRUE(t.Save(nullptr)); }},
      {"another signature's key",
       [](PageMapStoreTest& t) { t.Run("UPDATE page_maps SET signature_key = zeroblob(32)"); }},
      {"the signature changed behind it",
       [](PageMapStoreTest& t) {
         t.Run("UPDATE file_states SET rdiff = substr(rdiff, 1, 8) || x'01' || substr(rdiff, 10)");
       }},
      {"another page size", [](PageMapStoreTest& t) { t.Run("UPDATE page_maps SET page_size = 8192"); }},
      {"digests missing", [](PageMapStoreTest& t) { t.Run("UPDATE page_maps SET digests = substr(digests, 9)"); }},
      {"content of other blocks",
       [](PageMapStoreTest& t) {
         t.Run("UPDATE page_maps SET content_size = 2 * 16384, digests = substr(digests, 1, 64)");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Save(m_map.get()));
    EXPECT_EQ(Loaded(), HexOf(PageDigests(m_content)));
    c.change(*this);
    EXPECT_EQ(Loaded(), "none");
  }
  EXPECT_EQ(Query("SELECT COUNT(*) FROM page_maps"), (std::vector<std::string>{"1"}));
  ASSERT_TRUE(Save(nullptr));
  EXPECT_EQ(Query("SELECT COUNT(*) FROM page_maps"), (std::vector<std::string>{"0"})) << "a map never outlives its signature";
}

// The signature and its map change in one transaction: a map that can't go
// in leaves the old signature with its old map. A row that goes takes its
// map with it.
TEST_F(PageMapStoreTest, SignatureAndMapChangeTogetherAndGoWithTheirRow) {
  ASSERT_TRUE(Save(m_map.get()));
  const std::vector<std::string> before = StoredHex(kFile);
  Run("CREATE TRIGGER refuse BEFORE INSERT ON page_maps BEGIN SELECT RAISE(ABORT, 'refused'); END");
  m_content[5000] = static_cast<char>(~m_content[5000]);
  PageMapBuilder builder(kContentSize);
  builder.Add(m_content.data(), m_content.size());
  const std::unique_ptr<PageMap> changed = builder.Finish();
  ASSERT_TRUE(changed);
  EXPECT_FALSE(Save(changed.get()));
  EXPECT_EQ(StoredHex(kFile), before);
  m_content[5000] = static_cast<char>(~m_content[5000]);
  EXPECT_EQ(Loaded(), HexOf(PageDigests(m_content)));
  Run("DROP TRIGGER refuse");

  wxArrayString names;
  names.push_back(kFile);
  ASSERT_TRUE(m_store.RemoveFileStates(names));
  EXPECT_EQ(Query("SELECT COUNT(*) FROM page_maps"), (std::vector<std::string>{"0"}));
}

// A state database of an older version, without the table of page maps:
// signatures are stored and loaded as ever, without maps.
TEST_F(PageMapStoreTest, WithoutTheTableSignaturesGoOnWithoutMaps) {
  Run("DROP TABLE page_maps");
  FileStateStore store;
  EXPECT_TRUE(SaveRdiffSignature(store, kFile, SentHeader(kBlock, kContentSize + 16), SignatureOf(m_content, kBlock),
                                 m_map.get()));
  RdiffSignatureHeader header;
  MemoryBuffer digests;
  std::unique_ptr<PageMap> map;
  EXPECT_TRUE(LoadRdiffSignature(store, kFile, header, digests, map));
  EXPECT_FALSE(map);
  EXPECT_EQ(HexOf(BytesOf(digests)), HexOf(BlockDigests(m_content, kBlock)));
}

}  // namespace
