#include "platform/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace {

TEST(Errors, ErrnoMapsToTheWin32CodesCallersTestFor) {
  struct Case {
    int error;
    DWORD win32;
    DWORD winsock;
  } cases[] = {
      {0, ERROR_SUCCESS, ERROR_SUCCESS},
      {ENOENT, ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND},
      {ENOTDIR, ERROR_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
      {EACCES, ERROR_ACCESS_DENIED, WSAEACCES},
      {EEXIST, ERROR_ALREADY_EXISTS, ERROR_ALREADY_EXISTS},
      {ENOSPC, ERROR_DISK_FULL, ERROR_DISK_FULL},
      {ENOTEMPTY, ERROR_DIR_NOT_EMPTY, WSAENOTEMPTY},
      {EAGAIN, ERROR_RETRY, WSAEWOULDBLOCK},
      {ECONNREFUSED, ERROR_CONNECTION_REFUSED, WSAECONNREFUSED},
      {ECONNRESET, ERROR_NETNAME_DELETED, WSAECONNRESET},
      {ETIMEDOUT, ERROR_SEM_TIMEOUT, WSAETIMEDOUT},
      {EPIPE, ERROR_BROKEN_PIPE, WSAECONNRESET},
      {EHOSTUNREACH, ERROR_HOST_UNREACHABLE, WSAEHOSTUNREACH},
      {EILSEQ, ERROR_NO_UNICODE_TRANSLATION, ERROR_NO_UNICODE_TRANSLATION},
      {12345, ERROR_GEN_FAILURE, ERROR_GEN_FAILURE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::Win32ErrorFromErrno(c.error), c.win32) << "errno " << c.error;
    EXPECT_EQ(platform::WinsockErrorFromErrno(c.error), c.winsock) << "errno " << c.error;
  }
}

TEST(Errors, LastErrorBelongsToEachThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  DWORD seenByOther = 1;
  std::thread([&] {
    seenByOther = GetLastError();
    SetLastError(ERROR_DISK_FULL);
  }).join();
  EXPECT_EQ(seenByOther, static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(platform::SetLastErrorFromErrno(ENOENT), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

}  // namespace
