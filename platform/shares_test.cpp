/*
 * Tests connecting and disconnecting shares without a real file server. A shell script takes the
 * place of the mount program and writes down what it was given, so the tests can compare the
 * command line, the file modes and the credentials text with what is expected. Diagnostic lines
 * are captured to show that the password does not reach them, and the credentials directory is
 * listed afterwards to show that nothing is left there. Tests that get as far as the program need
 * root, because the connecting call refuses other users before running it.
 */
#include "platform/shares.h"

#include "platform/errors.h"
#include "platform/root.h"
#include "platform/testing/DiagnosticCapture.h"
#include "platform/testing/Files.h"
#include "platform/testing/MachineRoot.h"
#include "platform/testing/RequireRoot.h"
#include "platform/testing/ScopedTmpfsMount.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Holds a non-ASCII letter, a comma and an equals sign: the first shows the conversion to UTF-8,
// the others would be misread if the password were passed in a comma-separated option list. The
// next constant is the same text in UTF-8, where the accented letter becomes the two bytes c3 a9.
constexpr const wchar_t* kPassword = L"s3cr\u00e9t,pw=x";
constexpr const char* kPasswordUtf8 = "s3cr\xc3\xa9t,pw=x";

// The cast only satisfies the structure's non-const member; the text stays the caller's and must
// outlive the resource. The members not set here are zero, so there is no local name and no
// provider.
NETRESOURCEW DiskResource(const wchar_t* share) {
  NETRESOURCEW resource = {};
  resource.dwType = RESOURCETYPE_DISK;
  resource.lpRemoteName = const_cast<LPWSTR>(share);
  return resource;
}

// The files left in the private credentials directory.
std::vector<std::string> CredentialFiles() {
  std::vector<std::string> names;
  const std::string directory = platform::MachineRootFile(platform::kShareCredentialsDirectory);
  // With an error code the iterator does not throw when the directory can't be opened. A directory
  // that was never made therefore gives an empty list, just as one without files does.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) names.push_back(entry.path());
  return names;
}

bool AnyLineHolds(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& line : lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// A stand-in for mount.cifs that records its arguments, the modes of the
// credentials file and its directory, and the file's text, then exits with
// the given status.
class FakeMountProgram {
 public:
  // The script finds the credentials file in its fourth argument, after the share, the directory
  // and -o, and strips the "credentials=" prefix. The record then holds the argument line, the
  // file's mode, its directory's mode and the file's text, in that order. It has to be taken while
  // the script runs, since the file is deleted once the script ends.
  explicit FakeMountProgram(int status) {
    const std::string directory = platform::testing::MakeTestDirectory("fake-mount");
    m_record = directory + "/record";
    m_program = directory + "/mount.cifs";
    // The script appends to the record, so one left by an earlier instance would mix with the new
    // run and make an unused program look used.
    std::filesystem::remove(m_record);
    platform::testing::WriteFileBytes(
        m_program, "#!/bin/sh\n"
                   "out='" + m_record + "'\n"
                   "echo \"$*\" >> \"$out\"\n"
                   "file=${4#credentials=}\n"
                   "stat -c %a \"$file\" >> \"$out\"\n"
                   "stat -c %a \"$(dirname \"$file\")\" >> \"$out\"\n"
                   "cat \"$file\" >> \"$out\"\n"
                   "exit " + std::to_string(status) + "\n");
    // The connecting call tests the program for execute permission before using it.
    std::filesystem::permissions(m_program, std::filesystem::perms(0700));
    platform::SetShareMountProgram(m_program);
  }
  // The program path is global to the process, so it is put back to the default for the tests that
  // follow.
  ~FakeMountProgram() { platform::SetShareMountProgram(""); }

  // An empty text means that the program was not run.
  std::string Record() const {
    std::error_code error;
    return std::filesystem::exists(m_record, error) ? platform::testing::ReadFileBytes(m_record) : std::string();
  }

 private:
  std::string m_program;
  std::string m_record;
};

// Each case has one thing wrong with it, so the expected code shows which check refused it. None
// gets as far as the test for root, so the results are the same on every machine.
TEST(WNetAddConnection2WTest, ArgumentErrors) {
  platform::testing::DiagnosticCapture capture;
  struct Case {
    const char* what;
    const wchar_t* share;
    DWORD type;
    const wchar_t* local;
    const wchar_t* provider;
    const wchar_t* user;
    const wchar_t* password;
    DWORD flags;
    DWORD expected;
  };
  // A line end in the password is the case that matters most for the credentials file:
  // "pw\nusername=root" would add a second username line.
  const Case cases[] = {
      {"no remote name", nullptr, RESOURCETYPE_DISK, nullptr, nullptr, L"ann", L"pw", 0, ERROR_INVALID_PARAMETER},
      {"printer", L"\\\\server\\share", 2, nullptr, nullptr, L"ann", L"pw", 0, ERROR_BAD_DEV_TYPE},
      {"provider", L"\\\\server\\share", RESOURCETYPE_DISK, nullptr, L"Other", L"ann", L"pw", 0, ERROR_BAD_PROVIDER},
      {"drive letter", L"\\\\server\\share", RESOURCETYPE_DISK, L"Z:", nullptr, L"ann", L"pw", 0,
       ERROR_NOT_SUPPORTED},
      {"flags", L"\\\\server\\share", RESOURCETYPE_DISK, nullptr, nullptr, L"ann", L"pw", 1, ERROR_NOT_SUPPORTED},
      {"server only", L"\\\\server", RESOURCETYPE_DISK, nullptr, nullptr, L"ann", L"pw", 0, ERROR_BAD_NET_NAME},
      {"empty share", L"\\\\server\\", RESOURCETYPE_DISK, nullptr, nullptr, L"ann", L"pw", 0, ERROR_BAD_NET_NAME},
      {"empty server", L"\\\\\\share", RESOURCETYPE_DISK, nullptr, nullptr, L"ann", L"pw", 0, ERROR_BAD_NET_NAME},
      {"below the share", L"\\\\server\\share\\dir", RESOURCETYPE_DISK, nullptr, nullptr, L"ann", L"pw", 0,
       ERROR_BAD_NET_NAME},
      {"dot dot", L"\\\\..\\share", RESOURCETYPE_DISK, nullptr, nullptr, L"ann", L"pw", 0, ERROR_BAD_NET_NAME},
      {"slash", L"\\\\server\\a/b", RESOURCETYPE_DISK, nullptr, nullptr, L"ann", L"pw", 0, ERROR_BAD_NET_NAME},
      {"not UNC", L"C:\\share", RESOURCETYPE_DISK, nullptr, nullptr, L"ann", L"pw", 0, ERROR_BAD_NET_NAME},
      {"line end in password", L"\\\\server\\share", RESOURCETYPE_DISK, nullptr, nullptr, L"ann",
       L"pw\nusername=root", 0, ERROR_INVALID_PARAMETER},
      {"line end in user", L"\\\\server\\share", RESOURCETYPE_DISK, nullptr, nullptr, L"ann\r", L"pw", 0,
       ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NETRESOURCEW resource = DiskResource(c.share);
    resource.dwType = c.type;
    resource.lpLocalName = const_cast<LPWSTR>(c.local);
    resource.lpProvider = const_cast<LPWSTR>(c.provider);
    // Cleared first, so that a code left by the case before can't pass for this one's.
    SetLastError(0);
    EXPECT_EQ(WNetAddConnection2W(&resource, c.password, c.user, c.flags), c.expected);
    EXPECT_EQ(GetLastError(), c.expected);
  }
  EXPECT_EQ(WNetAddConnection2W(nullptr, L"pw", L"ann", 0), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(CredentialFiles().empty());
  // The passwords in the table all begin with "pw", so this one search covers them all.
  EXPECT_FALSE(AnyLineHolds(capture.Lines(), "pw"));
}

TEST(WNetAddConnection2WTest, WithoutMountCifsConnectingIsNotSupported) {
  // The refusal tested here needs either a missing program or a user other than root; with both
  // root and the program present, the call would try a real mount.
  if (access(platform::kShareMountProgram, X_OK) == 0 && geteuid() == 0) GTEST_SKIP() << "this machine can mount";
  platform::testing::DiagnosticCapture capture;
  NETRESOURCEW resource = DiskResource(L"\\\\server\\share");
  EXPECT_EQ(WNetAddConnection2W(&resource, kPassword, L"ann", 0), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  EXPECT_TRUE(CredentialFiles().empty()) << "no credentials file is left behind";
  const std::vector<std::string> lines = capture.Lines();
  EXPECT_TRUE(AnyLineHolds(lines, "WNetAddConnection2W"));
  EXPECT_FALSE(AnyLineHolds(lines, kPasswordUtf8));
}

// The three users cover a plain name, a name with a domain and no name, which decide the lines
// that come before the password.
TEST(WNetAddConnection2WTest, TheMountGetsThePasswordOnlyThroughAPrivateCredentialsFile) {
  REQUIRE_ROOT();
  struct Case {
    const wchar_t* user;
    std::string credentials;
  };
  const Case cases[] = {
      {L"ann", std::string("username=ann\npassword=") + kPasswordUtf8 + "\n"},
      {L"corp\\ann", std::string("username=ann\ndomain=corp\npassword=") + kPasswordUtf8 + "\n"},
      {L"", std::string("password=") + kPasswordUtf8 + "\n"},
  };
  std::string mountPoint;
  ASSERT_TRUE(platform::ShareMountPoint(L"\\\\Server\\Share", mountPoint));
  // The mount point keeps the capitals of the share name as given.
  EXPECT_EQ(mountPoint, platform::MachineRootFile("run/shares/Server/Share"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.credentials);
    platform::testing::DiagnosticCapture capture;
    // The script reports success without mounting anything, so the directory stays on its parent's
    // device and counts as unconnected. That is why the next case can connect the same share again
    // without a conflict.
    const FakeMountProgram program(0);
    NETRESOURCEW resource = DiskResource(L"\\\\Server\\Share");
    EXPECT_EQ(WNetAddConnection2W(&resource, kPassword, c.user, 0), static_cast<DWORD>(NO_ERROR));
    const std::string record = program.Record();
    // Stops at the slash after the credentials directory, because the file name ends in characters
    // that mkostemp picks anew for each file.
    const std::string prefix = "//Server/Share " + mountPoint + " -o credentials=" +
                               platform::MachineRootFile(platform::kShareCredentialsDirectory) + "/";
    ASSERT_EQ(record.compare(0, prefix.size(), prefix), 0) << record;
    const std::string arguments = record.substr(0, record.find('\n'));
    EXPECT_EQ(arguments.find(kPasswordUtf8), std::string::npos) << "never on the command line";
    // What follows the argument line is the two modes and the file's text; for the first case 600,
    // 700, username=ann and the password line.
    EXPECT_EQ(record.substr(arguments.size() + 1), "600\n700\n" + c.credentials);
    EXPECT_TRUE(std::filesystem::is_directory(mountPoint));
    EXPECT_TRUE(CredentialFiles().empty()) << "removed right after the mount";
    EXPECT_FALSE(AnyLineHolds(capture.Lines(), kPasswordUtf8));
  }
}

// The script's exit status 32 has to come back in the diagnostic line, while the caller sees only
// the general network error.
TEST(WNetAddConnection2WTest, AFailedMountIsReportedAndLeavesNoCredentials) {
  REQUIRE_ROOT();
  platform::testing::DiagnosticCapture capture;
  const FakeMountProgram program(32);
  NETRESOURCEW resource = DiskResource(L"\\\\server\\share");
  EXPECT_EQ(WNetAddConnection2W(&resource, kPassword, L"ann", 0), static_cast<DWORD>(ERROR_UNEXP_NET_ERR));
  // Shows that the program did run, so the error comes from its exit status and not from an
  // earlier refusal.
  EXPECT_FALSE(program.Record().empty());
  EXPECT_TRUE(CredentialFiles().empty());
  std::string mountPoint;
  ASSERT_TRUE(platform::ShareMountPoint(L"\\\\server\\share", mountPoint));
  // The directory made for the mount is removed again when the mount fails.
  EXPECT_FALSE(std::filesystem::exists(mountPoint));
  const std::vector<std::string> lines = capture.Lines();
  EXPECT_TRUE(AnyLineHolds(lines, "exit status 32"));
  EXPECT_FALSE(AnyLineHolds(lines, kPasswordUtf8));
}

// The cases go from a null name to a well-formed share that is simply not mounted, which passes
// the argument checks and is refused only by the look at the file system.
TEST(WNetCancelConnection2WTest, ArgumentErrorsAndShareNotConnected) {
  platform::testing::DiagnosticCapture capture;
  EXPECT_EQ(WNetCancelConnection2W(nullptr, 0, FALSE), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(WNetCancelConnection2W(L"\\\\server", 0, FALSE), static_cast<DWORD>(ERROR_BAD_NET_NAME));
  EXPECT_EQ(WNetCancelConnection2W(L"Z:", 0, FALSE), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  EXPECT_EQ(WNetCancelConnection2W(L"\\\\server\\share", 1, FALSE), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  EXPECT_EQ(WNetCancelConnection2W(L"\\\\server\\share", 0, FALSE), static_cast<DWORD>(ERROR_NOT_CONNECTED));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_CONNECTED));
}

TEST(WNetCancelConnection2WTest, AMountedShareConflictsAndIsUnmounted) {
  REQUIRE_ROOT();
  std::string why;
  if (!platform::testing::EnterPrivateMountNamespace(why)) GTEST_SKIP() << why;
  std::string mountPoint;
  ASSERT_TRUE(platform::ShareMountPoint(L"\\\\server\\share", mountPoint));
  // A tmpfs stands in for the share: it has its own device number, which is all that the mounted
  // check looks at.
  platform::testing::ScopedTmpfsMount mount(mountPoint);
  if (!mount.Mounted()) GTEST_SKIP() << "can't mount here";
  const FakeMountProgram program(0);
  NETRESOURCEW resource = DiskResource(L"\\\\server\\share");
  // The share is already mounted, so the call must stop before it makes a credentials file or runs
  // the program.
  EXPECT_EQ(WNetAddConnection2W(&resource, kPassword, L"ann", 0),
            static_cast<DWORD>(ERROR_SESSION_CREDENTIAL_CONFLICT));
  EXPECT_TRUE(program.Record().empty()) << "no second mount";
  EXPECT_TRUE(CredentialFiles().empty());
  EXPECT_EQ(WNetCancelConnection2W(L"\\\\server\\share", 0, FALSE), static_cast<DWORD>(NO_ERROR));
  EXPECT_FALSE(std::filesystem::exists(mountPoint));
  // The first call removed the directory as well, so the second finds nothing there and reports
  // the share as not connected.
  EXPECT_EQ(WNetCancelConnection2W(L"\\\\server\\share", 0, FALSE), static_cast<DWORD>(ERROR_NOT_CONNECTED));
}

}  // namespace
