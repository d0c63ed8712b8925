/*
 * Encodes three files from a mapped test drive and uploads them in one batch to the fixture's data
 * server. Encode writes each file, opens it again through the drive letter and runs
 * EncodeWholeFile with the fixture's coder and AES key. The test then rebuilds the manifest hash
 * from the encoded files and compares it with the one CheckManifestHash returns.
 */
#include "backup/run/EncodedFileUpload.h"

#include "backup/encoding/EncodeWholeFile.h"
#include "backup/encoding/testing/EncodingTestSupport.h"
#include "backup/protocol/BatchUpload.h"
#include "backup/protocol/ManifestCommands.h"
#include "backup/protocol/testing/DataServerFixture.h"
#include "backup/protocol/testing/UploadObjects.h"
#include "common/foundation/VolumeTable.h"
#include "common/settings/AesKeySchedule.h"
#include "common/streams/Crc32.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/rs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {
namespace encoded_file_upload_tests {

using account_request_testing::kUser;
using account_request_testing::PasswordBytes;
using data_connection_testing::DataServerTest;

constexpr char kMachine[] = "M1";

// Lets a unique_ptr own the coder, so that rs_free runs when the fixture is destroyed, also after
// a failed assertion.
struct CoderFree {
  void operator()(rs_handle* handle) const { rs_free(handle); }
};

class EncodedFileUploadTest : public DataServerTest {
 protected:
  void SetUp() override {
    DataServerTest::SetUp();
    source_ = platform::testing::MakeTestDirectory("q");
    // The mapping comes before the volume table is refreshed, as the paths encoded later start
    // with Q:. A failure here ends SetUp, and the test body does not run.
    ASSERT_TRUE(platform::SetDriveMapping(L'Q', source_));
    RefreshVolumeTable();
    // The same three arguments as PrepareFilesThread gives its own coder.
    coder_.reset(rs_init(9, 3, 4608));
    const std::string key(32, '\x3c');
    aes_.SetKey(key.data(), true);
  }

  // The file encoded as a new file with AES, its record sum started over
  // its path.
  std::unique_ptr<EncodedFile> Encode(const std::string& name, const std::string& bytes) {
    // The temporary stream closes at the end of this statement. Were it still open for writing,
    // the CreateFileW below, which shares reading only, would fail. Binary mode keeps "\n" one
    // byte, so small.txt is 13 bytes long.
    std::ofstream(source_ + "/" + name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    const wxString path = wxString::FromUTF8("Q:\\" + name);
    WIN32_FILE_ATTRIBUTE_DATA attributes{};
    EXPECT_TRUE(GetFileAttributesExW(path.wc_str(), GetFileExInfoStandard, &attributes));
    HANDLE handle =
        CreateFileW(path.wc_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(handle, INVALID_HANDLE_VALUE);
    uint32_t crc;
    // The same start as StartCrc makes for a file with no previous manifest line: the path's UTF-8
    // bytes, without a terminator.
    Crc32Init(&crc);
    const wxScopedCharBuffer pathBytes = path.utf8_str();
    Crc32Update(&crc, pathBytes.data(), pathBytes.length());
    const uint64_t prepareTime = 0x01d0000012345678ull;
    std::unique_ptr<EncodedFile> file;
    // The null arguments stand for no Blowfish key, no progress broadcast and no seed directories.
    EXPECT_EQ(EncodeWholeFile(coder_.get(), path, handle, attributes, nullptr, &aes_, &prepareTime, nullptr, &crc,
                              file, nullptr),
              0);
    CloseHandle(handle);
    return file;
  }

  std::string source_;
  std::unique_ptr<rs_handle, CoderFree> coder_;
  AesKeySchedule aes_;
};

// Files the encoder made reach the server whole: it checks every
// fragment's SHA-1 and length and each record sum, and both ends keep the
// same manifest hash.
TEST_F(EncodedFileUploadTest, EncodedFilesGoUpAndBothEndsAgree) {
  EncodedFileBatch files;
  files.push_back(Encode("small.txt", "a small file\n"));
  files.push_back(Encode("large.bin", encoding_testing::RandomData(300000, 5)));
  // The same arguments as for large.bin under another path, so its record sum starts from
  // different bytes.
  files.push_back(Encode("same.bin", encoding_testing::RandomData(300000, 5)));
  // Encode reports failures without stopping and may return null; this stops the test before the
  // files are dereferenced below.
  for (const auto& file : files) ASSERT_TRUE(file);
  EncodedUploadBatch batch(files);
  ServerConnection connection;
  int64_t sent = 0;
  ASSERT_EQ(UploadBatch(connection, kUser, PasswordBytes(), kMachine, batch.list, sent, nullptr, nullptr, "client|1"),
            0);
  for (const auto& upload : batch.uploads) {
    EXPECT_FALSE(upload->IsRejected()) << upload->GetPath();
    EXPECT_GT(upload->GetPatchInfo().GetBackupTime(), 0u);
  }
  EXPECT_EQ(CountDataLines("object "), 0u);
  EXPECT_EQ(CountDataLines("record sum"), 0u);
  std::vector<std::pair<std::string, std::string>> lines;
  // Path and hash pairs are gathered in the order the files were put in the batch.
  for (const auto& file : files) {
    lines.emplace_back(std::string(file->GetPath().utf8_str()), std::string(file->GetHash().utf8_str()));
  }
  wxString hash;
  ASSERT_EQ(CheckManifestHash(connection, kUser, PasswordBytes(), kMachine, hash), 0);
  EXPECT_EQ(hash, upload_testing::ChainHash(lines));
}

}  // namespace encoded_file_upload_tests
}  // namespace
