/*
 * Tests giving an existing file another name, both through an open handle with
 * NtSetInformationFile and by path with CreateHardLinkW. The fixture maps drive Q: to a test
 * directory, so the calls under test take Windows paths while the checks look at the same
 * directory through Linux calls and the standard library. Together the tests cover the data and
 * link count after success, and the errors for a taken name, a missing source, a missing folder, a
 * malformed name and another volume.
 */
#include "platform/links.h"

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/paths.h"
#include "platform/volumes.h"
#include "platform/testing/MachineRoot.h"
#include "platform/testing/ScopedTmpfsMount.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

class HardLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = platform::testing::MakeTestDirectory("q");
    ASSERT_TRUE(platform::SetDriveMapping(L'Q', root_));
  }
  std::string Read(const std::string& relative) const {
    std::ifstream in(root_ + "/" + relative, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // NtSetInformationFile's buffer for the name.
  static std::vector<unsigned char> LinkInformation(const std::wstring& name) {
    // The structure's own size already counts the first character of FileName, so the buffer is
    // slightly larger than needed. FileNameLength below is in bytes and counts no NUL.
    std::vector<unsigned char> buffer(sizeof(FILE_LINK_INFORMATION) + name.size() * sizeof(WCHAR));
    auto* link = reinterpret_cast<FILE_LINK_INFORMATION*>(buffer.data());
    link->ReplaceIfExists = FALSE;
    link->RootDirectory = nullptr;
    link->FileNameLength = static_cast<ULONG>(name.size() * sizeof(WCHAR));
    std::memcpy(link->FileName, name.data(), link->FileNameLength);
    return buffer;
  }
  NTSTATUS LinkThrough(HANDLE file, const std::wstring& name) {
    std::vector<unsigned char> buffer = LinkInformation(name);
    IO_STATUS_BLOCK status;
    return NtSetInformationFile(file, &status, buffer.data(), static_cast<ULONG>(buffer.size()), FileLinkInformation);
  }

  std::string root_;
};

// A delete-on-close file has no name while open; linked through its handle
// it keeps the new name, with its data, after the handle is closed. An
// existing name is never replaced, nor a link there followed.
TEST_F(HardLinksTest, AFileWithoutANameIsLinkedThroughItsHandle) {
  HANDLE file = CreateFileW(L"Q:\\temp", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                            FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(file, "kept", 4, &done, nullptr));
  EXPECT_EQ(LinkThrough(file, L"\\??\\Q:\\kept.dat"), STATUS_SUCCESS);
  std::ofstream(root_ + "/taken") << "other";
  // The target doesn't exist, so a call that followed the link would find the name free and create
  // /elsewhere; the check below that it is still missing rules that out.
  std::filesystem::create_symlink(root_ + "/elsewhere", root_ + "/dangling");
  EXPECT_EQ(LinkThrough(file, L"\\??\\Q:\\taken"), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(LinkThrough(file, L"\\??\\Q:\\dangling"), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/elsewhere"));
  EXPECT_EQ(LinkThrough(file, L"\\??\\Q:\\missing\\x"), STATUS_OBJECT_PATH_NOT_FOUND);
  EXPECT_EQ(LinkThrough(file, L"Q:\\no-prefix"), STATUS_OBJECT_NAME_INVALID);
  // The handle must be closed before the reads: only then does delete-on-close take effect, and
  // kept.dat has to survive it.
  ASSERT_TRUE(CloseHandle(file));
  EXPECT_EQ(Read("kept.dat"), "kept");
  EXPECT_EQ(Read("taken"), "other");
  EXPECT_EQ(RtlNtStatusToDosError(STATUS_OBJECT_NAME_COLLISION), static_cast<ULONG>(ERROR_ALREADY_EXISTS));
}

TEST_F(HardLinksTest, ByNameTheNewNameSharesTheFileAndNeverReplacesOne) {
  std::ofstream(root_ + "/a") << "data";
  std::ofstream(root_ + "/b") << "b";
  ASSERT_TRUE(CreateHardLinkW(L"Q:\\c", L"Q:\\a", nullptr));
  struct stat st;
  ASSERT_EQ(::stat((root_ + "/a").c_str(), &st), 0);
  // Two names for one inode, /a and the new /c; a copy would leave the count at 1.
  EXPECT_EQ(st.st_nlink, 2u);
  EXPECT_FALSE(CreateHardLinkW(L"Q:\\b", L"Q:\\a", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(Read("b"), "b");
  EXPECT_FALSE(CreateHardLinkW(L"Q:\\d", L"Q:\\none", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// Another volume can't hold a second name of the file.
TEST_F(HardLinksTest, ANameOnAnotherVolumeIsRefused) {
  platform::testing::ScopedTmpfsMount mount(root_ + "/inner");
  // Where the mount can't be made, the test is skipped with the reason instead of failing.
  if (!mount.Mounted()) GTEST_SKIP() << mount.Why();
  std::ofstream(root_ + "/a") << "data";
  EXPECT_FALSE(CreateHardLinkW(L"Q:\\inner\\a", L"Q:\\a", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SAME_DEVICE));
}

}  // namespace
