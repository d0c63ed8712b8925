/*
 * Tests the input stream on real files and, for failures, on an event handle that file calls
 * refuse. A capturing log shows which system errors were reported, or that none were. The failure
 * cases share two streams and run in table order, because the state one case leaves appears in the
 * text a later one expects.
 */
#include "common/streams/wxWin32InputStream.h"

#include "common/foundation/SystemErrorLog.h"
#include "common/testing/CapturingLog.h"
#include "common/testing/TestStreams.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/scoped.h"
#include "platform/testing/Files.h"
#include "platform/testing/MachineRoot.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using platform::testing::MakeTestDirectory;
using platform::testing::WindowsPathOf;
using platform::testing::WriteFileBytes;
using testing_support::CapturingLog;
using testing_support::HandleText;

// A file with the bytes in the test's directory, open for reading.
HANDLE OpenFileWith(const std::string& bytes) {
  const std::string path = MakeTestDirectory("input") + "/data.bin";
  WriteFileBytes(path, bytes);
  const HANDLE handle = CreateFileW(WindowsPathOf(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  // A failed open is recorded but doesn't stop the test, since the helper has to return a handle.
  EXPECT_NE(INVALID_HANDLE_VALUE, handle);
  return handle;
}


TEST(wxWin32InputStreamTest, ReadsToTheEndOfTheFileQuietly) {
  CapturingLog log;
  wxWin32InputStream stream(OpenFileWith("0123456789"), true);
  EXPECT_EQ(10, stream.GetLength());
  char bytes[16] = {};
  EXPECT_EQ(4u, stream.Read(bytes, 4).LastRead());
  EXPECT_EQ("0123", std::string(bytes, 4));
  EXPECT_EQ(wxSTREAM_NO_ERROR, stream.GetLastError());

  // Six bytes are left and 16 are asked for, so this one call both delivers the rest and meets the
  // end.
  EXPECT_EQ(6u, stream.Read(bytes, sizeof bytes).LastRead());
  EXPECT_EQ("456789", std::string(bytes, 6));
  EXPECT_EQ(wxSTREAM_EOF, stream.GetLastError());
  // Reading again at the end gives nothing and keeps the end state; it must not turn into a read
  // error.
  EXPECT_EQ(0u, stream.Read(bytes, sizeof bytes).LastRead());
  EXPECT_EQ(wxSTREAM_EOF, stream.GetLastError());
  EXPECT_TRUE(log.Messages().empty());
}

TEST(wxWin32InputStreamTest, SeeksAndTellsInEveryMode) {
  wxWin32InputStream stream(OpenFileWith("0123456789"), true);
  // The cases build on each other: the second starts at the 3 left by the first and reaches 3 + 2
  // = 5. The third counts from the end, 10 - 4 = 6.
  const struct {
    wxFileOffset offset;
    wxSeekMode mode;
    wxFileOffset expected;
  } cases[] = {
      {3, wxFromStart, 3},
      {2, wxFromCurrent, 5},
      {-4, wxFromEnd, 6},
      {1, static_cast<wxSeekMode>(3), 1},  // an unknown mode counts from the start
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << " from " << c.mode);
    EXPECT_EQ(c.expected, stream.SeekI(c.offset, c.mode));
    EXPECT_EQ(c.expected, stream.TellI());
    char byte = 0;
    EXPECT_EQ(1u, stream.Read(&byte, 1).LastRead());
    // Each digit in the file equals its own offset, so the byte read proves where the stream
    // really stood.
    EXPECT_EQ('0' + c.expected, byte);
    // Steps back over the byte just read; without it the next case would start from 4 and reach 6
    // instead of 5.
    stream.SeekI(-1, wxFromCurrent);
  }
}

TEST(wxWin32InputStreamTest, FailuresAreLoggedAsSystemErrors) {
  // A handle that is no file fails every file call.
  platform::ScopedHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(event.Valid());
  // Not owned, because the scoped event closes the handle itself.
  wxWin32InputStream notAFile(event.Get(), false);
  // Kept in a variable because the expected message of the last case names the handle, although
  // the stream owns it.
  const HANDLE fileHandle = OpenFileWith("abc");
  wxWin32InputStream file(fileHandle, true);
  const wxString eventHandle = HandleText(event.Get());
  const struct {
    const char* name;
    std::function<void()> call;
    wxString expected;  // the last line logged
    // Most cases log one line; a case that makes several failing calls gives its own number.
    size_t lines = 1;
  } cases[] = {
      {"length", [&] { EXPECT_EQ(wxInvalidOffset, notAFile.GetLength()); },
       "can't find length of file on handle " + eventHandle + ": 0" + SystemErrorSuffix(ERROR_INVALID_HANDLE)},
      // The framework asks the position and the length before it seeks, so
      // those fail (and are logged) first.
      {"seek", [&] { EXPECT_EQ(wxInvalidOffset, notAFile.SeekI(1)); },
       "can't seek file on handle " + eventHandle + ": 0" + SystemErrorSuffix(ERROR_INVALID_HANDLE), 3},
      {"tell", [&] { EXPECT_EQ(wxInvalidOffset, notAFile.TellI()); },
       "can't tell file on handle " + eventHandle + ": 0" + SystemErrorSuffix(ERROR_INVALID_HANDLE)},
      {"read",
       [&] {
         char byte;
         // The expected text still ends in 0 because the failure is logged before the read-error
         // state is set.
         EXPECT_EQ(0u, notAFile.Read(&byte, 1).LastRead());
         EXPECT_EQ(wxSTREAM_READ_ERROR, notAFile.GetLastError());
       },
       "can't read from file on handle " + eventHandle + ": 0" + SystemErrorSuffix(ERROR_INVALID_HANDLE)},
      // The number is the stream's state when the call failed: the read above
      // left the read-error state.
      {"length in the read-error state", [&] { EXPECT_EQ(wxInvalidOffset, notAFile.GetLength()); },
       "can't find length of file on handle " + eventHandle + ": 3" + SystemErrorSuffix(ERROR_INVALID_HANDLE)},
      {"seek before the start", [&] { EXPECT_EQ(wxInvalidOffset, file.SeekI(-1, wxFromCurrent)); },
       "can't seek file on handle " + HandleText(fileHandle) + ": 0" + SystemErrorSuffix(ERROR_NEGATIVE_SEEK)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new log for each case keeps the line count free of messages from earlier cases.
    CapturingLog log;
    c.call();
    const std::vector<wxString> messages = log.Messages();
    // Stops the test on a wrong count, so that back() below is never called on an empty list.
    ASSERT_EQ(c.lines, messages.size());
    EXPECT_EQ(c.expected, messages.back());
  }
}

TEST(wxWin32InputStreamTest, ClosesTheHandleOnlyWhenItOwnsIt) {
  // The expectation is the reverse of owns: a borrowed handle must still be open and close
  // successfully here, which also frees it.
  for (bool owns : {false, true}) {
    SCOPED_TRACE(owns ? "owning" : "not owning");
    const HANDLE handle = OpenFileWith("x");
    { wxWin32InputStream stream(handle, owns); }
    // A handle that is still open closes now; a closed one is refused.
    EXPECT_EQ(!owns, CloseHandle(handle) != FALSE);
  }
}

}  // namespace
