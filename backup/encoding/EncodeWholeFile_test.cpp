#include "backup/encoding/EncodeWholeFile.h"

#include "backup/encoding/EncodingResults.h"
#include "backup/encoding/FragmentFiles.h"
#include "backup/encoding/testing/EncoderFixture.h"
#include "common/state/PageMap.h"
#include "common/state/RdiffSignature.h"
#include "common/streams/Crc32.h"
#include "common/streams/wxMemoryStream.h"
#include "common/testing/BlockDigests.h"
#include "common/testing/CapturingLog.h"
#include "common/testing/LambdaWorker.h"
#include "platform/sha0.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using encoding_testing::EncoderFixture;
using encoding_testing::RandomData;
using encoding_testing::ReferenceAesFormat;
using encoding_testing::BlowfishStoredForm;
using encoding_testing::ToHex;
using testing_support::CapturingLog;

enum class Cipher { kNone, kBlowfish, kAes };

std::string WholeSha0Hex(const std::string& bytes) {
  platform::Sha0 digest;
  digest.Update(bytes.data(), bytes.size());
  return digest.HexDigest();
}

std::string WholeSha1Hex(const std::string& bytes) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return ToHex(std::string(reinterpret_cast<char*>(digest), sizeof digest));
}

class EncodeWholeFileTest : public EncoderFixture {
 protected:
  int Encode(const wxString& path, Cipher cipher, std::unique_ptr<EncodedFile>& out, uint32_t* crc,
             DWORD access = GENERIC_READ) {
    Source source;
    OpenSource(path, source, access);
    const uint64_t prepareTime = 0x01d0000012345678ull;
    return EncodeWholeFile(m_coder.get(), path, source.handle, source.attributes,
                           cipher == Cipher::kBlowfish ? &m_blowfish : nullptr, cipher == Cipher::kAes ? &m_aes : nullptr,
                           &prepareTime, nullptr, crc, out, nullptr);
  }
  // Encodes on a worker that was asked to stop before it began: the result,
  // and the fragment files still open while the worker ran. No encoded file
  // may come out.
  std::pair<int, size_t> EncodeAfterAStopRequest(const wxString& path, Cipher cipher) {
    int result = 0;
    size_t openDuring = 99;
    testing_support::RunOnWorker([&] {
      WorkerThread::This()->RequestStop();
      uint32_t crc;
      Crc32Init(&crc);
      std::unique_ptr<EncodedFile> file;
      result = Encode(path, cipher, file, &crc);
      EXPECT_FALSE(file);
      openDuring = OpenTempFiles();
    });
    return {result, openDuring};
  }
  std::string Expected(Cipher cipher, const std::string& plain) const {
    if (cipher == Cipher::kAes) return ReferenceAesFormat(std::string(32, '\x5a'), plain);
    if (cipher == Cipher::kBlowfish) return BlowfishStoredForm(m_blowfish, plain);
    return plain;
  }
};

// The sizes of the format, the data byte for byte through the data
// fragments, the hashes and the patch line with its record sum.
TEST_F(EncodeWholeFileTest, EncodesTheFormatsOfEachCipher) {
  struct Case {
    const char* name;
    size_t size;
    Cipher cipher;
    int64_t encoded;
    int64_t fragment;
  } cases[] = {
      {"empty.bin", 0, Cipher::kAes, 16, 2},
      {"service.bin", 4608, Cipher::kNone, 4608, 512},
      {"small.bin", 1000, Cipher::kBlowfish, 1008, 112},
      {"segments.bin", 3 * 4096 + 100, Cipher::kAes, 3 * 4096 + 112, (3 * 4096 + 112 + 8) / 9},
      {"blocks.bin", 20000, Cipher::kBlowfish, 20008, 4 * 512 + (20008 - 4 * 4608 + 8) / 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string plain = RandomData(c.size, static_cast<unsigned>(c.size));
    const wxString path = WriteSource(c.name, plain);
    uint32_t crc;
    Crc32Init(&crc);
    std::unique_ptr<EncodedFile> file;
    ASSERT_EQ(Encode(path, c.cipher, file, &crc), 0);
    ASSERT_TRUE(file);

    const std::string encoded = Expected(c.cipher, plain);
    ASSERT_EQ(static_cast<int64_t>(encoded.size()), c.encoded);
    const PatchInfo& patch = file->GetPatchInfo();
    EXPECT_EQ(patch.GetBackupTime(), 0u);
    EXPECT_EQ(patch.GetFileSize(), c.encoded);
    EXPECT_EQ(patch.GetPatchSize(), c.encoded);
    EXPECT_EQ(patch.GetCompressedSize(), -1);
    EXPECT_EQ(patch.GetHash(), WholeSha0Hex(encoded));
    EXPECT_EQ(file->GetHash(), WholeSha0Hex(encoded));
    EXPECT_EQ(file->GetPath(), path);
    EXPECT_EQ(file->GetPrepareTime(), 0x01d0000012345678ull);
    EXPECT_TRUE(file->GetBackupHash().empty());
    EXPECT_FALSE(file->HasSignature());
    EXPECT_FALSE(file->IsRejected());

    ASSERT_EQ(file->GetFragmentCount(), 12u);
    ASSERT_EQ(file->GetFragmentHashes().size(), 12u);
    for (size_t i = 0; i < 12; ++i) {
      EXPECT_EQ(file->GetFragmentLength(i), c.fragment) << i;
      EXPECT_EQ(file->GetFragmentHashes()[i], WholeSha1Hex(Fragment(*file, i))) << i;
    }
    EXPECT_EQ(Decode(*file, c.encoded), encoded);

    // The sum over the short patch line, the times in Unix seconds.
    uint32_t expectedCrc;
    Crc32Init(&expectedCrc);
    char line[PatchInfo::kTextBufferSize];
    const size_t length = patch.Format(line, false);
    Crc32Update(&expectedCrc, line, length);
    unsigned char sum[4];
    Crc32ToNetworkOrder(sum, expectedCrc);
    EXPECT_EQ(file->GetCrc(), Crc32ToStoredInteger(sum));
    const std::string text(line, length);
    EXPECT_EQ(text.substr(text.find(':', text.find(':') + 1) + 1),
              std::to_string(c.encoded) + ":-1:" + WholeSha0Hex(encoded) + ":" + std::to_string(c.encoded) + ":40");
    EXPECT_NEAR(static_cast<double>(patch.GetMTime()), static_cast<double>(time(nullptr)), 60.0);
  }
}

// A file that keeps a signature gets one digest per block of its content;
// with the option on, the MD5 of the plain content becomes the backup hash.
TEST_F(EncodeWholeFileTest, BuildsTheSignatureAndTheBackupHash) {
  {
    RegistryKey options(GetMachineRegistryPath() + "\\options");
    ASSERT_TRUE(options.SetDwordValue("savebackuptimehashes", 1));
  }
  ReleaseOptionsSettings();
  InitOptionsSettings();
  const std::string plain = RandomData(5 * 65536 + 300, 7);
  const wxString path = WriteSource("report.doc", plain);
  uint32_t crc;
  Crc32Init(&crc);
  std::unique_ptr<EncodedFile> file;
  ASSERT_EQ(Encode(path, Cipher::kAes, file, &crc), 0);
  ASSERT_TRUE(file->HasSignature());
  EXPECT_EQ(file->GetSignatureHeader()->blockSize, 65536u);

  const MemoryBuffer bytes = file->GetSignatureStream()->GetSharedBuffer();
  ASSERT_EQ(bytes.GetDataLen(), kRdiffDigestOffset + 6 * kRdiffBlockDigestSize);
  for (size_t block = 0; block < 6; ++block) {
    const std::string part = plain.substr(block * 65536, 65536);
    const std::string digest(static_cast<const char*>(bytes.GetData()) + kRdiffDigestOffset + block * 20, 20);
    EXPECT_EQ(ToHex(digest), WholeSha0Hex(part)) << block;
  }

  unsigned char md5[16];
  unsigned int md5Length = 0;
  EVP_Digest(plain.data(), plain.size(), md5, &md5Length, EVP_md5(), nullptr);
  EXPECT_EQ(file->GetBackupHash(), ToHex(std::string(reinterpret_cast<char*>(md5), md5Length)));
  EXPECT_TRUE(file->TakeSignatureStream());
  EXPECT_FALSE(file->HasSignature());
}

// A large encoding's fragment files have no name while they exist and are
// gone, data and all, once the object is; nothing is left by a failure
// either.
TEST_F(EncodeWholeFileTest, FragmentFilesLiveExactlyAsLongAsTheObject) {
  const wxString path = WriteSource("data.bin", RandomData(1 << 20, 3));
  uint32_t crc;
  Crc32Init(&crc);
  std::unique_ptr<EncodedFile> file;
  ASSERT_EQ(Encode(path, Cipher::kAes, file, &crc), 0);
  EXPECT_EQ(OpenTempFiles(), 12u);
  EXPECT_EQ(TempEntries(), 0u);
  file.reset();
  EXPECT_EQ(OpenTempFiles(), 0u);
}

TEST_F(EncodeWholeFileTest, FailuresLeaveNoFragmentFile) {
  const wxString path = WriteSource("data.bin", RandomData(1 << 20, 4));
  uint32_t crc;
  Crc32Init(&crc);

  {
    // No coder: no usable Reed-Solomon stream.
    CapturingLog log;
    Source source;
    OpenSource(path, source);
    std::unique_ptr<EncodedFile> file;
    EXPECT_EQ(EncodeWholeFile(nullptr, path, source.handle, source.attributes, nullptr, &m_aes, nullptr, nullptr, &crc,
                              file, nullptr),
              encoding_result::kResultNoCoder);
    EXPECT_FALSE(file);
    EXPECT_TRUE(log.Contains("Failed to create file encoder: " + path));
    EXPECT_EQ(OpenTempFiles(), 0u);
  }
  {
    // A source that can't be read (opened for writing only).
    CapturingLog log;
    std::unique_ptr<EncodedFile> file;
    EXPECT_EQ(Encode(path, Cipher::kAes, file, &crc, GENERIC_WRITE), encoding_result::kResultReadFailed);
    EXPECT_FALSE(file);
    EXPECT_TRUE(log.Contains("Unable to read from file " + path + "."));
    EXPECT_EQ(OpenTempFiles(), 0u);
  }
  {
    // A file marked encrypted is read in its raw form, which this platform
    // does not have: the failure is reported, not a short file.
    CapturingLog log;
    Source source;
    OpenSource(path, source);
    source.attributes.dwFileAttributes |= kFileAttributeEncrypted;
    std::unique_ptr<EncodedFile> file;
    EXPECT_EQ(EncodeWholeFile(m_coder.get(), path, source.handle, source.attributes, nullptr, &m_aes, nullptr, nullptr,
                              &crc, file, nullptr),
              encoding_result::kResultReadFailed);
    EXPECT_FALSE(file);
    EXPECT_TRUE(log.Contains("SeekableEFSStream: ReadEncryptedFileRaw failed (50)"));
  }
  {
    // No temporary directory with room for a fragment.
    TempDirList none;
    Source source;
    OpenSource(path, source);
    std::unique_ptr<EncodedFile> file;
    EXPECT_EQ(EncodeWholeFile(m_coder.get(), path, source.handle, source.attributes, nullptr, &m_aes, nullptr, nullptr,
                              &crc, file, &none),
              encoding_result::kResultNoFragmentFile);
    EXPECT_FALSE(file);
  }
}

// A small encoding keeps its fragments in memory, byte for byte what the
// files of the same encoding hold, and gives the memory back with the
// object; at the limit it still does, above it and in a seed it uses files.
TEST_F(EncodeWholeFileTest, SmallEncodingsKeepTheirFragmentsInMemory) {
  // The AES form of n bytes is n + 16 - n % 16 long, so 589,823 bytes make
  // 589,824: fragments of exactly the limit.
  const int64_t limit = FragmentFiles::kMemoryFragmentLimit;
  struct Case {
    const char* name;
    size_t size;
    bool inMemory;
  } cases[] = {
      {"empty.bin", 0, true},
      {"small.bin", 5000, true},
      {"at limit.bin", static_cast<size_t>(9 * limit - 1), true},
      {"above limit.bin", static_cast<size_t>(9 * limit + 16), false},
  };
  ASSERT_EQ(FragmentFiles::MemoryInUse(), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const wxString path = WriteSource(c.name, RandomData(c.size, static_cast<unsigned>(c.size) + 7));
    uint32_t crc;
    Crc32Init(&crc);
    std::unique_ptr<EncodedFile> file;
    ASSERT_EQ(Encode(path, Cipher::kAes, file, &crc), 0);
    EXPECT_EQ(OpenTempFiles(), c.inMemory ? 0u : 12u);
    const int64_t fragment = file->GetFragmentLength(0);
    EXPECT_EQ(FragmentFiles::MemoryInUse(), c.inMemory ? 12 * fragment : 0);
    EXPECT_EQ(file->GetFragmentHandle(0) == INVALID_HANDLE_VALUE, c.inMemory);

    // The same encoding as a seed's makes it: always files.
    TempDirList dirs = GetTempDirs();
    Source source;
    OpenSource(path, source);
    const uint64_t prepareTime = 0x01d0000012345678ull;
    uint32_t seedCrc;
    Crc32Init(&seedCrc);
    std::unique_ptr<EncodedFile> seed;
    ASSERT_EQ(EncodeWholeFile(m_coder.get(), path, source.handle, source.attributes, nullptr, &m_aes, &prepareTime,
                              nullptr, &seedCrc, seed, &dirs),
              0);
    EXPECT_EQ(OpenTempFiles(), c.inMemory ? 12u : 24u);
    EXPECT_EQ(seed->GetHash(), file->GetHash());
    EXPECT_EQ(seedCrc, crc);
    for (size_t i = 0; i < 12; ++i) {
      EXPECT_EQ(Fragment(*file, i), Fragment(*seed, i)) << i;
      EXPECT_EQ(file->GetFragmentHashes()[i], seed->GetFragmentHashes()[i]) << i;
    }
    file.reset();
    seed.reset();
    EXPECT_EQ(FragmentFiles::MemoryInUse(), 0);
    EXPECT_EQ(OpenTempFiles(), 0u);
  }
}

// Once the process's fragments in memory fill the budget, the next small
// encoding gets files, and the budget is whole again when they are gone.
TEST_F(EncodeWholeFileTest, AFullMemoryBudgetSendsSmallEncodingsToFiles) {
  const int64_t share = 12 * FragmentFiles::kMemoryFragmentLimit;
  std::vector<std::unique_ptr<FragmentFiles>> held;
  while (FragmentFiles::MemoryInUse() + share <= FragmentFiles::kMemoryFragmentBudget) {
    held.push_back(std::make_unique<FragmentFiles>());
    ASSERT_EQ(held.back()->Create("Q:\\held.bin", FragmentFiles::kMemoryFragmentLimit, nullptr), 0);
    ASSERT_TRUE(held.back()->InMemory());
  }
  // The rest of the budget, to the byte as near as twelve fragments go.
  const int64_t rest = (FragmentFiles::kMemoryFragmentBudget - FragmentFiles::MemoryInUse()) / 12;
  if (rest > 0) {
    held.push_back(std::make_unique<FragmentFiles>());
    ASSERT_EQ(held.back()->Create("Q:\\held.bin", rest, nullptr), 0);
    ASSERT_TRUE(held.back()->InMemory());
  }
  const wxString path = WriteSource("small.bin", RandomData(5000, 9));
  uint32_t crc;
  Crc32Init(&crc);
  std::unique_ptr<EncodedFile> file;
  ASSERT_EQ(Encode(path, Cipher::kAes, file, &crc), 0);
  EXPECT_EQ(OpenTempFiles(), 12u);
  EXPECT_EQ(Decode(*file, 5008), ReferenceAesFormat(std::string(32, '\x5a'), RandomData(5000, 9)));
  file.reset();
  held.clear();
  EXPECT_EQ(FragmentFiles::MemoryInUse(), 0);
}

// A fragment in memory that does not hold the size the data gives fails
// the check as a file would.
TEST_F(EncodeWholeFileTest, AShortFragmentInMemoryFailsTheCheck) {
  CapturingLog log;
  FragmentFiles fragments;
  ASSERT_EQ(fragments.Create("Q:\\short.bin", 100, nullptr), 0);
  ASSERT_TRUE(fragments.InMemory());
  {
    std::vector<std::unique_ptr<wxOutputStream>> writers = fragments.MakeWriters();
    ASSERT_EQ(writers.size(), 12u);
    const std::string half(50, 'h');
    for (auto& writer : writers) writer->Write(half.data(), half.size());
  }
  EXPECT_EQ(fragments.CheckSizes(900, "Q:\\short.bin"), encoding_result::kResultCheckFailed);
  EXPECT_TRUE(log.Contains("expected/actual fragment 0 size differs for Q:\\short.bin (100/50)"));
}

// A stop request met during the copy ends the encoding with -9 and leaves
// nothing behind.
TEST_F(EncodeWholeFileTest, AStopDuringTheCopyReturnsStopped) {
  const wxString path = WriteSource("large.bin", RandomData(1 << 20, 5));
  EXPECT_EQ(EncodeAfterAStopRequest(path, Cipher::kBlowfish),
            std::make_pair(encoding_result::kResultStopped, size_t{0}));
}

// A file that grew between its attributes and its reading is recorded with
// the length that was encoded, not the one the attributes gave.
TEST_F(EncodeWholeFileTest, AFileThatGrewIsRecordedAsRead) {
  const std::string first = RandomData(5000, 8);
  const wxString path = WriteSource("growing.bin", first);
  Source source;
  OpenSource(path, source);
  const std::string grown = first + RandomData(3000, 9);
  WriteSource("growing.bin", grown);
  uint32_t crc;
  Crc32Init(&crc);
  std::unique_ptr<EncodedFile> file;
  ASSERT_EQ(EncodeWholeFile(m_coder.get(), path, source.handle, source.attributes, nullptr, &m_aes, nullptr, nullptr,
                            &crc, file, nullptr),
            0);
  EXPECT_EQ(file->GetPatchInfo().GetFileSize(), 8016);
  EXPECT_EQ(file->GetPatchInfo().GetPatchSize(), 8016);
  EXPECT_TRUE(Decode(*file, 8016) == Expected(Cipher::kAes, grown));
}

// Text-like content that compresses well: numbered lines of a few words.
std::string CompressibleData(size_t count) {
  std::string bytes;
  bytes.reserve(count + 64);
  for (size_t line = 0; bytes.size() < count; ++line)
    bytes += "line " + std::to_string(line) + " of the quarterly report, column " + std::to_string(line % 7) + "\n";
  bytes.resize(count);
  return bytes;
}

// Puts back the size from which files are encoded on several threads.
struct ScopedParallelMinimum {
  explicit ScopedParallelMinimum(int64_t minimum) : kept(encoding_detail::GetParallelEncodingMinimum()) {
    encoding_detail::SetParallelEncodingMinimum(minimum);
  }
  ~ScopedParallelMinimum() { encoding_detail::SetParallelEncodingMinimum(kept); }
  ScopedParallelMinimum(const ScopedParallelMinimum&) = delete;
  ScopedParallelMinimum& operator=(const ScopedParallelMinimum&) = delete;
  const int64_t kept;
};

// Everything an encoding hands on, as one SHA-256 in hex: the data hash,
// each fragment's bytes and hash, the signature and its block size, the
// backup hash and the patch line's sizes and attributes (its times follow
// the source file's and are left out).
std::string OutputDigest(const EncodedFile& file, const std::vector<std::string>& fragments) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  auto add = [&](const std::string& text) {
    const std::string framed = std::to_string(text.size()) + ":" + text;
    EVP_DigestUpdate(context, framed.data(), framed.size());
  };
  add(file.GetHash().ToStdString());
  for (size_t i = 0; i < fragments.size(); ++i) {
    add(fragments[i]);
    add(file.GetFragmentHashes()[i].ToStdString());
  }
  if (file.HasSignature()) {
    EncodedFile& editable = const_cast<EncodedFile&>(file);
    const MemoryBuffer bytes = editable.GetSignatureStream()->GetSharedBuffer();
    add(std::string(static_cast<const char*>(bytes.GetData()), bytes.GetDataLen()));
    add(std::to_string(editable.GetSignatureHeader()->blockSize));
  }
  add(file.GetBackupHash().ToStdString());
  const PatchInfo& patch = file.GetPatchInfo();
  add(std::to_string(patch.GetFileSize()) + "/" + std::to_string(patch.GetPatchSize()) + "/" +
      patch.GetHash().ToStdString() + "/" + std::to_string(patch.GetAttributes()));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
  return ToHex(std::string(reinterpret_cast<char*>(digest), length));
}

// Every byte an encoding hands on stays what the encoder has always made:
// the digests below were taken from the encoder as it stood before its
// stages ran on several threads, for sizes at the edges of a coder block,
// of the fragments kept in memory and of the signature's blocks, for each
// cipher, random and compressible content, with and without the backup
// hash.
TEST_F(EncodeWholeFileTest, EveryOutputStaysByteForByteAsRecorded) {
  struct Case {
    const char* name;
    size_t size;
    bool compressible;
    Cipher cipher;
    bool backupHash;
    const char* digest;
  } cases[] = {
      {"empty.bin", 0, false, Cipher::kAes, false, "595939f18d4b3dd2a36d3867f9fa858074c4b6269f1717e3d14e62831ea71bea"},
      {"empty-plain.bin", 0, false, Cipher::kNone, false, "3ee1fb306e1ba0008c6f989961f3eab371487a838b7f7dd1129b491464f99313"},
      {"one.bin", 1, false, Cipher::kNone, false, "cd311b6270521243f0e1bc25b41de506d31ca7ca65c51808436febf95fe6ad3d"},
      {"one-aes.bin", 1, false, Cipher::kAes, true, "5958b456d9bfe13fdd27b4cbcbd68d8d45583fd918879e1b645d8dd78c987c99"},
      {"block-less.bin", 4607, false, Cipher::kNone, false, "f4d90e91dea1df41758386a4d1bf4b062014cdd1383cb634b4dc15daefcf64d8"},
      {"block.bin", 4608, false, Cipher::kNone, false, "e484c11023b7f1b6a6bc4d22ed4681dc93bbbb45b9a3001506836e6e636a8d87"},
      {"block-more.bin", 4609, false, Cipher::kNone, false, "7d89bccd7f14f11a3e9490fb1568217a953d72a1adb7a151badb939a7f7916ef"},
      {"aes-block-less.bin", 4591, false, Cipher::kAes, false, "ba7a5390ec422b3258670ebadb054d18d7e902188572f128c5c7a854f1c1f84f"},
      {"aes-block.bin", 4592, false, Cipher::kAes, false, "631485baf297f3b7aa97f52925a79a23be7663671b280e21deb8c9b970b7dc6c"},
      {"aes-block-more.bin", 4593, true, Cipher::kAes, false, "6e9772007dd98153d7bf750b2cd5d033a47808af6e6d29d6afb520504ca88ea3"},
      {"fish-block-less.bin", 4599, false, Cipher::kBlowfish, false, "89fb4c302f4db2c5ea127c2a21396828445df2bed8853f7504d549170792e480"},
      {"fish-block.bin", 4600, true, Cipher::kBlowfish, false, "966ae3fd7ccd4b12f5ce48bb47239e18acc02be6f032bc30efeb129fd535d66c"},
      {"fish-block-more.bin", 4601, false, Cipher::kBlowfish, false, "ff38c79b886839e252d8521a68f05ce0a2c08aff21b57031374c308204bac69b"},
      {"memory-limit.bin", 9 * 65536, false, Cipher::kNone, false, "73cb09f529243aed091726a888bda4321287755daea8bec4c994d2632631aa40"},
      {"memory-limit-more.bin", 9 * 65536 + 1, false, Cipher::kNone, false, "cf842ea5f7e1cadd1c017a701236b7e2980344a33b3aee8c047f68604d17a70f"},
      {"report.doc", 5 * 65536 + 300, false, Cipher::kAes, true, "e74e994e8b655a36846b3cf512055a2ec6cfa5ecaa1ee32e0b754d00d37fa6c9"},
      {"several.bin", (3 << 20) + 17, false, Cipher::kAes, false, "dccc80bc1d4e33f0d99a0e37f424939827028fd2651e6adb08d821f2eca6e1b7"},
      {"text.log", (5 << 20) - 3, true, Cipher::kBlowfish, true, "17b4b4e59506ecde5c66056362ae9d906739b5be85e1de5a321b8302a06ac61b"},
      {"plain-text.log", (4 << 20) + 4608 * 3, true, Cipher::kNone, false, "b40a012507e7a7ec8d25ac8cbe1cddbea8b911683b42f30b8262a1c68c646421"},
      {"signed.bin", (17 << 20) + 5, false, Cipher::kAes, false, "070dbe49c11db2eda9fb7361ac5d11eae1a57a983b7a84ccf5f8ff38d72665fb"},
      {"signed-blocks.bin", 20 << 20, true, Cipher::kAes, true, "e6014b2bed6451d8c4afb2d48567f5064374365579264c092bbee1f63717c169"},
  };
  // Every case once as one stream and once on the threads of a large file,
  // then at the size the service uses.
  const ScopedParallelMinimum restore(encoding_detail::GetParallelEncodingMinimum());
  const int64_t serviceMinimum = restore.kept;
  struct Way {
    const char* name;
    int64_t minimum;
  } ways[] = {{"one stream", INT64_MAX}, {"threads", 0}, {"as the service", serviceMinimum}};
  bool backupHashOn = false;
  for (const Way& way : ways) {
    encoding_detail::SetParallelEncodingMinimum(way.minimum);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(way.name) + ": " + c.name);
      if (c.backupHash != backupHashOn) {
        RegistryKey options(GetMachineRegistryPath() + "\\options");
        ASSERT_TRUE(options.SetDwordValue("savebackuptimehashes", c.backupHash ? 1 : 0));
        ReleaseOptionsSettings();
        InitOptionsSettings();
        backupHashOn = c.backupHash;
      }
      const std::string plain =
          c.compressible ? CompressibleData(c.size) : RandomData(c.size, static_cast<unsigned>(c.size) * 3 + 1);
      const wxString path = WriteSource(c.name, plain);
      uint32_t crc;
      Crc32Init(&crc);
      std::unique_ptr<EncodedFile> file;
      ASSERT_EQ(Encode(path, c.cipher, file, &crc), 0);
      std::vector<std::string> fragments;
      for (size_t i = 0; i < 12; ++i) fragments.push_back(Fragment(*file, i));
      EXPECT_TRUE(Decode(*file, file->GetPatchInfo().GetPatchSize()) == Expected(c.cipher, plain));
      EXPECT_EQ(OutputDigest(*file, fragments), c.digest);
      // A signature comes with the page map of the same content, made on
      // the threads or beside the one stream alike.
      ASSERT_EQ(file->HasSignature(), file->GetPageMap() != nullptr);
      if (const PageMap* map = file->GetPageMap()) {
        EXPECT_EQ(map->GetContentSize(), static_cast<int64_t>(plain.size()));
        EXPECT_TRUE(std::string(map->GetDigests().begin(), map->GetDigests().end()) ==
                    testing_support::PageDigests(plain));
      }
    }
  }
}

// On the threads of a large file the encoding ends as the one stream does:
// a stop request gives -9, a source that can't be read -38, neither leaves
// a fragment file, and a file that grew is recorded as it was read.
TEST_F(EncodeWholeFileTest, TheThreadedEncodingEndsAsTheOneStreamDoes) {
  const ScopedParallelMinimum everyFile(0);
  const std::string first = RandomData(3 << 20, 12);
  const wxString path = WriteSource("large.bin", first);
  EXPECT_EQ(EncodeAfterAStopRequest(path, Cipher::kAes), std::make_pair(encoding_result::kResultStopped, size_t{0}));
  {
    CapturingLog log;
    uint32_t crc;
    Crc32Init(&crc);
    std::unique_ptr<EncodedFile> file;
    EXPECT_EQ(Encode(path, Cipher::kAes, file, &crc, GENERIC_WRITE), encoding_result::kResultReadFailed);
    EXPECT_FALSE(file);
    EXPECT_TRUE(log.Contains("Unable to read from file " + path + "."));
    EXPECT_EQ(OpenTempFiles(), 0u);
  }
  {
    CapturingLog log;
    Source source;
    OpenSource(path, source);
    std::unique_ptr<EncodedFile> file;
    uint32_t crc;
    Crc32Init(&crc);
    EXPECT_EQ(EncodeWholeFile(nullptr, path, source.handle, source.attributes, nullptr, &m_aes, nullptr, nullptr, &crc,
                              file, nullptr),
              encoding_result::kResultNoCoder);
    EXPECT_TRUE(log.Contains("Failed to create file encoder: " + path));
    EXPECT_EQ(OpenTempFiles(), 0u);
  }
  {
    Source source;
    OpenSource(path, source);
    const std::string grown = first + RandomData(5 << 20, 13);
    WriteSource("large.bin", grown);
    uint32_t crc;
    Crc32Init(&crc);
    std::unique_ptr<EncodedFile> file;
    ASSERT_EQ(EncodeWholeFile(m_coder.get(), path, source.handle, source.attributes, nullptr, &m_aes, nullptr, nullptr,
                              &crc, file, nullptr),
              0);
    const int64_t encoded = static_cast<int64_t>(grown.size()) + 16;
    EXPECT_EQ(file->GetPatchInfo().GetFileSize(), encoded);
    EXPECT_EQ(file->GetPatchInfo().GetPatchSize(), encoded);
    EXPECT_TRUE(Decode(*file, encoded) == Expected(Cipher::kAes, grown));
  }
}

TEST(IsInternalFileTest, KnowsTheServiceFiles) {
  struct Case {
    const char* path;
    bool internal;
  } cases[] = {
      {"simple.map", true},      {"client.log", true},        {"conf.dat", true},
      {"VSS\\writer.xml", true}, {"VSS\\", true},             {"Simple.map", false},
      {"VSSX\\a", false},        {"vss\\writer.xml", false},  {"C:\\conf.dat", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsInternalFile(c.path), c.internal) << c.path;
}

}  // namespace
