#include "backup/run/SeedDeviceWriter.h"

#include "backup/encoding/EncodeWholeFile.h"
#include "backup/protocol/BatchUpload.h"
#include "backup/run/testing/SeedDeviceDrive.h"
#include "common/foundation/DataHelpers.h"
#include "common/foundation/MemoryBuffer.h"
#include "common/foundation/RegistryKey.h"
#include "common/foundation/VolumeTable.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/BlowfishKeySchedule.h"
#include "common/settings/FileLocations.h"
#include "common/settings/SeedDevices.h"
#include "common/settings/SettingsSection.h"
#include "common/streams/Crc32.h"
#include "common/testing/CapturingLog.h"
#include "common/testing/DataDirectory.h"
#include "common/testing/LambdaWorker.h"
#include "common/testing/ScopedBranding.h"
#include "common/testing/SettingsSections.h"
#include "platform/files.h"
#include "platform/rs.h"
#include "platform/testing/Files.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {
namespace seed_writer_tests {

namespace fs = std::filesystem;
using seed_testing::SeedDeviceDrive;

constexpr uint64_t kPrepareTime = 0x01d0000012345678ull;
// 56 bytes is the longest key Blowfish takes.
const std::string kSeedKey(56, '\x5a');

// The coder comes from rs_init and must go back through rs_free, so unique_ptr needs this in place
// of its default delete.
struct CoderFree {
  void operator()(rs_handle* handle) const { rs_free(handle); }
};

// Every file's names below a directory, relative to it.
std::vector<std::string> FilesBelow(const std::string& directory) {
  std::vector<std::string> names;
  // A missing directory gives an empty list instead of an exception, so a check that Temp is empty
  // also passes when Temp does not exist.
  if (!fs::exists(directory)) return names;
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    if (entry.is_regular_file()) names.push_back(fs::relative(entry.path(), directory).string());
  }
  // Directory iteration has no set order; sorting lets the result be compared with an expected
  // list sorted the same way.
  std::sort(names.begin(), names.end());
  return names;
}

std::string Sha1Hex(const std::string& bytes) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string hex;
  // Two digits and the terminating zero. The "%02x" keeps leading zeros and lower case, so byte
  // 0x0a adds "0a"; the text has to match the hash in a patch list's name exactly.
  char two[3];
  for (unsigned char byte : digest) {
    std::snprintf(two, sizeof two, "%02x", byte);
    hex += two;
  }
  return hex;
}

class SeedWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure inside a helper only leaves the helper; the wrapper makes SetUp stop as
    // well.
    ASSERT_NO_FATAL_FAILURE(testing_support::MakeDataDirectory("data", &data_));
    source_ = fs::path(data_).parent_path().string() + "/src";
    fs::create_directories(source_);
    {
      RegistryKey root(GetMachineRegistryPath());
      ASSERT_TRUE(root.Create());
      MemoryBuffer id;
      // These two bytes are the "5eed" at the end of the directory name SeedDirectoryOf builds;
      // change one and the other must follow.
      id.AppendData("\x5e\xed", 2);
      ASSERT_TRUE(root.SetBinaryValue("MachineId", id));
    }
    testing_support::InitServiceSettings();
    // Must come before CreateSeedDirectory: the seed directory's name holds the hash of the
    // qualified user name.
    SetAccountUserName("alice");
    {
      // Fragments take free space as it is: no reserve kept on the device.
      SettingsSection options("options", false);
      options.SetString("tempextra", "0");
    }
    testing_support::ReloadServiceSettings();
    device_ = std::make_unique<SeedDeviceDrive>(L'S', "DEV1");
    ASSERT_TRUE(device_->Mounted());
    ASSERT_TRUE(CreateSeedDirectory("S:\\"));
    // The same directory by its backing path instead of through S:, so the checks can still read
    // it after the device is removed.
    seedDirectory_ = SeedDirectoryOf(*device_);
    // 9 data and 3 parity fragments: the source of the 12 fragments per file, and of the division
    // by 9 in the tests' byte counts.
    coder_.reset(rs_init(9, 3, 4608));
    key_.SetKey(kSeedKey.data(), kSeedKey.size());
  }
  void TearDown() override {
    device_.reset();
    testing_support::ReleaseServiceSettings();
  }

  static std::string SeedDirectoryOf(const SeedDeviceDrive& drive) {
    return drive.Directory() + "/" + std::string(Sha1HexOfString(GetQualifiedUserName()).utf8_str()) + "-5eed";
  }

  // The file written under Q:\src and encoded whole into the writer's
  // temporary directories, as the prepare stage does when seeding; a
  // detail record for it as the classification makes one.
  std::unique_ptr<EncodedFile> Encode(SeedDeviceWriter& writer, const std::string& name, const std::string& bytes) {
    // The stream is a temporary, closed at the end of this statement, so the bytes are on disk
    // before the attributes are read and the file is opened again.
    std::ofstream(source_ + "/" + name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    const wxString path = wxString::FromUTF8("Q:\\src\\" + name);
    WIN32_FILE_ATTRIBUTE_DATA attributes{};
    EXPECT_TRUE(GetFileAttributesExW(path.wc_str(), GetFileExInfoStandard, &attributes));
    HANDLE handle = CreateFileW(path.wc_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(handle, INVALID_HANDLE_VALUE);
    uint32_t crc;
    Crc32Init(&crc);
    const wxScopedCharBuffer pathBytes = path.utf8_str();
    // The record checksum starts with the path's UTF-8 bytes and is then handed to the encoder, so
    // equal content under two paths does not start from the same checksum.
    Crc32Update(&crc, pathBytes.data(), pathBytes.length());
    // A copy, as the encoder is given a pointer and the writer lends its own list only as const.
    TempDirList dirs = writer.GetTempDirs();
    std::unique_ptr<EncodedFile> file;
    EXPECT_EQ(EncodeWholeFile(coder_.get(), path, handle, attributes, nullptr, nullptr, &kPrepareTime, nullptr, &crc,
                              file, &dirs),
              0);
    CloseHandle(handle);
    HistoryDetail detail;
    detail.fileSize = static_cast<int64_t>(bytes.size());
    // WriteBatch gets this map through Write, and the tests read the flags back under the same Q:
    // path.
    details_.map[path] = detail;
    return file;
  }

  // The patch list line of a file as the writer must write it.
  static std::string ExpectedLine(const EncodedFile& file) {
    char patch[PatchInfo::kTextBufferSize];
    const size_t length = file.GetPatchInfo().Format(patch, true);
    unsigned char crc[4];
    file.GetCrcBytes(crc);
    char hex[9];
    // The bytes are printed in the order GetCrcBytes gives them, two digits each: 8 digits and the
    // terminating zero fill hex[9].
    std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", crc[0], crc[1], crc[2], crc[3]);
    return std::string(file.GetPath().utf8_str()) + "|" + std::string(patch, length) + ":" + hex + "\n";
  }

  // The patch lists in the seed directory.
  std::vector<std::string> PatchLists() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(seedDirectory_)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("patches.", 0) == 0) names.push_back(name);
    }
    // Text order, not number order: "patches.12." sorts before "patches.7.". Picking a list by
    // index works only while the numbers have one digit.
    std::sort(names.begin(), names.end());
    return names;
  }

  // A patch list decrypted with the seed key, its padding removed.
  std::string Decrypt(const std::string& name) const {
    std::string bytes = platform::testing::ReadFileBytes(seedDirectory_ + "/" + name);
    // Blowfish works on blocks of 8 bytes, so a whole list is a multiple of 8 long.
    EXPECT_EQ(bytes.size() % 8, 0u);
    if (bytes.empty() || bytes.size() % 8 != 0) return std::string();
    key_.Decrypt(bytes.data(), bytes.data(), bytes.size());
    // The last byte tells how many bytes were added, 1 to 8: a text of 13 bytes gets 3 and becomes
    // 16, and one of 16 gets a full block and becomes 24.
    const size_t padding = static_cast<unsigned char>(bytes.back());
    EXPECT_TRUE(padding >= 1 && padding <= 8);
    return bytes.substr(0, bytes.size() - padding);
  }

  int32_t Write(SeedDeviceWriter& writer, EncodedFileBatch& batch) { return writer.WriteBatch(batch, &details_, &key_); }

  testing_support::ScopedBranding branding_;
  std::string data_;
  std::string source_;
  std::string seedDirectory_;
  std::unique_ptr<SeedDeviceDrive> device_;
  std::unique_ptr<rs_handle, CoderFree> coder_;
  BlowfishKeySchedule key_;
  RunDetails details_;
};

TEST_F(SeedWriterTest, ABatchIsLinkedIntoTheStoreWithItsEncryptedPatchList) {
  SeedDeviceWriter writer({{"DEV1", "S:\\"}}, false);
  ASSERT_EQ(writer.GetTempDirs().size(), 1u);
  EncodedFileBatch batch;
  batch.push_back(Encode(writer, "same1.txt", std::string(20000, 'x')));
  batch.push_back(Encode(writer, "same2.txt", std::string(20000, 'x')));
  batch.push_back(Encode(writer, "other.txt", "other content\n"));
  std::string expectedText = "USER\n\nFILES\n";
  // The lines follow the batch's order. The list's name carries the SHA-1 of this text, so a
  // different order would change the name as well as the content.
  for (const auto& file : batch) expectedText += ExpectedLine(*file);
  expectedText += "\n\n";
  std::vector<std::string> expectedStore;
  int64_t expectedBytes = 0;
  for (size_t f = 0; f < batch.size(); ++f) {
    const EncodedFile& file = *batch[f];
    const std::string hash(file.GetHash().utf8_str());
    for (size_t i = 0; i < 12; ++i) {
      const std::string name = hash.substr(0, 2) + "/" + hash.substr(2, 2) + "/" +
                               std::string(file.GetFragmentHashes()[i].utf8_str()) + "." + std::to_string(i) + "." +
                               hash + ".dat";
      // The second file has the first one's content, hence the same hashes and the same 12 names;
      // the store holds 24 files for three encoded ones.
      if (f != 1) expectedStore.push_back(name);
    }
    // The patch size divided by 9, rounded up, is one fragment's length: a patch of 20 bytes gives
    // (20 + 8) / 9 = 3, so 36 bytes over 12 fragments. The duplicate is counted here too, unlike
    // in the store's names.
    expectedBytes += 12 * ((file.GetPatchInfo().GetPatchSize() + 8) / 9);
  }
  std::sort(expectedStore.begin(), expectedStore.end());

  ASSERT_EQ(Write(writer, batch), 0);
  EXPECT_EQ(FilesBelow(seedDirectory_ + "/dat"), expectedStore);
  // The store's names are the fragments' data.
  const std::string firstHash(batch[0]->GetHash().utf8_str());
  EXPECT_EQ(platform::testing::ReadFileBytes(seedDirectory_ + "/dat/" + firstHash.substr(0, 2) + "/" +
                                             firstHash.substr(2, 2) + "/" +
                                             std::string(batch[0]->GetFragmentHashes()[0].utf8_str()) + ".0." +
                                             firstHash + ".dat")
                .size(),
            static_cast<size_t>(batch[0]->GetFragmentLength(0)));
  const std::vector<std::string> lists = PatchLists();
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0], "patches.1." + Sha1Hex(expectedText) + ".enc");
  EXPECT_EQ(Decrypt(lists[0]), expectedText);
  EXPECT_EQ(details_.map["Q:\\src\\same1.txt"].flags, history_detail::kSent);
  EXPECT_EQ(details_.map["Q:\\src\\same2.txt"].flags, history_detail::kDuplicateContent) << "already on the device";
  EXPECT_EQ(details_.map["Q:\\src\\other.txt"].flags, history_detail::kSent);
  ASSERT_EQ(writer.GetCounts().size(), 1u);
  // 3 files of 12 fragments: the totals count the duplicate's fragments although they added no
  // names.
  EXPECT_EQ(writer.GetCounts().at("DEV1").fragments, 36);
  EXPECT_EQ(writer.GetCounts().at("DEV1").bytes, expectedBytes);
  EXPECT_EQ(GetSeedFragStats(), wxArrayString(1, wxString::Format("DEV1:36:%lld", static_cast<long long>(expectedBytes))));

  // The batch gone, only the store's and the list's names are left on the
  // device: no temporary file stays in Temp.
  batch.clear();
  EXPECT_TRUE(FilesBelow(seedDirectory_ + "/Temp").empty());
  EXPECT_EQ(FilesBelow(seedDirectory_ + "/dat"), expectedStore);

  EncodedFileBatch second;
  second.push_back(Encode(writer, "later.txt", "later\n"));
  ASSERT_EQ(Write(writer, second), 0);
  ASSERT_EQ(PatchLists().size(), 2u);
  // The same writer numbers on from its first batch, without being built again.
  EXPECT_EQ(PatchLists()[1].rfind("patches.2.", 0), 0u);
}

// A continued seed goes on after the highest list on its devices and from
// the stored totals; a new one ignores both.
TEST_F(SeedWriterTest, AContinuedSeedNumbersOnAndKeepsItsTotals) {
  platform::testing::WriteFileBytes(seedDirectory_ + "/patches.7.aa.enc", "");
  // 12 must win over 7 as a number; compared as text, 7 would be the higher. "patches.x" has no
  // number and must not disturb the search.
  platform::testing::WriteFileBytes(seedDirectory_ + "/patches.12.bb.enc", "");
  platform::testing::WriteFileBytes(seedDirectory_ + "/patches.x", "");
  wxArrayString stats;
  // "DEV2:1:2:3" has four parts and "DEV3" one, so both are dropped. "OLD" is none of this run's
  // devices, yet its totals are kept.
  for (const char* text : {"DEV1:5:500", "DEV2:1:2:3", "DEV3", "OLD:2:20"}) stats.push_back(text);
  SetSeedFragStats(stats);
  ASSERT_EQ(GetSeedFragStats().size(), 4u);
  {
    SeedDeviceWriter writer({{"DEV1", "S:\\"}}, true);
    EXPECT_EQ(writer.GetHighestPatchList(), 12);
    ASSERT_EQ(writer.GetCounts().size(), 2u) << "texts without three parts are skipped";
    EXPECT_EQ(writer.GetCounts().at("DEV1").fragments, 5);
    EncodedFileBatch batch;
    batch.push_back(Encode(writer, "a.txt", "a\n"));
    ASSERT_EQ(Write(writer, batch), 0);
    const std::vector<std::string> lists = PatchLists();
    EXPECT_TRUE(std::any_of(lists.begin(), lists.end(), [](const std::string& n) { return n.rfind("patches.13.", 0) == 0; }));
    // The 5 stored fragments and 12 for the one new file.
    EXPECT_EQ(writer.GetCounts().at("DEV1").fragments, 17);
    // Saving rewrites the whole setting from the totals in memory, so the two malformed texts are
    // gone from it.
    EXPECT_EQ(GetSeedFragStats().size(), 2u);
  }
  SeedDeviceWriter fresh({{"DEV1", "S:\\"}}, false);
  EXPECT_EQ(fresh.GetHighestPatchList(), 0);
  EXPECT_TRUE(fresh.GetCounts().empty());
  EncodedFileBatch batch;
  batch.push_back(Encode(fresh, "b.txt", "b\n"));
  ASSERT_EQ(Write(fresh, batch), 0);
  // Just the new batch's 12 fragments: the stored totals of DEV1 and OLD are replaced, not added
  // to.
  EXPECT_EQ(GetSeedFragStats(), wxArrayString(1, wxString::Format("DEV1:12:%lld", static_cast<long long>(
                                                                                      12 * ((batch[0]->GetPatchInfo().GetPatchSize() + 8) / 9)))));
}

// A stop, a device that left the machine or one too full for the list
// ends the batch without a patch list and without counting it.
TEST_F(SeedWriterTest, ABatchThatCannotEndWholeLeavesNoPatchList) {
  SeedDeviceWriter writer({{"DEV1", "S:\\"}}, false);
  EncodedFileBatch first;
  first.push_back(Encode(writer, "first.txt", "first\n"));
  // One good batch first, so the later checks show that its list and totals survive the failures,
  // not merely that nothing was written.
  ASSERT_EQ(Write(writer, first), 0);
  const SeedDeviceCountMap before = writer.GetCounts();
  const wxArrayString stored = GetSeedFragStats();

  // A stop request of the send stage's thread.
  {
    EncodedFileBatch batch;
    batch.push_back(Encode(writer, "stopped.txt", "stopped\n"));
    int32_t result = 0;
    testing_support::RunOnWorker([&] {
      // A stop request belongs to a worker thread, so it is made on the very thread that then
      // calls Write.
      WorkerThread::This()->RequestStop();
      result = Write(writer, batch);
    });
    EXPECT_EQ(result, foundation_result::kResultStopped);
  }
  EXPECT_EQ(PatchLists().size(), 1u);
  // Checked after the block has ended: the batch holds its fragment files, and they go with it.
  EXPECT_TRUE(FilesBelow(seedDirectory_ + "/Temp").empty());

  // The device full: the fragments fit in the store (links take no data),
  // the list's bytes do not.
  {
    EncodedFileBatch batch;
    // Encoded before the device is filled, as the fragments need room of their own. The long names
    // make the list big: the 40 paths alone take 8990 bytes.
    for (int i = 0; i < 40; ++i)
      batch.push_back(Encode(writer, "long-named-file-" + std::string(200, 'n') + std::to_string(i), "x"));
    // Fill what is left of the device.
    std::ofstream filler(device_->Directory() + "/filler", std::ios::binary);
    const std::string block(65536, 'f');
    // Writes until the device refuses a block, which puts the stream in a failed state and ends
    // the loop.
    while (filler.write(block.data(), block.size())) {
    }
    filler.close();
    testing_support::CapturingLog log;
    EXPECT_EQ(Write(writer, batch), run_result::kResultSeedWriteFailed);
    EXPECT_TRUE(log.HasLineStartingWith("E: Failed to write patch list file"));
    // Gives the room back, or the next block could not encode its file.
    fs::remove(device_->Directory() + "/filler");
  }
  EXPECT_EQ(PatchLists().size(), 1u);
  EXPECT_TRUE(FilesBelow(seedDirectory_ + "/Temp").empty());

  // The device removed.
  {
    EncodedFileBatch batch;
    batch.push_back(Encode(writer, "removed.txt", "removed\n"));
    // Only after Encode, which still needs the device for its fragment files.
    device_->Remove();
    testing_support::CapturingLog log;
    EXPECT_EQ(Write(writer, batch), run_result::kResultSeedWriteFailed);
    EXPECT_FALSE(log.LevelledMessages().empty());
  }
  EXPECT_EQ(PatchLists().size(), 1u);
  // Compared in memory here and in the stored setting below, as a failed batch must change
  // neither.
  EXPECT_EQ(writer.GetCounts().at("DEV1").fragments, before.at("DEV1").fragments);
  EXPECT_EQ(GetSeedFragStats(), stored);
}

}  // namespace seed_writer_tests
}  // namespace
