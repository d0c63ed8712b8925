/*
 * These tests drive wxWin32OutputStream against real files and handles, in test directories they
 * make for themselves. Results are checked from three sides: what the stream's calls return, the
 * separate states of its input and output halves, and the file's bytes read back by path without
 * the stream. Streams either open a path themselves or are given a handle from OpenExisting, with
 * a flag saying whether they close it. Where log messages matter, a CapturingLog collects them
 * while it lives.
 */
#include "common/streams/wxWin32OutputStream.h"

#include "common/foundation/SystemErrorLog.h"
#include "common/testing/TestStreams.h"
#include "common/streams/wxWin32InputStream.h"
#include "common/testing/CapturingLog.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/scoped.h"
#include "platform/testing/Files.h"
#include "platform/testing/MachineRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using platform::testing::MakeTestDirectory;
using platform::testing::ReadFileBytes;
using platform::testing::WindowsPathOf;
using platform::testing::WriteFileBytes;
using testing_support::CapturingLog;
using testing_support::ExpectARefusedWriteLeavesTheInputReadable;
using testing_support::ExpectReadingToTheEndLeavesTheOutputWritable;
using testing_support::HandleText;
using testing_support::InputState;
using testing_support::OutputState;


// The caller must close the handle. Sharing for both reading and writing lets one test hold
// several handles on a file at once. A failed open is recorded as a non-fatal failure naming the
// path, and INVALID_HANDLE_VALUE is still returned, so the test goes on.
HANDLE OpenExisting(const std::string& path, DWORD access) {
  const HANDLE handle = CreateFileW(WindowsPathOf(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(INVALID_HANDLE_VALUE, handle) << path;
  return handle;
}

TEST(wxWin32OutputStreamTest, WritesAndReadsBackThroughOneHandle) {
  CapturingLog log;
  const std::string path = MakeTestDirectory("output") + "/data.bin";
  wxWin32OutputStream stream(wxString(WindowsPathOf(path)), GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL);
  ASSERT_EQ(wxSTREAM_NO_ERROR, OutputState(stream));
  EXPECT_EQ(11u, stream.Write("hello world", 11).LastWrite());
  EXPECT_EQ(11, stream.TellO());
  EXPECT_EQ(11, stream.GetLength());

  // The two sides share the file position.
  EXPECT_EQ(0, stream.SeekI(0));
  EXPECT_EQ(0, stream.TellO());
  char bytes[16] = {};
  EXPECT_EQ(5u, stream.Read(bytes, 5).LastRead());
  EXPECT_EQ("hello", std::string(bytes, 5));
  EXPECT_EQ(5, stream.TellO());
  // The read left the shared position at 5, so this overwrites the space in "hello world" and
  // moves the position to 6.
  stream.Write("_", 1);
  EXPECT_EQ("hello_world", ReadFileBytes(path));

  // From position 6 only "world" is left: 5 bytes for a request of 16. The short read puts the
  // input side at end of file but must not touch the output side.
  EXPECT_EQ(5u, stream.Read(bytes, sizeof bytes).LastRead());
  EXPECT_EQ(wxSTREAM_EOF, InputState(stream));
  EXPECT_EQ(wxSTREAM_NO_ERROR, OutputState(stream));

  // Truncate cuts at the current position, so seeking to 4 first leaves "hell".
  EXPECT_EQ(4, stream.SeekO(4));
  EXPECT_TRUE(stream.Truncate());
  EXPECT_EQ(4, stream.GetLength());
  EXPECT_EQ("hell", ReadFileBytes(path));
  EXPECT_TRUE(log.Messages().empty());
}

TEST(wxWin32OutputStreamTest, AnUncreatablePathLeavesAWriteErrorAndOwnsNothing) {
  CapturingLog log;
  const std::string path = MakeTestDirectory("output") + "/missing/data.bin";
  // The "missing" directory is never made, so CREATE_ALWAYS cannot create the file. GetLastError
  // has to be checked before any other call that could replace its value.
  wxWin32OutputStream stream(wxString(WindowsPathOf(path)), GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
  // The open's own error stays for the caller's message.
  EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), GetLastError());
  EXPECT_EQ(wxSTREAM_WRITE_ERROR, OutputState(stream));
  EXPECT_FALSE(static_cast<wxOutputStream&>(stream).IsOk());

  // With no file behind the stream, each operation fails through its return value alone; the empty
  // log below covers these calls as well as the failed open.
  EXPECT_EQ(0u, stream.Write("x", 1).LastWrite());
  EXPECT_EQ(wxSTREAM_WRITE_ERROR, OutputState(stream));
  EXPECT_FALSE(stream.Truncate());
  EXPECT_EQ(wxInvalidOffset, stream.GetLength());
  EXPECT_TRUE(log.Messages().empty());
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(wxWin32OutputStreamTest, EachSideAnswersForItsOwnState) {
  const std::string path = MakeTestDirectory("output") + "/data.bin";
  WriteFileBytes(path, "abc");
  {
    // Declared before the stream, the owner of the handle is destroyed after it, so the handle
    // outlives the stream that borrows it.
    platform::ScopedHandle handle(OpenExisting(path, GENERIC_READ | GENERIC_WRITE));
    wxWin32OutputStream stream(handle.Get(), false);
    ExpectReadingToTheEndLeavesTheOutputWritable(stream, "abc");
  }
  EXPECT_EQ("abcd", ReadFileBytes(path));
  {
    CapturingLog log;
    platform::ScopedHandle handle(OpenExisting(path, GENERIC_READ));
    wxWin32OutputStream stream(handle.Get(), false);
    ExpectARefusedWriteLeavesTheInputReadable(stream, "abcd");
    EXPECT_EQ(1u, log.Messages().size());  // the failed write
  }
}

TEST(wxWin32OutputStreamTest, FailuresAreLoggedAsSystemErrors) {
  const std::string directory = MakeTestDirectory("output");
  WriteFileBytes(directory + "/data.bin", "abc");
  platform::ScopedHandle readOnly(OpenExisting(directory + "/data.bin", GENERIC_READ));
  platform::ScopedHandle writeOnly(OpenExisting(directory + "/data.bin", GENERIC_WRITE));
  // An event is a valid handle but not a file, which makes the length, seek and tell calls fail
  // with ERROR_INVALID_HANDLE.
  platform::ScopedHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(event.Valid());
  wxWin32OutputStream reader(readOnly.Get(), false);
  wxWin32OutputStream writer(writeOnly.Get(), false);
  wxWin32OutputStream notAFile(event.Get(), false);
  const wxString accessDenied = SystemErrorSuffix(ERROR_ACCESS_DENIED);
  const wxString invalidHandle = SystemErrorSuffix(ERROR_INVALID_HANDLE);
  const struct {
    const char* name;
    std::function<void()> call;
    wxString expected;
  } cases[] = {
      {"write",
       [&] {
         EXPECT_EQ(0u, reader.Write("x", 1).LastWrite());
         EXPECT_EQ(wxSTREAM_WRITE_ERROR, OutputState(reader));
       },
       "can't write to file on handle " + HandleText(readOnly.Get()) + accessDenied},
      {"truncate", [&] { EXPECT_FALSE(reader.Truncate()); },
       "can't set end of file on handle " + HandleText(readOnly.Get()) + accessDenied},
      {"read",
       [&] {
         char byte;
         EXPECT_EQ(0u, writer.Read(&byte, 1).LastRead());
         EXPECT_EQ(wxSTREAM_READ_ERROR, InputState(writer));
         EXPECT_EQ(wxSTREAM_NO_ERROR, OutputState(writer));
       },
       "can't read from file on handle " + HandleText(writeOnly.Get()) + accessDenied},
      {"length", [&] { EXPECT_EQ(wxInvalidOffset, notAFile.GetLength()); },
       "can't find length of file on handle " + HandleText(event.Get()) + invalidHandle},
      {"seek", [&] { EXPECT_EQ(wxInvalidOffset, notAFile.SeekO(1)); },
       "can't seek file on handle " + HandleText(event.Get()) + invalidHandle},
      {"tell", [&] { EXPECT_EQ(wxInvalidOffset, notAFile.TellO()); },
       "can't tell file on handle " + HandleText(event.Get()) + invalidHandle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new log for each case keeps the count at one message per failure. The streams are shared
    // between cases: the truncate case runs on a reader already in the write error state and must
    // still log its own failure.
    CapturingLog log;
    c.call();
    const std::vector<wxString> messages = log.Messages();
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ(c.expected, messages[0]);
  }
  EXPECT_EQ("abc", ReadFileBytes(directory + "/data.bin"));
}

TEST(wxWin32OutputStreamTest, NamesKeepTheirCharactersAndCase) {
  const std::string directory = MakeTestDirectory("names");
  const std::string names[] = {u8"Grüße €.txt", "Notes.txt", "notes.TXT"};
  for (const std::string& name : names) {
    // CREATE_NEW fails on an existing file, so "notes.TXT" can be made after "Notes.txt" only if
    // names differing in case alone stay separate files. Each file holds its own name, so a mix-up
    // would show in the contents.
    wxWin32OutputStream stream(wxString(WindowsPathOf(directory + "/" + name)), GENERIC_WRITE, 0, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL);
    ASSERT_EQ(wxSTREAM_NO_ERROR, OutputState(stream)) << name;
    stream.Write(name.data(), name.size());
  }
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(name, ReadFileBytes(directory + "/" + name));
    wxWin32InputStream reader(OpenExisting(directory + "/" + name, GENERIC_READ), true);
    // The buffer is larger than any of the names and is cut to what was read: the first name takes
    // 15 bytes in UTF-8, so 64 shrinks to 15.
    std::string bytes(64, '\0');
    bytes.resize(reader.Read(&bytes[0], bytes.size()).LastRead());
    EXPECT_EQ(name, bytes);
  }
}

TEST(wxWin32OutputStreamTest, ClosesAGivenHandleOnlyWhenItOwnsIt) {
  const std::string path = MakeTestDirectory("output") + "/data.bin";
  WriteFileBytes(path, "");
  for (bool owns : {false, true}) {
    SCOPED_TRACE(owns ? "owning" : "not owning");
    // The handle is kept raw because the test closes it itself below.
    const HANDLE handle = OpenExisting(path, GENERIC_WRITE);
    { wxWin32OutputStream stream(handle, owns); }
    // CloseHandle shows whether the stream already closed the handle: it succeeds after a
    // non-owning stream, which also releases the handle, and fails after an owning one.
    EXPECT_EQ(!owns, CloseHandle(handle) != FALSE);
  }
}

}  // namespace
