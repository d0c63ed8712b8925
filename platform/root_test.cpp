/*
 * Exercises ReadProtectedMachineFile on real files below the machine root. WriteRoots lays out
 * tls/roots.pem with chosen owners and modes, Read makes the call and packs its result into an
 * Outcome, and the tests compare that with what they expect. A refusal over ownership, mode or
 * file type must also write one diagnostic line, which a DiagnosticCapture collects. Tests that
 * need files owned by root must run as root; the one for missing paths need not.
 */
#include "platform/root.h"

#include "platform/errors.h"
#include "platform/testing/DiagnosticCapture.h"
#include "platform/testing/Files.h"
#include "platform/testing/FixtureAccounts.h"
#include "platform/testing/RequireRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {
// Named, as the tests of several files are compiled together.
namespace root_tests {

using platform::testing::DiagnosticCapture;
using platform::testing::kNobodyUid;
using platform::testing::WriteFileBytes;

// Only compared byte for byte: the reader does not parse what it reads, so the body need not be a
// real certificate.
constexpr const char* kRoots = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

struct Outcome {
  bool ok;
  DWORD error;
  std::string contents;
};

// The contents start as "stale" so that a failing call which did not clear them would show. The
// last error is reset first, so an error left by an earlier call cannot pass for this one's.
Outcome Read(const std::string& relative) {
  std::string contents = "stale";
  SetLastError(ERROR_SUCCESS);
  const bool ok = platform::ReadProtectedMachineFile(relative, contents);
  return {ok, ok ? static_cast<DWORD>(ERROR_SUCCESS) : GetLastError(), contents};
}

// tls/roots.pem below the machine root, with the directory's and the file's
// owner and mode.
void WriteRoots(uid_t directoryOwner, mode_t directoryMode, uid_t fileOwner, mode_t fileMode) {
  const std::string directory = platform::MachineRootFile("tls");
  std::filesystem::create_directories(directory);
  const std::string file = directory + "/roots.pem";
  WriteFileBytes(file, kRoots);
  // The modes are set by chmod, not at creation, so the umask cannot alter them.
  ASSERT_EQ(chown(file.c_str(), fileOwner, 0), 0);
  ASSERT_EQ(chmod(file.c_str(), fileMode), 0);
  ASSERT_EQ(chown(directory.c_str(), directoryOwner, 0), 0);
  ASSERT_EQ(chmod(directory.c_str(), directoryMode), 0);
}

TEST(ProtectedMachineFile, OnlyRootsOwnFilesInRootsOwnDirectoriesAreRead) {
  REQUIRE_ROOT();
  // Each refused row spoils either the file or its directory, not both, so the refusal can only
  // come from that one. For example 0664 & 0022 leaves 0020, the group's write bit, while 0444
  // leaves nothing. The sticky bit in 01777 does not help, as only the write bits count.
  const struct {
    const char* what;
    uid_t directoryOwner;
    mode_t directoryMode;
    uid_t fileOwner;
    mode_t fileMode;
    bool read;
  } cases[] = {
      {"root's file in root's directory", 0, 0755, 0, 0644, true},
      {"a read-only file in a private directory", 0, 0700, 0, 0400, true},
      {"others may only read and search", 0, 0555, 0, 0444, true},
      {"the group may write the file", 0, 0755, 0, 0664, false},
      {"others may write the file", 0, 0755, 0, 0646, false},
      {"the group may write the directory", 0, 0775, 0, 0644, false},
      {"others may write the directory, sticky as /tmp", 0, 01777, 0, 0644, false},
      {"the file is nobody's", 0, 0755, kNobodyUid, 0644, false},
      {"the directory is nobody's", kNobodyUid, 0755, 0, 0644, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteRoots(c.directoryOwner, c.directoryMode, c.fileOwner, c.fileMode);
    DiagnosticCapture diagnostics;
    const Outcome outcome = Read("tls/roots.pem");
    EXPECT_EQ(outcome.ok, c.read);
    if (c.read) {
      EXPECT_EQ(outcome.contents, kRoots);
      EXPECT_TRUE(diagnostics.Lines().empty());
    } else {
      EXPECT_EQ(outcome.error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
      EXPECT_EQ(outcome.contents, "");
      const std::vector<std::string> lines = diagnostics.Lines();
      // ASSERT rather than EXPECT, because lines[0] is read next and must exist.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find("tls/roots.pem"), std::string::npos) << lines[0];
    }
  }
}

TEST(ProtectedMachineFile, WhatIsNoRegularFileIsRefused) {
  REQUIRE_ROOT();
  WriteRoots(0, 0755, 0, 0644);
  const std::string directory = platform::MachineRootFile("tls");
  // A link, even to a proper file in a proper directory, is not the file.
  ASSERT_EQ(symlink((directory + "/roots.pem").c_str(), (directory + "/link.pem").c_str()), 0);
  ASSERT_EQ(mkdir((directory + "/folder.pem").c_str(), 0755), 0);
  // The FIFO has no writer, so an open without O_NONBLOCK would hang the test here.
  ASSERT_EQ(mkfifo((directory + "/fifo.pem").c_str(), 0644), 0);
  // The link fails in openat, where O_NOFOLLOW gives ELOOP; the folder and the FIFO do open and
  // fail the regular-file check.
  for (const char* name : {"tls/link.pem", "tls/folder.pem", "tls/fifo.pem"}) {
    SCOPED_TRACE(name);
    DiagnosticCapture diagnostics;
    const Outcome outcome = Read(name);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(outcome.contents, "");
    EXPECT_EQ(diagnostics.Lines().size(), 1u);
  }
}

TEST(ProtectedMachineFile, FilesPastSixteenMegabytesAreRefused) {
  REQUIRE_ROOT();
  WriteRoots(0, 0755, 0, 0644);
  const std::string file = platform::MachineRootFile("tls/roots.pem");
  // 16777216 bytes, equal to kMaxProtectedMachineFileSize, which is local to root.cpp; change both
  // together. A file of exactly this size is still read.
  const off_t limit = off_t{16} << 20;
  // Sparse files: no test writes 16 MiB.
  ASSERT_EQ(truncate(file.c_str(), limit), 0);
  const Outcome atLimit = Read("tls/roots.pem");
  EXPECT_TRUE(atLimit.ok) << atLimit.error;
  EXPECT_EQ(atLimit.contents.size(), static_cast<size_t>(limit));
  ASSERT_EQ(truncate(file.c_str(), limit + 1), 0);
  const Outcome past = Read("tls/roots.pem");
  EXPECT_FALSE(past.ok);
  EXPECT_EQ(past.error, static_cast<DWORD>(ERROR_FILE_TOO_LARGE));
  EXPECT_EQ(past.contents, "");
}

TEST(ProtectedMachineFile, MissingFilesAndPathsThatNameNoneFail) {
  // The first two fail at different steps, opening the directory and opening the file, yet give
  // the same error. "tls/" leaves an empty name after its last slash.
  const struct {
    const char* relative;
    DWORD error;
  } cases[] = {
      {"tls/roots.pem", ERROR_FILE_NOT_FOUND},  // no directory
      {"roots.pem", ERROR_FILE_NOT_FOUND},      // no file in the machine root
      {"", ERROR_INVALID_PARAMETER},
      {"tls/", ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    const Outcome outcome = Read(c.relative);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_EQ(outcome.contents, "");
  }
}

}  // namespace root_tests
}  // namespace
