#include "backup/restore/RestoreDownload.h"

#include "backup/encoding/CipherSteps.h"
#include "backup/encoding/testing/EncodingTestSupport.h"
#include "backup/protocol/BatchUpload.h"
#include "backup/protocol/DataConnection.h"
#include "backup/protocol/ProtocolResults.h"
#include "backup/protocol/testing/DataServerFixture.h"
#include "backup/protocol/testing/UploadObjects.h"
#include "backup/protocol/RestoreExchange.h"
#include "backup/restore/RequesterRights.h"
#include "backup/restore/RestoreResults.h"
#include "common/foundation/VolumeTable.h"
#include "common/state/PatchInfo.h"
#include "common/state/StateResults.h"
#include "common/transport/PipeMessage.h"
#include "common/transport/PipeMessageCodes.h"
#include "common/transport/PipeThread.h"
#include "common/testing/CapturingLog.h"
#include "common/testing/LambdaWorker.h"
#include "common/testing/ManifestSums.h"
#include "common/testing/SystemUser.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/security.h"
#include "platform/testing/FilePermissions.h"
#include "platform/testing/ScopedTmpfsMount.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <wx/mstream.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {
namespace restore_download_tests {

using account_request_testing::kUser;
using account_request_testing::PasswordBytes;
using data_connection_testing::DataServerTest;

constexpr char kMachine[] = "M1";

using upload_testing::HeldUploadObject;
using upload_testing::Hex;
using upload_testing::Sha1Hex;

std::string Md5Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  return Hex(digest, length);
}

std::string Pkcs7(std::string plain, size_t block) {
  const size_t pad = block - plain.size() % block;
  plain.append(pad, static_cast<char>(pad));
  return plain;
}

std::string BlowfishStored(const std::string& plain, const BlowfishKeySchedule& key) {
  std::string stored = Pkcs7(plain, 8);
  BlowfishEcbBuffer(true, stored.data(), stored.data(), stored.size(), key);
  return stored;
}

std::string AesStored(const std::string& plain, const AesKeySchedule& encrypt) {
  std::string stored = Pkcs7(plain, 16);
  EXPECT_TRUE(AesCbcBySegment(true, stored.data(), stored.data(), stored.size(), encrypt, 0));
  return stored;
}

// A version whose stored data is given as it is: fragments 0 to 8 are the
// code's data shares of it (the server rebuilds from them), 9 to 11 zeros.
class StoredUploadObject : public HeldUploadObject {
 public:
  StoredUploadObject(const std::string& path, const std::string& stored, uint32_t mtime, int64_t fileSize,
                     int64_t csize)
      : HeldUploadObject(path) {
    for (size_t block = 0; block < stored.size() || (block == 0 && stored.empty()); block += 4608) {
      const std::string piece = stored.substr(block, 4608);
      const size_t share = (piece.size() + 8) / 9;
      for (size_t i = 0; i < 9; ++i) {
        std::string bytes = i * share < piece.size() ? piece.substr(i * share, share) : std::string();
        bytes.resize(share, '\0');
        m_bytes[i] += bytes;
      }
      if (stored.empty()) break;
    }
    for (size_t i = 9; i < 12; ++i) m_bytes[i].assign(m_bytes[0].size(), '\0');
    HoldFragments();
    m_hash = Sha1Hex(path + stored);
    m_patch = PatchInfo(0, 1500000000, mtime, fileSize, csize, wxString::FromUTF8(m_hash.c_str()),
                        static_cast<int64_t>(stored.size()), 040);
    SetNewFileCrc(EscapeLineFeeds(path));
  }
};

class RestoreDownloadTest : public DataServerTest {
 protected:
  void TearDown() override {
    connection_.reset();
    DataServerTest::TearDown();
  }
  void SetUp() override {
    DataServerTest::SetUp();
    target_ = platform::testing::MakeTestDirectory("q");
    ASSERT_TRUE(platform::SetDriveMapping(L'Q', target_));
    RefreshVolumeTable();
    connection_ = std::make_unique<ServerConnection>();
    for (int i = 0; i < 3; ++i) {
      const std::string key(8 + i, static_cast<char>('a' + i));
      blowfish_[i].SetKey(key.data(), key.size());
    }
    const std::string aesKey(32, '\x3c');
    aesEncrypt_.SetKey(aesKey.data(), true);
    aesDecrypt_.SetKey(aesKey.data(), false);
    machineKey_.blowfish.push_back(&blowfish_[0]);
  }

  // The servers' backup time of the version, in `backupTime` when given.
  void Upload(const std::string& path, const std::string& stored, uint32_t mtime, int64_t fileSize,
              int64_t csize = -1, uint32_t* backupTime = nullptr) {
    StoredUploadObject object(path, stored, mtime, fileSize, csize);
    UploadBatchList batch;
    batch.push_back(&object);
    int64_t sent = 0;
    ASSERT_EQ(UploadBatch(*connection_, kUser, PasswordBytes(), kMachine, batch, sent, nullptr, nullptr, "client|1"),
              0);
    ASSERT_FALSE(object.IsRejected()) << path;
    if (backupTime) *backupTime = object.GetPatchInfo().GetBackupTime();
  }
  // Content stored as a backup stores it: encrypted with the machine's key
  // from 8 bytes on. The stored size, which the batch entry carries.
  int64_t UploadPlain(const std::string& path, const std::string& plain, uint32_t mtime) {
    const std::string stored = plain.size() < 8 ? plain : BlowfishStored(plain, blowfish_[0]);
    const int64_t size = static_cast<int64_t>(stored.size());
    Upload(path, stored, mtime, size);
    return size;
  }

  // A file of a batch: where it was backed up, where it goes, its content.
  struct PlainFile {
    std::string path;
    std::string target;
    std::string content;
  };
  // Every file stored with UploadPlain, the i-th with write time
  // 1600000000 + i, and the batch that restores them in that order.
  std::vector<RestoreFileEntry> UploadAll(const std::vector<PlainFile>& files) {
    std::vector<RestoreFileEntry> batch;
    for (size_t i = 0; i < files.size(); ++i) {
      const uint32_t mtime = 1600000000 + static_cast<uint32_t>(i);
      const int64_t size = UploadPlain(files[i].path, files[i].content, mtime);
      batch.emplace_back(wxString::FromUTF8(files[i].path.c_str()), wxString::FromUTF8(files[i].target.c_str()), size,
                         false, 0, static_cast<int32_t>(mtime), 0);
    }
    return batch;
  }

  int32_t Restore(std::vector<RestoreFileEntry>& batch, const RestoreKeySet& keys,
                  const RestoreHashLookup& hashes = RestoreHashLookup(), std::uint32_t requester = 0,
                  RestoreRequestAhead* ahead = nullptr) {
    const wxString requesterSid(platform::UserSidString(requester));
    return DownloadRestoreFiles(*connection_, kUser, PasswordBytes(), kMachine, batch, keys, hint_, nullptr, false,
                                requesterSid, hashes, ahead);
  }
  // With the machine's key, which UploadPlain stored the content with.
  int32_t Restore(std::vector<RestoreFileEntry>& batch) { return Restore(batch, machineKey_); }
  int32_t Restore(std::vector<RestoreFileEntry>& batch, RestoreRequestAhead& ahead) {
    return Restore(batch, machineKey_, RestoreHashLookup(), 0, &ahead);
  }

  RestoreKeySet AllKeys() {
    RestoreKeySet keys;
    for (auto& key : blowfish_) keys.blowfish.push_back(&key);
    keys.aesDecrypt = &aesDecrypt_;
    keys.aesEncrypt = &aesEncrypt_;
    return keys;
  }

  std::string Read(const std::string& relative) const {
    std::ifstream in(target_ + "/" + relative, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  bool Exists(const std::string& relative) const {
    return platform::testing::LinkStatusOf(target_ + "/" + relative).exists;
  }
  time_t MTime(const std::string& relative) const {
    return static_cast<time_t>(platform::testing::StatusOf(target_ + "/" + relative).writeSeconds);
  }
  // The names in a folder of the target drive.
  std::vector<std::string> Names(const std::string& relative) const {
    std::vector<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(target_ + "/" + relative))
      names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string target_;
  std::unique_ptr<ServerConnection> connection_;
  BlowfishKeySchedule blowfish_[3];
  AesKeySchedule aesEncrypt_;
  AesKeySchedule aesDecrypt_;
  RestoreKeySet machineKey_;
  int32_t hint_ = -1;
};

// A patch of pages that ends the file at `newSize`: "N", the page lines,
// the truncation line, then the pages.
std::string PatchOf(const std::vector<std::pair<int64_t, std::string>>& pages, int64_t newSize) {
  std::string header = std::to_string(pages.size() + 1) + "\n";
  std::string bytes;
  for (const auto& page : pages) {
    header += std::to_string(page.first) + ":0:" + std::to_string(page.second.size()) + "\n";
    bytes += page.second;
  }
  return header + std::to_string(newSize) + ":2:0\n" + bytes;
}

// Both versions of a file come back byte-exact, each with its own
// modification time from the reply, through keep-alive lines.
TEST_F(RestoreDownloadTest, WholeAndPatchedVersionsRestoreByteExactThroughKeepalives) {
  const std::string first = encoding_testing::RandomData(20000, 1);
  const std::string page = encoding_testing::RandomData(4096, 2);
  std::string second = first;
  second.replace(4096, 4096, page);
  second.resize(19000);
  // The patch works on the stored bytes: the changed second page and the
  // new last block with its padding, the file ending 1000 bytes earlier.
  const std::string firstStored = BlowfishStored(first, blowfish_[0]);
  const std::string secondStored = BlowfishStored(second, blowfish_[0]);
  ASSERT_EQ(firstStored.size(), 20008u);
  ASSERT_EQ(secondStored.size(), 19008u);
  Upload("C:\\data\\file.bin", firstStored, 1600000000, 20008);
  Upload("C:\\data\\file.bin",
         PatchOf({{4096, secondStored.substr(4096, 4096)}, {19000, secondStored.substr(19000)}}, 19008), 1600000500,
         19008, 20008);

  ASSERT_EQ(Control("fault restore keepalive 3"), "ok\n");
  std::vector<RestoreFileEntry> batch;
  batch.emplace_back("C:\\data\\file.bin", "Q:\\out\\old.bin", 20008, false, 0, 1600000000, 0);
  ASSERT_EQ(Restore(batch), 0);
  EXPECT_TRUE(batch[0].IsRestored());
  EXPECT_EQ(Read("out/old.bin"), first);
  EXPECT_EQ(MTime("out/old.bin"), 1600000000);

  batch.clear();
  batch.emplace_back("C:\\data\\file.bin", "Q:\\out\\new.bin", 19008, false, 0, 1600000500, 0);
  ASSERT_EQ(Restore(batch), 0);
  EXPECT_EQ(Read("out/new.bin"), second);
  EXPECT_EQ(MTime("out/new.bin"), 1600000500);
  EXPECT_EQ(batch[0].GetTimestamp(), 1600000500);
  // No temporary file is left beside them.
  EXPECT_EQ(Names("out"), (std::vector<std::string>{"new.bin", "old.bin"}));
}

// A reply written in pieces of 3 bytes splits every header across reads.
TEST_F(RestoreDownloadTest, HeadersSplitAcrossWritesAreCompletedByReadingAgain) {
  const int64_t oneSize = UploadPlain("C:\\one.txt", "first file", 1600000000);
  Upload("C:\\two.txt", "second", 1600000001, 6);
  ASSERT_EQ(Control("fault restore split 3 times 1"), "ok\n");
  std::vector<RestoreFileEntry> batch;
  batch.emplace_back("C:\\one.txt", "Q:\\one.txt", oneSize, false, 0, 1600000000, 0);
  batch.emplace_back("C:\\two.txt", "Q:\\two.txt", 6, false, 0, 1600000001, 0);
  ASSERT_EQ(Restore(batch), 0);
  EXPECT_EQ(Read("one.txt"), "first file");
  EXPECT_EQ(Read("two.txt"), "second");
  EXPECT_TRUE(batch[0].IsRestored() && batch[1].IsRestored());
}

// However the reply is cut into pieces, each file gets exactly its own
// bytes: headers and data split anywhere, a file's data running over many
// receives and the next header in the same receive as its end, files too
// short to be encrypted and empty ones among them. (The server waits a
// little between pieces, so the small pieces carry little.)
TEST_F(RestoreDownloadTest, AReplyInOddPiecesGivesEveryFileItsOwnBytes) {
  const struct {
    int piece;
    std::vector<size_t> sizes;
  } cases[] = {
      {5, {0, 5, 1, 17, 3, 40}},
      {509, {0, 5, 4000, 3, 9000, 17, 1}},
      {4093, {100, 70000, 3, 20000, 9000, 1}},
      {65521, {70000, 5, 150000, 17, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.piece);
    const std::string folder = "p" + std::to_string(c.piece);
    std::vector<PlainFile> files;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      const std::string name = "f" + std::to_string(i) + ".bin";
      files.push_back({"C:\\" + folder + "\\" + name, "Q:\\" + folder + "\\" + name,
                       encoding_testing::RandomData(c.sizes[i], c.piece + static_cast<int>(i))});
    }
    std::vector<RestoreFileEntry> batch = UploadAll(files);
    ASSERT_EQ(Control("fault restore split " + std::to_string(c.piece) + " times 1"), "ok\n");
    ASSERT_EQ(Restore(batch), 0);
    for (size_t i = 0; i < files.size(); ++i) {
      const std::string relative = folder + "/f" + std::to_string(i) + ".bin";
      EXPECT_TRUE(batch[i].IsRestored()) << relative;
      EXPECT_EQ(Read(relative), files[i].content) << relative;
    }
    EXPECT_EQ(Names(folder).size(), files.size());
  }
}

// An entry queued with the version's backup time asks for it by the
// modification time the restore run found for it, and the file gets the
// modification time the reply's header carries. The servers take no
// backup time for a modification time: asked by that, they hold nothing.
TEST_F(RestoreDownloadTest, TheVersionIsAskedForByItsModificationTimeAndGetsTheReplysTime) {
  uint32_t backupTime = 0;
  Upload("C:\\a.txt", "hello", 1600000000, 5, -1, &backupTime);
  ASSERT_NE(backupTime, 0u);
  ASSERT_NE(backupTime, 1600000000u);
  std::vector<RestoreFileEntry> batch;
  batch.emplace_back("C:\\a.txt", "Q:\\a.txt", 5, false, 0, static_cast<int32_t>(backupTime), 0);
  EXPECT_EQ(Restore(batch), 0);
  EXPECT_FALSE(batch[0].IsRestored());
  EXPECT_FALSE(Exists("a.txt"));

  batch[0].SetRequestTimestamp(1600000000);
  ASSERT_EQ(Restore(batch), 0);
  EXPECT_EQ(Read("a.txt"), "hello");
  EXPECT_EQ(MTime("a.txt"), 1600000000);
  EXPECT_EQ(batch[0].GetTimestamp(), 1600000000);
  EXPECT_EQ(CountDataLines("restore C:\\a.txt at " + std::to_string(backupTime)), 1u);
  EXPECT_EQ(CountDataLines("restore C:\\a.txt at 1600000000"), 1u);
}

// Attributes and the write time reach every placed file, a read-only one
// (given them once it is placed) as much as a plain one (given them before
// its move), in one folder, with no temporary file left behind.
TEST_F(RestoreDownloadTest, PlacedFilesGetTheirAttributesAndWriteTime) {
  Upload("C:\\keep\\plain.txt", "plain", 1600000100, 5);
  Upload("C:\\keep\\locked.txt", "locked", 1600000200, 6);
  std::vector<RestoreFileEntry> batch;
  batch.emplace_back("C:\\keep\\plain.txt", "Q:\\kept\\plain.txt", 5, false, 0, 1600000100,
                     FILE_ATTRIBUTE_ARCHIVE);
  batch.emplace_back("C:\\keep\\locked.txt", "Q:\\kept\\locked.txt", 6, false, 0, 1600000200,
                     FILE_ATTRIBUTE_READONLY);
  ASSERT_EQ(Restore(batch), 0);
  ASSERT_TRUE(batch[0].IsRestored() && batch[1].IsRestored());
  EXPECT_EQ(Read("kept/plain.txt"), "plain");
  EXPECT_EQ(Read("kept/locked.txt"), "locked");
  EXPECT_EQ(MTime("kept/plain.txt"), 1600000100);
  EXPECT_EQ(MTime("kept/locked.txt"), 1600000200);
  EXPECT_EQ(GetFileAttributesW(L"Q:\\kept\\plain.txt") & FILE_ATTRIBUTE_READONLY, 0u);
  EXPECT_NE(GetFileAttributesW(L"Q:\\kept\\locked.txt") & FILE_ATTRIBUTE_READONLY, 0u);
  EXPECT_EQ(Names("kept"), (std::vector<std::string>{"locked.txt", "plain.txt"}));
}

// An existing target is kept and the file takes the first free name, the
// extension after the counter (a dot in a folder name is not one); with
// the overwrite flag the target is replaced.
TEST_F(RestoreDownloadTest, AnExistingTargetGivesTheNextFreeNameUnlessOverwriting) {
  const int64_t size = UploadPlain("C:\\report.txt", "new report", 1600000000);
  ASSERT_EQ(UploadPlain("C:\\readme", "new readme", 1600000000), size);
  std::filesystem::create_directories(target_ + "/docs");
  std::filesystem::create_directories(target_ + "/dir.v2");
  std::ofstream(target_ + "/docs/report.txt") << "old";
  std::ofstream(target_ + "/dir.v2/readme") << "old";
  std::vector<RestoreFileEntry> batch;
  batch.emplace_back("C:\\report.txt", "Q:\\docs\\report.txt", size, false, 0, 1600000000, 0);
  batch.emplace_back("C:\\readme", "Q:\\dir.v2\\readme", size, false, 0, 1600000000, 0);
  ASSERT_EQ(Restore(batch), 0);
  EXPECT_EQ(Read("docs/report.txt"), "old");
  EXPECT_EQ(Read("docs/report (1).txt"), "new report");
  EXPECT_EQ(batch[0].GetTargetPath(), "Q:\\docs\\report (1).txt");
  EXPECT_EQ(Read("dir.v2/readme"), "old");
  EXPECT_EQ(Read("dir.v2/readme (1)"), "new readme");

  batch.clear();
  batch.emplace_back("C:\\report.txt", "Q:\\docs\\report.txt", size, true, 0, 1600000000, 0);
  ASSERT_EQ(Restore(batch), 0);
  EXPECT_EQ(Read("docs/report.txt"), "new report");
  EXPECT_EQ(batch[0].GetTargetPath(), "Q:\\docs\\report.txt");
}

// A name with line feeds travels escaped both ways and lands under its
// target.
TEST_F(RestoreDownloadTest, NamesWithLineFeedsRoundTrip) {
  const std::string name = "C:\\two\nlines\n.txt";
  const int64_t size = UploadPlain(name, "line feeds", 1600000000);
  std::vector<RestoreFileEntry> batch;
  batch.emplace_back(wxString::FromUTF8(name.c_str()), wxString::FromUTF8("Q:\\two\xEF\x80\x8Alines.txt"), size, false,
                     0, 1600000000, 0);
  ASSERT_EQ(Restore(batch), 0);
  EXPECT_EQ(Read("two\nlines.txt"), "line feeds");
  EXPECT_TRUE(batch[0].IsRestored());
  bool escapedSeen = false;
  for (const std::string& line : DataLines())
    escapedSeen |= line.find(std::string("two") + restore_exchange::kLineFeedEscape + "lines") != std::string::npos;
  EXPECT_TRUE(escapedSeen);
}

// With the hint at Blowfish key 0, a file that opens only with key 2 is
// first decoded with key 0, then converted in place; the hint becomes 2
// and the next file opens with key 2 at once.
TEST_F(RestoreDownloadTest, ABlowfishFileOfKeyTwoIsConvertedInPlaceAndTheHintBecomesTwo) {
  const std::string plain = encoding_testing::RandomData(9999, 3);
  const std::string stored = BlowfishStored(plain, blowfish_[2]);
  ASSERT_EQ(stored.size(), 10000u);
  Upload("C:\\bf.bin", stored, 1600000000, 10000);
  const std::string small = "a second file";
  Upload("C:\\bf2.bin", BlowfishStored(small, blowfish_[2]), 1600000000, 16);
  RestoreKeySet keys;
  for (auto& key : blowfish_) keys.blowfish.push_back(&key);
  hint_ = 0;
  std::vector<RestoreFileEntry> batch;
  batch.emplace_back("C:\\bf.bin", "Q:\\bf.bin", 10000, false, 0, 1600000000, 0);
  batch.emplace_back("C:\\bf2.bin", "Q:\\bf2.bin", 16, false, 0, 1600000000, 0);
  ASSERT_EQ(Restore(batch, keys), 0);
  EXPECT_EQ(Read("bf.bin"), plain);
  EXPECT_EQ(hint_, 2);
  EXPECT_EQ(batch[0].GetKeyTrialMask(), 0x6u);  // keys 0 and 1 tried
  EXPECT_EQ(Read("bf2.bin"), small);
  EXPECT_EQ(batch[1].GetKeyTrialMask(), 0u);
}

// AES first when the size allows, and a file of fewer than 8 bytes is
// written as received.
TEST_F(RestoreDownloadTest, AesFilesDecodeAndTinyFilesAreWrittenAsReceived) {
  const std::string plain = encoding_testing::RandomData(10000, 4);
  Upload("C:\\aes.bin", AesStored(plain, aesEncrypt_), 1600000000, 10016);
  Upload("C:\\tiny", "1234567", 1600000000, 7);
  hint_ = -1;
  std::vector<RestoreFileEntry> batch;
  batch.emplace_back("C:\\aes.bin", "Q:\\aes.bin", 10016, false, 0, 1600000000, 0);
  batch.emplace_back("C:\\tiny", "Q:\\tiny", 7, false, 0, 1600000000, 0);
  ASSERT_EQ(Restore(batch, AllKeys()), 0);
  EXPECT_EQ(Read("aes.bin"), plain);
  EXPECT_EQ(Read("tiny"), "1234567");
  EXPECT_EQ(hint_, -1);
}

// A wrong key shows in the padding: the AES key is marked tried and, with
// Blowfish keys at hand, the file is converted to the one that opens it.
// Where a backup-time hash exists, the content must match it.
TEST_F(RestoreDownloadTest, AWrongKeyIsDetectedByThePaddingAndByTheBackupHash) {
  const std::string plain = encoding_testing::RandomData(8191, 5);
  const std::string stored = BlowfishStored(plain, blowfish_[1]);
  ASSERT_EQ(stored.size() % 16, 0u);
  Upload("C:\\bf.bin", stored, 1600000000, static_cast<int64_t>(stored.size()));
  std::vector<RestoreFileEntry> batch;
  batch.emplace_back("C:\\bf.bin", "Q:\\bf.bin", static_cast<int64_t>(stored.size()), false, 0, 1600000000, 0);
  hint_ = -1;
  const std::string md5 = Md5Hex(plain);
  ASSERT_EQ(Restore(batch, AllKeys(),
                    [&](const wxString& path, int32_t, wxString& hash) {
                      EXPECT_EQ(path, "C:\\bf.bin");
                      hash = wxString::FromUTF8(md5.c_str());
                      return true;
                    }),
            0);
  EXPECT_EQ(Read("bf.bin"), plain);
  EXPECT_EQ(batch[0].GetKeyTrialMask() & 1u, 1u);  // AES tried first and failed
  EXPECT_EQ(hint_, 1);

  // Only a wrong key: the padding fails and the stored bytes stay; the hash
  // turns that into an error and nothing is placed.
  RestoreKeySet wrong;
  wrong.blowfish.push_back(&blowfish_[0]);
  std::vector<RestoreFileEntry> again;
  again.emplace_back("C:\\bf.bin", "Q:\\wrong.bin", static_cast<int64_t>(stored.size()), false, 0, 1600000000, 0);
  hint_ = 0;
  EXPECT_EQ(Restore(again, wrong,
                    [&](const wxString&, int32_t, wxString& hash) {
                      hash = wxString::FromUTF8(md5.c_str());
                      return true;
                    }),
            restore_result::kResultContentMismatch);
  EXPECT_FALSE(again[0].IsRestored());
  EXPECT_FALSE(Exists("wrong.bin"));
  EXPECT_EQ(again[0].GetKeyTrialMask(), 0x2u);
  EXPECT_EQ(Names(""), (std::vector<std::string>{"bf.bin"}));

  // Without a hash the padding verdict stands: no key opens the file, and
  // nothing is placed.
  std::vector<RestoreFileEntry> kept;
  kept.emplace_back("C:\\bf.bin", "Q:\\kept.bin", static_cast<int64_t>(stored.size()), false, 0, 1600000000, 0);
  hint_ = 0;
  testing_support::CapturingLog log;
  EXPECT_EQ(Restore(kept, wrong), restore_result::kResultNoKey);
  EXPECT_TRUE(log.Contains("Invalid Blowfish(0) padding bytes in Q:\\kept.bin."));
  EXPECT_FALSE(kept[0].IsRestored());
  EXPECT_EQ(Names(""), (std::vector<std::string>{"bf.bin"}));
}

// Data that no key opens never takes the place of what the target holds,
// however the trial ends: converted in place with no key found, the only
// key's padding failing, every key tried on it already, a file too large
// to be held in memory; nor does a file whose connection is lost in the
// middle. The target keeps its content, no temporary file is left beside
// it, and the file stays to do.
TEST_F(RestoreDownloadTest, ContentThatNoKeyOpensNeverReplacesTheTarget) {
  const std::string junk = encoding_testing::RandomData(4096, 41);
  const std::string large = encoding_testing::RandomData(2 * 1024 * 1024, 42);
  Upload("C:\\junk.bin", junk, 1600000000, static_cast<int64_t>(junk.size()));
  Upload("C:\\large.bin", large, 1600000000, static_cast<int64_t>(large.size()));
  RestoreKeySet oneKey;
  oneKey.blowfish.push_back(&blowfish_[0]);
  const RestoreKeySet allKeys = AllKeys();
  struct Case {
    const char* what;
    const char* name;
    int64_t size;
    const RestoreKeySet* keys;
    uint32_t tried;     // the keys tried on the file before
    const char* fault;  // the server's, or none
    int32_t result;
    const char* logged;
  } cases[] = {
      {"converted, no key found", "junk.bin", 4096, &allKeys, 0, nullptr, restore_result::kResultNoKey,
       "Could not decrypt Q:\\keep\\junk.bin"},
      {"the only key's padding fails", "junk.bin", 4096, &oneKey, 0, nullptr, restore_result::kResultNoKey,
       "Invalid Blowfish(0) padding bytes in Q:\\keep\\junk.bin."},
      {"every key tried before", "junk.bin", 4096, &allKeys, 0xf, nullptr, restore_result::kResultNoKey,
       "No key decrypts C:\\junk.bin"},
      {"too large for memory", "large.bin", static_cast<int64_t>(large.size()), &allKeys, 0, nullptr,
       restore_result::kResultNoKey, "Could not decrypt Q:\\keep\\large.bin"},
      {"the connection lost", "large.bin", static_cast<int64_t>(large.size()), &allKeys, 0,
       "fault restore close-mid-reply times 1", protocol_result::kResultReceiveFailed, nullptr},
  };
  std::filesystem::create_directories(target_ + "/keep");
  for (const Case& c : cases) {
    const std::string name = c.name;
    std::ofstream(target_ + "/keep/" + name, std::ios::binary) << "what the target held";
    if (c.fault) {
      ASSERT_EQ(Control(c.fault), "ok\n") << c.what;
    }
    std::vector<RestoreFileEntry> batch;
    batch.emplace_back(wxString::FromUTF8(("C:\\" + name).c_str()), wxString::FromUTF8(("Q:\\keep\\" + name).c_str()),
                       c.size, true, 0, 1600000000, 0);
    batch[0].SetKeyTrialMask(c.tried);
    hint_ = -1;
    testing_support::CapturingLog log;
    EXPECT_EQ(Restore(batch, *c.keys), c.result) << c.what;
    if (c.logged) {
      EXPECT_TRUE(log.Contains(c.logged)) << c.what;
    }
    EXPECT_FALSE(batch[0].IsRestored()) << c.what;
    EXPECT_EQ(Read("keep/" + name), "what the target held") << c.what;
    EXPECT_EQ(Names("keep"), (std::vector<std::string>{name})) << c.what;
    std::filesystem::remove(target_ + "/keep/" + name);
  }
}

// A machine with no key at all opens nothing: a file of 8 bytes or more
// was stored encrypted, so its stored bytes never take the target's place
// and the batch ends with no key; a file of fewer bytes was stored as it
// is and is placed as received.
TEST_F(RestoreDownloadTest, WithNoKeyAtAllOnlyFilesStoredAsTheyAreArePlaced) {
  const std::string stored = BlowfishStored("eight by", blowfish_[0]);
  Upload("C:\\sealed.bin", stored, 1600000000, static_cast<int64_t>(stored.size()));
  Upload("C:\\eight.bin", "12345678", 1600000000, 8);
  Upload("C:\\seven.bin", "1234567", 1600000000, 7);
  struct Case {
    const char* name;
    std::string content;
    int32_t result;
    bool placed;
  } cases[] = {
      {"sealed.bin", stored, restore_result::kResultNoKey, false},
      {"eight.bin", "12345678", restore_result::kResultNoKey, false},
      {"seven.bin", "1234567", 0, true},
  };
  std::filesystem::create_directories(target_ + "/keep");
  for (const Case& c : cases) {
    const std::string name = c.name;
    std::ofstream(target_ + "/keep/" + name, std::ios::binary) << "what the target held";
    std::vector<RestoreFileEntry> batch;
    batch.emplace_back(wxString::FromUTF8(("C:\\" + name).c_str()), wxString::FromUTF8(("Q:\\keep\\" + name).c_str()),
                       static_cast<int64_t>(c.content.size()), true, 0, 1600000000, 0);
    hint_ = -1;
    testing_support::CapturingLog log;
    EXPECT_EQ(Restore(batch, RestoreKeySet()), c.result) << name;
    EXPECT_EQ(batch[0].IsRestored(), c.placed) << name;
    EXPECT_EQ(Read("keep/" + name), c.placed ? c.content : "what the target held") << name;
    EXPECT_EQ(log.Contains(wxString::FromUTF8(("No key decrypts C:\\" + name).c_str())), !c.placed) << name;
    EXPECT_EQ(Names("keep"), (std::vector<std::string>{name})) << name;
    std::filesystem::remove(target_ + "/keep/" + name);
  }
}

// An AES key the cipher can't use opens nothing: once the Blowfish key's
// padding failed, the stored bytes' own end (a 1, which reads as padding)
// must not pass for AES padding and take the target's place.
TEST_F(RestoreDownloadTest, AnAesKeyTheCipherCantUseOpensNothing) {
  std::string stored = encoding_testing::RandomData(4096, 43);
  stored.back() = '\x01';
  Upload("C:\\one.bin", stored, 1600000000, static_cast<int64_t>(stored.size()));
  AesKeySchedule unsetEncrypt;
  AesKeySchedule unsetDecrypt;
  RestoreKeySet keys;
  keys.blowfish.push_back(&blowfish_[0]);
  keys.aesDecrypt = &unsetDecrypt;
  keys.aesEncrypt = &unsetEncrypt;
  std::filesystem::create_directories(target_ + "/keep");
  std::ofstream(target_ + "/keep/one.bin", std::ios::binary) << "what the target held";
  std::vector<RestoreFileEntry> batch;
  batch.emplace_back(wxString("C:\\one.bin"), wxString("Q:\\keep\\one.bin"), static_cast<int64_t>(stored.size()), true,
                     0, 1600000000, 0);
  hint_ = 0;  // the Blowfish key first, so that AES is tried in the conversion
  testing_support::CapturingLog log;
  EXPECT_EQ(Restore(batch, keys), restore_result::kResultNoKey);
  EXPECT_TRUE(log.Contains("Could not decrypt Q:\\keep\\one.bin"));
  EXPECT_FALSE(batch[0].IsRestored());
  EXPECT_EQ(Read("keep/one.bin"), "what the target held");
  EXPECT_EQ(Names("keep"), (std::vector<std::string>{"one.bin"}));
}

// A file whose content differs from its backup-time hash, though a key
// gave it valid padding, is left undone with that key marked tried; the
// key does not become the first choice for the next files, and the
// batch's other files are placed.
TEST_F(RestoreDownloadTest, AMismatchingFileIsLeftUndoneAndTheBatchGoesOn) {
  const std::string badPlain = encoding_testing::RandomData(5000, 21);
  const std::string goodPlain = encoding_testing::RandomData(6000, 22);
  Upload("C:\\bad.bin", BlowfishStored(badPlain, blowfish_[1]), 1600000000, 5008);
  Upload("C:\\good.bin", BlowfishStored(goodPlain, blowfish_[1]), 1600000000, 6008);
  RestoreKeySet keys;
  keys.blowfish = {&blowfish_[0], &blowfish_[1]};
  std::vector<RestoreFileEntry> batch;
  batch.emplace_back("C:\\bad.bin", "Q:\\bad.bin", 5008, true, 0, 1600000000, 0);
  batch.emplace_back("C:\\good.bin", "Q:\\good.bin", 6008, false, 0, 1600000000, 0);
  // What the target held before stays.
  std::ofstream(target_ + "/bad.bin", std::ios::binary) << "before";
  hint_ = -1;
  const std::string goodMd5 = Md5Hex(goodPlain);
  testing_support::CapturingLog log;
  EXPECT_EQ(Restore(batch, keys,
                    [&](const wxString& path, int32_t, wxString& hash) {
                      // The bad file's data was damaged since its backup.
                      hash = path == "C:\\bad.bin" ? wxString(32, '0') : wxString::FromUTF8(goodMd5.c_str());
                      return true;
                    }),
            restore_result::kResultContentMismatch);
  EXPECT_TRUE(log.Contains("Restored data of C:\\bad.bin does not match the hash taken at backup time"));
  EXPECT_FALSE(batch[0].IsRestored());
  EXPECT_EQ(Read("bad.bin"), "before");
  // Key 0 failed by its padding, key 1 by the hash.
  EXPECT_EQ(batch[0].GetKeyTrialMask(), 0x6u);
  ASSERT_TRUE(batch[1].IsRestored());
  EXPECT_EQ(Read("good.bin"), goodPlain);
  // The good file started with key 0 again: the bad file's key was not
  // taken as the hint; its own success made key 1 the hint.
  EXPECT_EQ(batch[1].GetKeyTrialMask(), 0x2u);
  EXPECT_EQ(hint_, 1);
  EXPECT_EQ(Names(""), (std::vector<std::string>{"bad.bin", "good.bin"}));

  // Asked again, the bad file has no untried key left: its stored bytes
  // don't match either, and it stays undone.
  EXPECT_EQ(Restore(batch, keys,
                    [&](const wxString&, int32_t, wxString& hash) {
                      hash = wxString(32, '0');
                      return true;
                    }),
            restore_result::kResultContentMismatch);
  EXPECT_FALSE(batch[0].IsRestored());
  EXPECT_EQ(Read("bad.bin"), "before");
}

// Two versions of one file queued to two targets come back under the same
// name, each in its turn. The older one's content differs from its
// backup-time hash and is kept back: the next reply is the newer
// version's, not the older one's again with another size.
TEST_F(RestoreDownloadTest, AVersionKeptBackLeavesTheNextReplyOfItsNameToTheOtherVersion) {
  const std::string oldPlain = encoding_testing::RandomData(5000, 31);
  const std::string newPlain = encoding_testing::RandomData(6000, 32);
  Upload("C:\\f.bin", BlowfishStored(oldPlain, blowfish_[0]), 1600000000, 5008);
  Upload("C:\\f.bin", BlowfishStored(newPlain, blowfish_[0]), 1600000100, 6008);
  RestoreKeySet keys;
  keys.blowfish = {&blowfish_[0], &blowfish_[1]};
  std::vector<RestoreFileEntry> batch;
  batch.emplace_back("C:\\f.bin", "Q:\\old.bin", 5008, false, 0, 1600000000, 0);
  batch.emplace_back("C:\\f.bin", "Q:\\new.bin", 6008, false, 0, 1600000100, 0);
  hint_ = -1;
  const std::string newMd5 = Md5Hex(newPlain);
  testing_support::CapturingLog log;
  EXPECT_EQ(Restore(batch, keys,
                    [&](const wxString&, int32_t requested, wxString& hash) {
                      // The older version's data was damaged since its backup.
                      hash = requested == 1600000000 ? wxString(32, '0') : wxString::FromUTF8(newMd5.c_str());
                      return true;
                    }),
            restore_result::kResultContentMismatch);
  EXPECT_FALSE(log.Contains("Servers returning file"));
  EXPECT_FALSE(batch[0].IsRestored());
  EXPECT_EQ(batch[0].GetFileSize(), 5008);
  EXPECT_EQ(batch[0].GetKeyTrialMask(), 0x2u);  // key 0 gave it, the hash refused it
  EXPECT_FALSE(Exists("old.bin"));
  ASSERT_TRUE(batch[1].IsRestored());
  EXPECT_EQ(Read("new.bin"), newPlain);
  EXPECT_EQ(batch[1].GetKeyTrialMask(), 0u);
}

// A batch of many small files in several folders, with a file too large to
// be held in memory among them: every file lands byte-exact with its write
// time, two files for one target take its name and the next free one in
// the reply's order, and no temporary file is left.
TEST_F(RestoreDownloadTest, ManyFilesInSeveralFoldersArePlacedInTheReplysOrder) {
  std::vector<PlainFile> files;
  for (int i = 0; i < 90; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    const std::string folder = "d" + std::to_string(i / 30);
    files.push_back({"C:\\src\\" + folder + "\\" + name, "Q:\\out\\" + folder + "\\" + name,
                     encoding_testing::RandomData(static_cast<size_t>(i * 37 % 3000), 100 + i)});
    // Past the in-memory limit, halfway through.
    if (i == 45) files.push_back({"C:\\src\\large.bin", "Q:\\out\\d1\\large.bin", encoding_testing::RandomData(1300000, 7)});
  }
  files.push_back({"C:\\src\\first\\same.txt", "Q:\\out\\same.txt", "the first"});
  files.push_back({"C:\\src\\second\\same.txt", "Q:\\out\\same.txt", "the second"});
  std::vector<RestoreFileEntry> batch = UploadAll(files);
  ASSERT_EQ(Restore(batch), 0);
  for (size_t i = 0; i + 2 < files.size(); ++i) {
    std::string relative = files[i].target.substr(3);
    std::replace(relative.begin(), relative.end(), '\\', '/');
    EXPECT_TRUE(batch[i].IsRestored()) << relative;
    EXPECT_EQ(Read(relative), files[i].content) << relative;
    EXPECT_EQ(MTime(relative), 1600000000 + static_cast<time_t>(i)) << relative;
  }
  EXPECT_EQ(Read("out/same.txt"), "the first");
  EXPECT_EQ(Read("out/same (1).txt"), "the second");
  EXPECT_EQ(batch[batch.size() - 1].GetTargetPath(), "Q:\\out\\same (1).txt");
  for (const char* folder : {"out/d0", "out/d1", "out/d2"}) EXPECT_EQ(Names(folder).size(), folder[5] == '1' ? 31u : 30u);
  EXPECT_EQ(Names("out"), (std::vector<std::string>{"d0", "d1", "d2", "same (1).txt", "same.txt"}));
}

// The files of two folders interleaved in one batch all land byte-exact
// with their write times, though each folder's files go to one placing
// thread: two files for one target in the first folder, with files of the
// other between them, take its name and the next free one in the reply's
// order, beside a name that was taken before the restore.
TEST_F(RestoreDownloadTest, TwoFoldersInterleavedInOneBatchAllLand) {
  std::vector<PlainFile> files;
  for (int i = 0; i < 60; ++i) {
    const std::string folder = i % 2 == 0 ? "left" : "right";
    const std::string name = "f" + std::to_string(i) + ".bin";
    files.push_back({"C:\\src\\" + folder + "\\" + name, "Q:\\out\\" + folder + "\\" + name,
                     encoding_testing::RandomData(static_cast<size_t>(i * 53 % 5000), 200 + i)});
    if (i == 10) files.push_back({"C:\\src\\one\\same.txt", "Q:\\out\\left\\same.txt", "the first"});
    if (i == 11) files.push_back({"C:\\src\\two\\same.txt", "Q:\\out\\left\\same.txt", "the second"});
    if (i == 12) files.push_back({"C:\\src\\taken.txt", "Q:\\out\\right\\taken.txt", "restored"});
  }
  std::filesystem::create_directories(target_ + "/out/right");
  std::ofstream(target_ + "/out/right/taken.txt") << "there before";
  std::vector<RestoreFileEntry> batch = UploadAll(files);
  ASSERT_EQ(Restore(batch), 0);
  std::vector<std::string> left, right;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string placed(batch[i].GetTargetPath().utf8_str());
    std::string relative = placed.substr(3);
    std::replace(relative.begin(), relative.end(), '\\', '/');
    EXPECT_TRUE(batch[i].IsRestored()) << relative;
    EXPECT_EQ(Read(relative), files[i].content) << relative;
    EXPECT_EQ(MTime(relative), 1600000000 + static_cast<time_t>(i)) << relative;
    (relative.rfind("out/left/", 0) == 0 ? left : right).push_back(relative.substr(relative.rfind('/') + 1));
  }
  EXPECT_EQ(Read("out/left/same.txt"), "the first");
  EXPECT_EQ(Read("out/left/same (1).txt"), "the second");
  EXPECT_EQ(Read("out/right/taken.txt"), "there before");
  EXPECT_EQ(Read("out/right/taken (1).txt"), "restored");
  // Nothing but the files: no temporary file is left in either folder.
  right.push_back("taken.txt");
  std::sort(left.begin(), left.end());
  std::sort(right.begin(), right.end());
  EXPECT_EQ(Names("out/left"), left);
  EXPECT_EQ(Names("out/right"), right);
}

// A file whose placing fails part way (its volume has no room for it once
// it is made) or whose data is cut off by a lost connection leaves its
// folder as it was: a name that was free stays free, and a name that was
// taken keeps what it held, whether the file was to replace it or to take
// a free name beside it.
TEST_F(RestoreDownloadTest, AFileThatFailsPartWayLeavesItsFolderAsItWas) {
  const std::string large = encoding_testing::RandomData(300 * 1024, 71);
  const int64_t largeSize = UploadPlain("C:\\large.bin", large, 1600000000);
  const int64_t smallSize = UploadPlain("C:\\small.bin", encoding_testing::RandomData(3000, 72), 1600000000);
  platform::testing::ScopedTmpfsMount volume(target_ + "/full", "128k");
  ASSERT_TRUE(volume.Mounted()) << volume.Why();
  std::ofstream(target_ + "/full/held.bin", std::ios::binary) << "what the target held";
  struct Case {
    const char* what;
    const char* path;
    int64_t size;
    const char* target;
    bool overwrite;
    const char* fault;  // the server's, or none
    int32_t result;
  } cases[] = {
      {"a free name, the volume full", "C:\\large.bin", largeSize, "Q:\\full\\new.bin", false, nullptr,
       restore_result::kResultPresizeFailed},
      {"a taken name to replace, the volume full", "C:\\large.bin", largeSize, "Q:\\full\\held.bin", true, nullptr,
       restore_result::kResultPresizeFailed},
      {"a taken name to keep, the volume full", "C:\\large.bin", largeSize, "Q:\\full\\held.bin", false, nullptr,
       restore_result::kResultPresizeFailed},
      {"a free name, the connection lost", "C:\\small.bin", smallSize, "Q:\\full\\new.bin", false,
       "fault restore close-mid-reply times 1", protocol_result::kResultReceiveFailed},
      {"a taken name to replace, the connection lost", "C:\\small.bin", smallSize, "Q:\\full\\held.bin", true,
       "fault restore close-mid-reply times 1", protocol_result::kResultReceiveFailed},
  };
  for (const Case& c : cases) {
    if (c.fault) {
      ASSERT_EQ(Control(c.fault), "ok\n") << c.what;
    }
    std::vector<RestoreFileEntry> batch;
    batch.emplace_back(c.path, c.target, c.size, c.overwrite, 0, 1600000000, 0);
    EXPECT_EQ(Restore(batch), c.result) << c.what;
    EXPECT_FALSE(batch[0].IsRestored()) << c.what;
    EXPECT_EQ(Read("full/held.bin"), "what the target held") << c.what;
    EXPECT_EQ(Names("full"), (std::vector<std::string>{"held.bin"})) << c.what;
  }
  // The volume takes a file that fits, under its free name.
  std::vector<RestoreFileEntry> batch;
  batch.emplace_back("C:\\small.bin", "Q:\\full\\new.bin", smallSize, false, 0, 1600000000, 0);
  ASSERT_EQ(Restore(batch), 0);
  EXPECT_EQ(Names("full"), (std::vector<std::string>{"held.bin", "new.bin"}));
}

// The placing threads a run keeps from batch to batch serve each batch
// afresh: a batch that failed keeps none of the next one's files back, and
// a batch for another user is placed with that user's rights, not with the
// rights the threads were started with.
TEST_F(RestoreDownloadTest, ARunsPlacingThreadsServeEachBatchAfresh) {
  testing_support::SystemUser user;
  ASSERT_TRUE(user.Made());
  ASSERT_TRUE(platform::testing::OpenTheWayDown(target_));
  platform::testing::SetMode(target_, 0755);
  std::filesystem::create_directories(target_ + "/mine");
  ASSERT_TRUE(platform::testing::SetOwner(target_ + "/mine", user.Uid(), user.Gid()));
  std::ofstream(target_ + "/blocked") << "a file";
  const auto batchOf = [&](const std::string& folder, int first, int count, int blockedAt) {
    std::vector<RestoreFileEntry> batch;
    for (int i = first; i < first + count; ++i) {
      const std::string name = "C:\\f" + std::to_string(i) + ".txt";
      const int64_t size = UploadPlain(name, "content " + std::to_string(i), 1600000000);
      const std::string target =
          i == blockedAt ? "Q:\\blocked\\f.txt" : "Q:\\" + folder + "\\f" + std::to_string(i) + ".txt";
      batch.emplace_back(wxString::FromUTF8(name.c_str()), wxString::FromUTF8(target.c_str()), size, false, 0,
                         1600000000, 0);
    }
    return batch;
  };
  RestorePlacingThreads placing;
  const auto restore = [&](std::vector<RestoreFileEntry>& batch, uint32_t requester) {
    const wxString sid(platform::UserSidString(requester));
    return DownloadRestoreFiles(*connection_, kUser, PasswordBytes(), kMachine, batch, machineKey_, hint_, nullptr,
                                false, sid, RestoreHashLookup(), nullptr, &placing);
  };
  std::vector<RestoreFileEntry> failing = batchOf("ok", 0, 20, 5);
  EXPECT_EQ(restore(failing, 0), restore_result::kResultPlacingFailed);
  EXPECT_FALSE(failing[5].IsRestored());
  std::vector<RestoreFileEntry> next = batchOf("ok", 20, 20, -1);
  ASSERT_EQ(restore(next, 0), 0);
  for (int i = 20; i < 40; ++i) {
    EXPECT_TRUE(next[static_cast<size_t>(i - 20)].IsRestored()) << i;
    EXPECT_EQ(Read("ok/f" + std::to_string(i) + ".txt"), "content " + std::to_string(i));
    EXPECT_EQ(platform::testing::StatusOf(target_ + "/ok/f" + std::to_string(i) + ".txt").owner, 0u) << i;
  }
  std::vector<RestoreFileEntry> users = batchOf("mine", 40, 20, -1);
  ASSERT_EQ(restore(users, user.Uid()), 0);
  for (int i = 40; i < 60; ++i) {
    const std::string relative = "mine/f" + std::to_string(i) + ".txt";
    EXPECT_EQ(Read(relative), "content " + std::to_string(i));
    EXPECT_EQ(platform::testing::StatusOf(target_ + "/" + relative).owner, user.Uid()) << relative;
  }
}

// A file that can't be placed ends the batch with its code and its log
// line, after the files before it are placed; no file is marked restored
// that is not in its place, and the connection is closed.
TEST_F(RestoreDownloadTest, AFileThatCantBePlacedEndsTheBatchAfterTheFilesBeforeIt) {
  std::vector<RestoreFileEntry> batch;
  for (int i = 0; i < 40; ++i) {
    const std::string name = "C:\\f" + std::to_string(i) + ".txt";
    const int64_t size = UploadPlain(name, "content " + std::to_string(i), 1600000000);
    // A file stands where the tenth file's folder should be.
    const std::string target = i == 20 ? "Q:\\blocked\\f20.txt" : "Q:\\ok\\f" + std::to_string(i) + ".txt";
    batch.emplace_back(wxString::FromUTF8(name.c_str()), wxString::FromUTF8(target.c_str()), size, false, 0,
                       1600000000, 0);
  }
  std::ofstream(target_ + "/blocked") << "a file";
  testing_support::CapturingLog log;
  EXPECT_EQ(Restore(batch), restore_result::kResultPlacingFailed);
  EXPECT_TRUE(log.Contains("Unable to open file Q:\\blocked\\.restore-*.tmp for writing restore file C:\\f20.txt"));
  EXPECT_FALSE(connection_->dataSocket);
  EXPECT_FALSE(batch[20].IsRestored());
  for (int i = 0; i < 40; ++i) {
    if (i == 20) continue;
    const std::string relative = "ok/f" + std::to_string(i) + ".txt";
    if (i < 20) {
      EXPECT_TRUE(batch[static_cast<size_t>(i)].IsRestored()) << relative;
    }
    EXPECT_EQ(batch[static_cast<size_t>(i)].IsRestored(), Exists(relative)) << relative;
    if (Exists(relative)) {
      EXPECT_EQ(Read(relative), "content " + std::to_string(i));
    }
  }
  for (const std::string& name : Names("ok")) EXPECT_EQ(name.find(".restore-"), std::string::npos) << name;
  EXPECT_EQ(Read("blocked"), "a file");
}

// A batch asks for the next one once its reply is whole: the next batch
// reads its reply from the same connection without asking again, and its
// files come byte-exact.
TEST_F(RestoreDownloadTest, TheNextBatchAskedForAheadReadsItsReplyFromTheSameConnection) {
  std::vector<RestoreFileEntry> first, second;
  for (int i = 0; i < 30; ++i) {
    const std::string name = "C:\\src\\f" + std::to_string(i) + ".txt";
    const int64_t size = UploadPlain(name, "content " + std::to_string(i), 1600000000);
    const std::string target = "Q:\\out\\f" + std::to_string(i) + ".txt";
    (i < 10 ? first : second)
        .emplace_back(wxString::FromUTF8(name.c_str()), wxString::FromUTF8(target.c_str()), size, false, 0,
                      1600000000, 0);
  }
  RestoreRequestAhead ahead;
  ahead.next = &second;
  ASSERT_EQ(Restore(first, ahead), 0);
  EXPECT_TRUE(ahead.nextSent);
  ASSERT_TRUE(connection_->dataSocket);
  const SocketClient* socket = connection_->dataSocket.get();

  RestoreRequestAhead after;
  after.sent = true;
  ASSERT_EQ(Restore(second, after), 0);
  EXPECT_FALSE(after.nextSent);
  EXPECT_EQ(connection_->dataSocket.get(), socket);
  EXPECT_EQ(CountDataLines("restore served"), 2u);
  for (int i = 0; i < 30; ++i) {
    const RestoreFileEntry& entry = i < 10 ? first[static_cast<size_t>(i)] : second[static_cast<size_t>(i - 10)];
    EXPECT_TRUE(entry.IsRestored()) << i;
    EXPECT_EQ(Read("out/f" + std::to_string(i) + ".txt"), "content " + std::to_string(i));
  }
}

// A batch that fails leaves no request of the next batch behind: the
// connection is closed, and the next batch asks for itself on a new one.
TEST_F(RestoreDownloadTest, AFailedBatchLeavesTheNextToAskForItselfOnANewConnection) {
  std::vector<RestoreFileEntry> first, second;
  for (int i = 0; i < 20; ++i) {
    const std::string name = "C:\\f" + std::to_string(i) + ".txt";
    const int64_t size = UploadPlain(name, "content " + std::to_string(i), 1600000000);
    // The first batch's last file can't be placed: a file stands where
    // its folder should be.
    const std::string target = i == 9 ? "Q:\\blocked\\f9.txt" : "Q:\\ok\\f" + std::to_string(i) + ".txt";
    (i < 10 ? first : second)
        .emplace_back(wxString::FromUTF8(name.c_str()), wxString::FromUTF8(target.c_str()), size, false, 0,
                      1600000000, 0);
  }
  std::ofstream(target_ + "/blocked") << "a file";
  RestoreRequestAhead ahead;
  ahead.next = &second;
  EXPECT_EQ(Restore(first, ahead), restore_result::kResultPlacingFailed);
  EXPECT_FALSE(ahead.nextSent);
  EXPECT_FALSE(connection_->dataSocket);

  RestoreRequestAhead after;
  after.sent = ahead.nextSent;
  ASSERT_EQ(Restore(second, after), 0);
  for (int i = 10; i < 20; ++i) EXPECT_EQ(Read("ok/f" + std::to_string(i) + ".txt"), "content " + std::to_string(i));
  EXPECT_EQ(DataConnections(), 2u);
}

// A reply naming a file that was not asked for writes nothing.
TEST_F(RestoreDownloadTest, AReplyNamingAnotherPathWritesNothing) {
  Upload("C:\\asked.txt", "asked", 1600000000, 5);
  ASSERT_EQ(Control("fault restore reply C:\\\\..\\\\etc\\\\passwd|1600000000\\n5\\nowned"), "ok\n");
  std::vector<RestoreFileEntry> batch;
  batch.emplace_back("C:\\asked.txt", "Q:\\asked.txt", 5, false, 0, 1600000000, 0);
  testing_support::CapturingLog log;
  EXPECT_EQ(Restore(batch), -253);
  EXPECT_TRUE(log.Contains("Servers returned unknown file C:\\..\\etc\\passwd"));
  EXPECT_FALSE(batch[0].IsRestored());
  EXPECT_TRUE(Names("").empty());
}

// Error replies, with or without a number, and a header without its bar.
TEST_F(RestoreDownloadTest, ErrorAndMalformedRepliesEndTheBatch) {
  Upload("C:\\asked.txt", "asked", 1600000000, 5);
  struct Case {
    const char* reply;
    int32_t result;
  } cases[] = {{"ERROR:7", 7},
               {"error without number", -252},
               {"no bar here\\n5\\nabcde", -253},
               // A size line that is no size: never an empty file over the target.
               {"C:\\\\asked.txt|1600000000\\nfive\\nasked", -253},
               {"C:\\\\asked.txt|1600000000\\n-5\\nasked", -253},
               {"C:\\\\asked.txt|1600000000\\n\\nasked", -253}};
  for (const Case& c : cases) {
    ASSERT_EQ(Control(std::string("fault restore reply ") + c.reply + " times 1"), "ok\n");
    std::vector<RestoreFileEntry> batch;
    batch.emplace_back("C:\\asked.txt", "Q:\\asked.txt", 5, false, 0, 1600000000, 0);
    EXPECT_EQ(Restore(batch), c.result) << c.reply;
    EXPECT_FALSE(connection_->dataSocket) << c.reply;
  }
  EXPECT_TRUE(Names("").empty());
}

// Restoring for an ordinary user: the file lands where that user may write,
// owned by the user; a folder only root may write gets nothing (neither
// the file nor a folder in it), also where a link in the user's folder
// leads to it, and a symbolic link at the target name is never followed to
// a file of root's.
TEST_F(RestoreDownloadTest, ARestoreForAnOrdinaryUserWritesOnlyWhatTheUserCouldWrite) {
  testing_support::SystemUser user;
  ASSERT_TRUE(user.Made());
  EXPECT_FALSE(IsAdministratorSid(wxString(platform::UserSidString(user.Uid()))));
  // The way down to the target drive is open to everyone.
  ASSERT_TRUE(platform::testing::OpenTheWayDown(target_));
  platform::testing::SetMode(target_, 0755);
  std::filesystem::create_directories(target_ + "/mine");
  ASSERT_TRUE(platform::testing::SetOwner(target_ + "/mine", user.Uid(), user.Gid()));
  std::filesystem::create_directories(target_ + "/rootonly");
  platform::testing::SetMode(target_ + "/rootonly", 0755);
  std::ofstream(target_ + "/rootonly/secret") << "root's";
  platform::testing::SetMode(target_ + "/rootonly/secret", 0644);
  std::filesystem::create_symlink(target_ + "/rootonly/secret", target_ + "/mine/link.txt");
  // A folder of the user's that leads to root's.
  std::filesystem::create_directory_symlink(target_ + "/rootonly", target_ + "/mine/via");
  const int64_t size = UploadPlain("C:\\f.txt", "restored", 1600000000);

  struct Case {
    const char* target;
    bool overwrite;
    int32_t result;
  } cases[] = {
      {"Q:\\mine\\a.txt", false, 0},
      {"Q:\\mine\\link.txt", false, 0},  // placed as "link (1).txt"
      {"Q:\\mine\\link.txt", true, 0},   // the link is replaced, not followed
      {"Q:\\rootonly\\b.txt", false, restore_result::kResultPlacingFailed},
      {"Q:\\rootonly\\sub\\c.txt", false, restore_result::kResultDirectoryFailed},
      {"Q:\\mine\\via\\d.txt", false, restore_result::kResultPlacingFailed},
      {"Q:\\mine\\via\\secret", true, restore_result::kResultPlacingFailed},
      {"Q:\\mine\\via\\sub\\e.txt", false, restore_result::kResultDirectoryFailed},
  };
  for (const Case& c : cases) {
    std::vector<RestoreFileEntry> batch;
    batch.emplace_back("C:\\f.txt", c.target, size, c.overwrite, 0, 1600000000, 0);
    EXPECT_EQ(Restore(batch, machineKey_, RestoreHashLookup(), user.Uid()), c.result) << c.target;
  }
  EXPECT_EQ(Read("mine/a.txt"), "restored");
  EXPECT_EQ(Read("mine/link (1).txt"), "restored");
  EXPECT_EQ(Read("mine/link.txt"), "restored");
  platform::testing::FileStatus status = platform::testing::LinkStatusOf(target_ + "/mine/link.txt");
  ASSERT_TRUE(status.exists);
  EXPECT_TRUE(status.regular);
  EXPECT_EQ(status.owner, user.Uid());
  status = platform::testing::StatusOf(target_ + "/mine/a.txt");
  ASSERT_TRUE(status.exists);
  EXPECT_EQ(status.owner, user.Uid());
  EXPECT_EQ(Read("rootonly/secret"), "root's");
  EXPECT_EQ(Names("rootonly"), (std::vector<std::string>{"secret"}));
  // The thread is root again afterwards.
  std::ofstream(target_ + "/rootonly/after") << "x";
  status = platform::testing::StatusOf(target_ + "/rootonly/after");
  ASSERT_TRUE(status.exists);
  EXPECT_EQ(status.owner, 0u);

  // A uid that names nobody gets nothing written.
  std::vector<RestoreFileEntry> batch;
  batch.emplace_back("C:\\f.txt", "Q:\\mine\\ghost.txt", size, false, 0, 1600000000, 0);
  EXPECT_EQ(Restore(batch, machineKey_, RestoreHashLookup(), 3999999), state_result::kResultRequesterUnknown);
  EXPECT_FALSE(Exists("mine/ghost.txt"));
}

// A file larger than the pieces it is received, decoded and written in
// comes back byte-exact under each decoder, its last piece a short one:
// stored as it is (the service's own files), AES, Blowfish, and Blowfish
// first opened with the wrong key and converted in place. Each matches the
// hash its backup took.
TEST_F(RestoreDownloadTest, ALargeFileComesBackByteExactUnderEachDecoder) {
  const std::string plain = encoding_testing::RandomData(5 * 1024 * 1024 + 12345, 60);
  const std::string md5 = Md5Hex(plain);
  struct Case {
    const char* what;
    const char* path;
    std::string stored;
    int32_t hintBefore;
    int32_t hintAfter;
  } cases[] = {
      {"stored as it is", "VSS\\big.bin", plain, -1, -1},
      {"AES", "C:\\aes-big.bin", AesStored(plain, aesEncrypt_), -1, -1},
      {"Blowfish", "C:\\bf-big.bin", BlowfishStored(plain, blowfish_[1]), 1, 1},
      {"Blowfish converted", "C:\\bf2-big.bin", BlowfishStored(plain, blowfish_[2]), 0, 2},
  };
  for (const Case& c : cases) {
    const int64_t size = static_cast<int64_t>(c.stored.size());
    Upload(c.path, c.stored, 1600000000, size);
    std::vector<RestoreFileEntry> batch;
    batch.emplace_back(c.path, "Q:\\big\\out.bin", size, true, 0, 1600000000, 0);
    hint_ = c.hintBefore;
    ASSERT_EQ(Restore(batch, AllKeys(),
                      [&](const wxString&, int32_t, wxString& hash) {
                        hash = wxString::FromUTF8(md5.c_str());
                        return true;
                      }),
              0)
        << c.what;
    EXPECT_TRUE(batch[0].IsRestored()) << c.what;
    const std::string restored = Read("big/out.bin");
    EXPECT_EQ(restored.size(), plain.size()) << c.what;
    EXPECT_TRUE(restored == plain) << c.what;
    EXPECT_EQ(hint_, c.hintAfter) << c.what;
    EXPECT_EQ(Names("big"), (std::vector<std::string>{"out.bin"})) << c.what;
  }
}

// A large file cut off in the middle, by a lost connection or by a stop
// request once its data flows, ends as on one thread: the copy's result,
// the target as it was, no temporary file beside it, the file still to do.
TEST_F(RestoreDownloadTest, ALargeFileCutOffInTheMiddleLeavesTheTargetAsItWas) {
  const std::string plain = encoding_testing::RandomData(8 * 1024 * 1024, 61);
  const std::string stored = AesStored(plain, aesEncrypt_);
  const int64_t size = static_cast<int64_t>(stored.size());
  Upload("C:\\cut.bin", stored, 1600000000, size);
  std::filesystem::create_directories(target_ + "/keep");
  struct Case {
    const char* what;
    const char* fault;
    bool stop;
    int32_t result;
  } cases[] = {
      {"the connection lost", "fault restore close-mid-reply times 1", false, protocol_result::kResultReceiveFailed},
      {"a stop request", nullptr, true, protocol_result::kResultStopped},
  };
  for (const Case& c : cases) {
    std::ofstream(target_ + "/keep/cut.bin", std::ios::binary) << "what the target held";
    if (c.fault) {
      ASSERT_EQ(Control(c.fault), "ok\n") << c.what;
    }
    std::vector<RestoreFileEntry> batch;
    batch.emplace_back("C:\\cut.bin", "Q:\\keep\\cut.bin", size, true, 0, 1600000000, 0);
    RestoreKeySet keys = AllKeys();
    BroadcastQueue queue;
    int32_t result = 0;
    testing_support::LambdaWorker* self = nullptr;
    std::atomic<bool> stopAsked{false};
    // The first progress report comes once the decoded data flows, before
    // a few of the file's pieces can have been received.
    queue.SetWake([&] {
      while (std::unique_ptr<PipeMessageBase> message = queue.Pop()) {
        const PipeMessage* generic = dynamic_cast<const PipeMessage*>(message.get());
        if (c.stop && generic && generic->GetCode() == PipeCode::kRestoreProgress && !stopAsked.exchange(true))
          self->RequestStop();
      }
    });
    testing_support::LambdaWorker worker([&] {
      result = DownloadRestoreFiles(*connection_, kUser, PasswordBytes(), kMachine, batch, keys, hint_, &queue, false,
                                    wxString(platform::UserSidString(0)));
    });
    self = &worker;
    ASSERT_EQ(worker.Create(), wxTHREAD_NO_ERROR);
    ASSERT_EQ(worker.Run(), wxTHREAD_NO_ERROR);
    ASSERT_EQ(worker.Wait(), wxTHREAD_NO_ERROR);
    queue.SetWake(nullptr);
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_EQ(stopAsked.load(), c.stop) << c.what;
    EXPECT_FALSE(batch[0].IsRestored()) << c.what;
    EXPECT_FALSE(connection_->dataSocket) << c.what;
    EXPECT_EQ(Read("keep/cut.bin"), "what the target held") << c.what;
    EXPECT_EQ(Names("keep"), (std::vector<std::string>{"cut.bin"})) << c.what;
  }
}

// A large file whose last block's padding fails, with no other key to try,
// is not placed: the warning of its decoder, no key for the batch, the
// target as it was.
TEST_F(RestoreDownloadTest, ALargeFileWhosePaddingFailsAtItsEndIsNotPlaced) {
  const std::string plain = encoding_testing::RandomData(3 * 1024 * 1024 + 100, 62);
  std::string aes = AesStored(plain, aesEncrypt_);
  std::string blowfish = BlowfishStored(plain, blowfish_[0]);
  // The last byte of the ciphertext damaged: the last block decrypts to
  // something else, the rest as it should.
  aes.back() = static_cast<char>(aes.back() ^ 0x5a);
  blowfish.back() = static_cast<char>(blowfish.back() ^ 0x5a);
  RestoreKeySet aesOnly;
  aesOnly.aesDecrypt = &aesDecrypt_;
  aesOnly.aesEncrypt = &aesEncrypt_;
  RestoreKeySet blowfishOnly;
  blowfishOnly.blowfish.push_back(&blowfish_[0]);
  struct Case {
    const char* what;
    const char* path;
    const std::string& stored;
    const RestoreKeySet* keys;
    const char* logged;
  } cases[] = {
      {"AES", "C:\\aes-end.bin", aes, &aesOnly, "Invalid AES padding bytes in Q:\\keep\\end.bin."},
      {"Blowfish", "C:\\bf-end.bin", blowfish, &blowfishOnly, "Invalid Blowfish(0) padding bytes in Q:\\keep\\end.bin."},
  };
  std::filesystem::create_directories(target_ + "/keep");
  for (const Case& c : cases) {
    const int64_t size = static_cast<int64_t>(c.stored.size());
    Upload(c.path, c.stored, 1600000000, size);
    std::ofstream(target_ + "/keep/end.bin", std::ios::binary) << "what the target held";
    std::vector<RestoreFileEntry> batch;
    batch.emplace_back(c.path, "Q:\\keep\\end.bin", size, true, 0, 1600000000, 0);
    hint_ = -1;
    testing_support::CapturingLog log;
    EXPECT_EQ(Restore(batch, *c.keys), restore_result::kResultNoKey) << c.what;
    EXPECT_TRUE(log.Contains(c.logged)) << c.what;
    EXPECT_FALSE(batch[0].IsRestored()) << c.what;
    EXPECT_EQ(Read("keep/end.bin"), "what the target held") << c.what;
    EXPECT_EQ(Names("keep"), (std::vector<std::string>{"end.bin"})) << c.what;
  }
}

}  // namespace restore_download_tests
}  // namespace
