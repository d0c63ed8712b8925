/*
 * Checks the translation of errno values into Win32 and Winsock error codes, and that the last
 * error is kept per thread. Two tables drive the translation tests: one sends each errno through
 * both mappings, the other holds the Winsock mapping to literal numbers. The thread test depends
 * on its order, since its later checks read what earlier steps left behind.
 */
#include "platform/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace {

TEST(Errors, ErrnoMapsToTheWin32CodesCallersTestFor) {
  struct Case {
    int error;
    DWORD win32;
    // Differs from win32 only where Winsock has its own code: EPIPE gives ERROR_BROKEN_PIPE there
    // but WSAECONNRESET here. The last row, 12345, pins the fallback for an unknown errno.
    int winsock;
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
    EXPECT_EQ(platform::WsaErrorFromErrno(c.error), c.winsock) << "errno " << c.error;
  }
}

// The numbers themselves, as Windows defines them: a socket client compares
// WSAGetLastError with these, and Linux's own names for the cases differ
// (EINPROGRESS for a connect under way, EBADF for a closed descriptor).
TEST(Errors, SocketErrnoMapsToTheWinsockNumbers) {
  const struct {
    int error;
    // Several errnos may share one number, as ENOBUFS and ENOMEM do with 10055, so the mapping
    // can't be reversed.
    int winsock;
  } cases[] = {
      {EWOULDBLOCK, 10035}, {EINPROGRESS, 10035}, {EINTR, 10004},        {EBADF, 10038},
      {ENOTSOCK, 10038},    {EFAULT, 10014},      {EINVAL, 10022},       {EMFILE, 10024},
      {ENFILE, 10024},      {EALREADY, 10037},    {EMSGSIZE, 10040},     {EPROTONOSUPPORT, 10043},
      {EOPNOTSUPP, 10045},  {EAFNOSUPPORT, 10047}, {EADDRINUSE, 10048},  {EADDRNOTAVAIL, 10049},
      {ENETDOWN, 10050},    {ENETUNREACH, 10051}, {ENETRESET, 10052},    {ECONNABORTED, 10053},
      {ECONNRESET, 10054},  {EPIPE, 10054},       {ENOBUFS, 10055},      {ENOMEM, 10055},
      {EISCONN, 10056},     {ENOTCONN, 10057},    {ESHUTDOWN, 10058},    {ETIMEDOUT, 10060},
      {ECONNREFUSED, 10061}, {EHOSTDOWN, 10064},  {EHOSTUNREACH, 10065},
      // No Winsock counterpart: the Win32 code.
      {ENOSPC, static_cast<int>(ERROR_DISK_FULL)}, {EIO, static_cast<int>(ERROR_IO_DEVICE)},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::WsaErrorFromErrno(c.error), c.winsock) << "errno " << c.error;
}

TEST(Errors, LastErrorBelongsToEachThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  // Starts nonzero, so the ERROR_SUCCESS expected below can only come from the new thread's own
  // read.
  DWORD seenByOther = 1;
  std::thread([&] {
    seenByOther = GetLastError();
    // Set after the read and before the join: if threads shared one slot, the caller would find
    // this code instead of ERROR_ACCESS_DENIED.
    SetLastError(ERROR_DISK_FULL);
  }).join();
  EXPECT_EQ(seenByOther, static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // The mapped code is both returned and stored, replacing ERROR_ACCESS_DENIED.
  EXPECT_EQ(platform::SetLastErrorFromErrno(ENOENT), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

}  // namespace
