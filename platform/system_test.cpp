/*
 * Checks the paging file enumeration against a swaps file the tests write themselves, and once
 * against the system's own list. The fixture maps two drives to test folders and redirects
 * EnumPageFilesW to its file; Collect then copies what the enumeration reports into a Reported
 * object passed as the context. Drive mappings and the redirected path are state of the whole
 * process, so the fixture's tests rely on SetUp running before each of them and on TearDown taking
 * the redirection back.
 */
#include "platform/system.h"

#include "platform/errors.h"
#include "platform/paths.h"
#include "platform/resources.h"
#include "platform/testing/Files.h"
#include "platform/testing/MachineRoot.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct PageFile {
  std::wstring name;
  ENUM_PAGE_FILE_INFORMATION information;
};

// What the enumeration reported, and after how many files the callback
// stops it (0: never).
struct Reported {
  std::vector<PageFile> files;
  size_t stopAfter = 0;
};

// The name and the structure are copied because the enumeration's pointers are good only during
// the call. The file is stored before the limit is tested, so stopAfter = 1 records one file and
// then returns FALSE.
BOOL Collect(LPVOID context, PENUM_PAGE_FILE_INFORMATION information, LPCWSTR fileName) {
  auto* reported = static_cast<Reported*>(context);
  reported->files.push_back(PageFile{fileName, *information});
  return reported->stopAfter == 0 || reported->files.size() < reported->stopAfter ? TRUE : FALSE;
}

// Repeats the conversion of the code under test with the real page size, so the expected numbers
// hold on machines with other pages than 4096 bytes.
SIZE_T Pages(unsigned long long kib) {
  return static_cast<SIZE_T>(kib * 1024ULL / static_cast<unsigned long long>(sysconf(_SC_PAGESIZE)));
}

// C: and Q: mapped to fresh folders, so that a swap file elsewhere lies on
// no drive, and a swaps file in the format of /proc/swaps that names swap
// areas on both drives, a partition and a file outside them.
class PageFilesTest : public ::testing::Test {
 protected:
  // The mappings use ASSERT because without them the expected Windows paths could not come about.
  void SetUp() override {
    c_ = platform::testing::MakeTestDirectory("c");
    q_ = platform::testing::MakeTestDirectory("q");
    ASSERT_TRUE(platform::SetDriveMapping(L'C', c_));
    ASSERT_TRUE(platform::SetDriveMapping(L'Q', q_));
    swaps_ = platform::testing::MakeTestDirectory("proc") + "/swaps";
    // The four lines cover an escaped blank in a path, a partition, a file on neither drive, and
    // fields parted by single tabs. Only the first and the last are to be reported.
    platform::testing::WriteFileBytes(
        swaps_, "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n" +
                    q_ + "/swap\\040file                    \tfile\t\t2097148\t\t1024\t\t-2\n"
                    "/dev/vda2                               partition\t1048572\t\t0\t\t-3\n"
                    "/swapfile                               file\t\t4096\t\t0\t\t-4\n" +
                    c_ + "/pagefile.sys\tfile\t\t8192\t\t4096\t\t-5\n");
    platform::SetSwapsFileForTesting(swaps_);
  }
  // Without this, a later test such as TheSystemsListIsReadWithoutTheTestFile would still read
  // this test's file.
  void TearDown() override { platform::SetSwapsFileForTesting(""); }

  std::string c_;
  std::string q_;
  std::string swaps_;
};

// The order expected is that of the lines in the file, not of the drive letters. With 4096-byte
// pages the first file has 524287 pages in all and 256 in use.
TEST_F(PageFilesTest, SwapFilesOnADriveAreReportedInPages) {
  Reported reported;
  SetLastError(ERROR_GEN_FAILURE);
  ASSERT_TRUE(EnumPageFilesW(&Collect, &reported));
  const struct {
    const wchar_t* name;
    unsigned long long sizeKiB;
    unsigned long long usedKiB;
  } expected[] = {
      {L"Q:\\swap file", 2097148, 1024},
      {L"C:\\pagefile.sys", 8192, 4096},
  };
  // Must stop the test on a mismatch, since the loop indexes expected by the number of reported
  // files.
  ASSERT_EQ(reported.files.size(), sizeof expected / sizeof expected[0]);
  for (size_t i = 0; i < reported.files.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "file #" << i);
    const ENUM_PAGE_FILE_INFORMATION& information = reported.files[i].information;
    EXPECT_EQ(reported.files[i].name, expected[i].name);
    EXPECT_EQ(information.cb, sizeof(ENUM_PAGE_FILE_INFORMATION));
    EXPECT_EQ(information.Reserved, 0u);
    EXPECT_EQ(information.TotalSize, Pages(expected[i].sizeKiB));
    EXPECT_EQ(information.TotalInUse, Pages(expected[i].usedKiB));
    EXPECT_EQ(information.PeakUsage, Pages(expected[i].usedKiB));
  }
}

// A stop asked for by the callback still counts as success.
TEST_F(PageFilesTest, ACallbackThatReturnsFalseEndsTheEnumeration) {
  Reported reported;
  reported.stopAfter = 1;
  EXPECT_TRUE(EnumPageFilesW(&Collect, &reported));
  ASSERT_EQ(reported.files.size(), 1u);
  EXPECT_EQ(reported.files[0].name, L"Q:\\swap file");
}

TEST_F(PageFilesTest, NoSwapFileIsNoFailure) {
  platform::testing::WriteFileBytes(swaps_, "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n");
  Reported reported;
  EXPECT_TRUE(EnumPageFilesW(&Collect, &reported));
  EXPECT_TRUE(reported.files.empty());
}

// The last error is reset before each call, so the value compared afterwards comes from that call.
// A list that can't be read must not reach the callback either.
TEST_F(PageFilesTest, AnUnreadableListFails) {
  const struct {
    std::string path;
    DWORD error;
  } cases[] = {
      {swaps_ + ".missing", ERROR_FILE_NOT_FOUND},
      {c_, ERROR_ACCESS_DENIED},  // a directory
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    platform::SetSwapsFileForTesting(c.path);
    Reported reported;
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(EnumPageFilesW(&Collect, &reported));
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_TRUE(reported.files.empty());
  }
  SetLastError(ERROR_SUCCESS);
  EXPECT_FALSE(EnumPageFilesW(nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(PageFiles, TheSystemsListIsReadWithoutTheTestFile) {
  Reported reported;
  EXPECT_TRUE(EnumPageFilesW(&Collect, &reported)) << GetLastError();
  // Looks only at the two characters after the drive letter, since the machine's swap files are
  // unknown; a machine without any passes too.
  for (const PageFile& file : reported.files) EXPECT_EQ(file.name.compare(1, 2, L":\\"), 0);
}

TEST(PageFiles, PsapiExportsTheEnumeration) {
  const HMODULE psapi = LoadLibraryW(L"psapi.dll");
  ASSERT_NE(psapi, nullptr);
  EXPECT_EQ(reinterpret_cast<void (*)()>(GetProcAddress(psapi, "EnumPageFilesW")),
            reinterpret_cast<void (*)()>(&EnumPageFilesW));
}

}  // namespace
