/*
 * Tests the control device from both ends in one process: a server is started on a test name with
 * Echo as its handler, and the client side goes through the Win32 calls CreateFileW,
 * DeviceIoControl and CloseHandle. Echo sends back what it was asked, so a test can tell from the
 * reply what crossed the socket. The frame and name tests need no server and check the encoding
 * and the name rules directly. The others start a server first and then open the device, since an
 * open finds nothing until the socket exists. The account test also needs root, because it changes
 * file modes and opens the device under another uid.
 */
#include "platform/filter_device.h"

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/filter_device_server.h"
#include "platform/handles.h"
#include "platform/root.h"
#include "platform/scoped.h"
#include "platform/testing/DeviceAccess.h"
#include "platform/testing/RequireRoot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <grp.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {
namespace filter_device_tests {

using platform::ScopedHandle;
using platform::filterdevice::FilterDeviceServer;
using platform::filterdevice::FilterReply;
using platform::filterdevice::FilterRequest;

constexpr const wchar_t* kDevice = L"\\\\.\\TestFilter";
constexpr uid_t kNobody = 65534;

// Opens with no sharing and only if the device exists. The caller owns the raw handle and must
// close it or put it in a ScopedHandle, or the device stays held and later opens are refused.
HANDLE OpenDevice(const wchar_t* name = kDevice) {
  return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Answers every request with its code, its output size and its input, and
// with the status the input's first byte names (0: success, 1: buffer too
// small, 2: invalid parameter).
FilterReply Echo(const FilterRequest& request) {
  FilterReply reply;
  if (!request.input.empty() && request.input[0] == 1) reply.status = 0xC0000023u;
  if (!request.input.empty() && request.input[0] == 2) reply.status = 0xC000000Du;
  // The reply starts with eight fixed bytes, the code and then the output size, and the whole
  // input follows, status byte included. Input {0, 'x'} therefore gives 8 + 2 = 10 bytes.
  unsigned char head[8];
  std::memcpy(head, &request.controlCode, 4);
  std::memcpy(head + 4, &request.outputSize, 4);
  reply.output.assign(head, head + 8);
  reply.output.insert(reply.output.end(), request.input.begin(), request.input.end());
  return reply;
}

TEST(FilterDeviceFrames, RoundTripAndRefuseFramesThatDoNotAddUp) {
  using namespace platform::filterdevice;
  FilterRequest request;
  request.controlCode = IOCTL_FILTER_SET_LOG_FILE;
  request.outputSize = 8192;
  request.input = {'a', 0, 'b', 0};
  const std::vector<unsigned char> frame = EncodeRequest(request);
  // Three little-endian 32-bit fields and then the input: the control code, the output size (8192
  // = 0x2000, hence 00 20 00 00) and the input length, 4.
  const std::vector<unsigned char> expected = {0x04, 0x80, 0x08, 0x00, 0x00, 0x20, 0x00, 0x00,
                                               0x04, 0x00, 0x00, 0x00, 'a',  0,    'b',  0};
  EXPECT_EQ(frame, expected);
  FilterRequest back;
  ASSERT_TRUE(DecodeRequest(frame.data(), frame.size(), back));
  EXPECT_EQ(back.controlCode, request.controlCode);
  EXPECT_EQ(back.outputSize, 8192u);
  EXPECT_EQ(back.input, request.input);
  // An input length that is not the bytes that follow, a short header, an
  // output larger than any buffer.
  EXPECT_FALSE(DecodeRequest(frame.data(), frame.size() - 1, back));
  // The header is 12 bytes, so 11 is the longest frame that still cuts into it.
  EXPECT_FALSE(DecodeRequest(frame.data(), 11, back));
  std::vector<unsigned char> huge = frame;
  // Byte 6 is the third byte of the output size at offset 4, so 0x10 there adds 0x100000 to
  // 0x2000. The input length still matches, which leaves the size as the only ground for refusal.
  huge[6] = 0x10;  // 0x00102000 bytes of output
  EXPECT_FALSE(DecodeRequest(huge.data(), huge.size(), back));

  FilterReply reply;
  reply.status = 0xC0000023u;
  reply.output = {1, 2, 3};
  const std::vector<unsigned char> replyFrame = EncodeReply(reply);
  FilterReply replyBack;
  // The third argument is the output size the caller asked for: a three-byte reply passes with 3
  // and is refused with 2.
  ASSERT_TRUE(DecodeReply(replyFrame.data(), replyFrame.size(), 3, replyBack));
  EXPECT_EQ(replyBack.status, reply.status);
  EXPECT_EQ(replyBack.output, reply.output);
  EXPECT_FALSE(DecodeReply(replyFrame.data(), replyFrame.size(), 2, replyBack)) << "more than was asked for";
  EXPECT_FALSE(DecodeReply(replyFrame.data(), replyFrame.size() - 1, 3, replyBack));
}

TEST(FilterDeviceFrames, DeviceNamesAndTheirSockets) {
  using platform::filterdevice::FilterDeviceSocketPath;
  using platform::filterdevice::IsFilterDeviceName;
  EXPECT_TRUE(IsFilterDeviceName(L"\\\\.\\nbfilter"));
  EXPECT_TRUE(IsFilterDeviceName(L"\\\\.\\NBFILTER"));
  EXPECT_FALSE(IsFilterDeviceName(L"\\\\.\\filter"));
  EXPECT_FALSE(IsFilterDeviceName(L"\\\\.\\pipe\\nbfilter"));
  EXPECT_FALSE(IsFilterDeviceName(L"\\\\.\\C:"));
  EXPECT_FALSE(IsFilterDeviceName(L"\\\\.\\..filter"));
  EXPECT_FALSE(IsFilterDeviceName(L"C:\\nbfilter"));
  // The name is lower-cased and the prefix is optional, so different spellings of one device meet
  // at the same socket.
  EXPECT_EQ(FilterDeviceSocketPath(L"\\\\.\\NbFilter"), platform::MachineRootFile("run/devices/nbfilter"));
  EXPECT_EQ(FilterDeviceSocketPath(L"nbfilter"), platform::MachineRootFile("run/devices/nbfilter"));
}

TEST(FilterDevice, RequestsTravelInFramesAndErrorsBecomeWin32Codes) {
  FilterDeviceServer server;
  ASSERT_EQ(server.Start(kDevice, Echo), static_cast<DWORD>(ERROR_SUCCESS));
  struct stat st;
  ASSERT_EQ(lstat(server.SocketPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ScopedHandle device(OpenDevice());
  ASSERT_TRUE(device.Valid()) << GetLastError();

  // The returned count is 8 plus the input length, capped at outSize: {0, 'x', 'y'} makes 11
  // bytes, cut to 9, and the call still succeeds. Failed requests return 0.
  struct Case {
    const char* what;
    std::vector<unsigned char> input;
    DWORD outSize;
    BOOL ok;
    DWORD error;
    DWORD returned;
  } cases[] = {
      {"success with input", {0, 'x'}, 64, TRUE, 0, 10},
      {"no input", {}, 64, TRUE, 0, 8},
      {"cut at the caller's buffer", {0, 'x', 'y'}, 9, TRUE, 0, 9},
      {"buffer too small", {1}, 64, FALSE, ERROR_INSUFFICIENT_BUFFER, 0},
      {"invalid parameter", {2}, 64, FALSE, ERROR_INVALID_PARAMETER, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unsigned char out[64] = {};
    // A value no case expects, so a failed call has to write the 0 itself to pass.
    DWORD returned = 77;
    SetLastError(0);
    const BOOL ok = DeviceIoControl(device.Get(), IOCTL_FILTER_GET_STATUS, c.input.empty() ? nullptr : (void*)c.input.data(),
                                    static_cast<DWORD>(c.input.size()), out, c.outSize, &returned, nullptr);
    EXPECT_EQ(ok, c.ok);
    if (!c.ok) {
      EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_EQ(returned, c.returned);
    // The successful cases return at least 8 bytes, so both head fields are whole even in the cut
    // reply.
    if (ok) {
      DWORD code, size;
      std::memcpy(&code, out, 4);
      std::memcpy(&size, out + 4, 4);
      EXPECT_EQ(code, static_cast<DWORD>(IOCTL_FILTER_GET_STATUS));
      EXPECT_EQ(size, c.outSize);
    }
  }
}

TEST(FilterDevice, OneClientAtATimeAndNoDeviceWithoutADaemon) {
  SetLastError(0);
  EXPECT_EQ(OpenDevice(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  FilterDeviceServer server;
  ASSERT_EQ(server.Start(kDevice, Echo), static_cast<DWORD>(ERROR_SUCCESS));
  FilterDeviceServer second;
  // The first server is still listening, so its socket is not taken for a stale one.
  EXPECT_EQ(second.Start(kDevice, Echo), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  {
    ScopedHandle first(OpenDevice());
    ASSERT_TRUE(first.Valid()) << GetLastError();
    SetLastError(0);
    // The lower-case spelling leads to the socket the first client already holds, so the open is
    // refused as busy, not as missing.
    EXPECT_EQ(OpenDevice(L"\\\\.\\testfilter"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUSY));
    // The first client still talks.
    unsigned char out[8];
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(first.Get(), IOCTL_FILTER_GET_VERSION, nullptr, 0, out, 8, &returned, nullptr));
  }
  // Closing frees the device; the server may see the hang-up a little later.
  HANDLE again = INVALID_HANDLE_VALUE;
  // Tries for about two seconds at most, 200 times 10 ms.
  for (int i = 0; i < 200 && again == INVALID_HANDLE_VALUE; ++i) {
    again = OpenDevice();
    if (again == INVALID_HANDLE_VALUE) usleep(10000);
  }
  ASSERT_NE(again, INVALID_HANDLE_VALUE);
  CloseHandle(again);

  // A stale socket file of a server that went is replaced.
  server.Stop();
  EXPECT_EQ(OpenDevice(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// The open's result in a child that has become `uid`: 0 when the device
// opened, else the last error.
int OpenAs(uid_t uid) {
  return platform::testing::OpenDeviceAs(kDevice, uid);
}

TEST(FilterDevice, OnlyRootOrTheServicesAccountMayOpen) {
  REQUIRE_ROOT();
  // The other account must be able to pass through the machine root, or its open would fail on the
  // path before it reached the socket's own checks.
  ASSERT_EQ(chmod(platform::MachineRootPath().c_str(), 0755), 0);
  {
    FilterDeviceServer server;
    ASSERT_EQ(server.Start(kDevice, Echo), static_cast<DWORD>(ERROR_SUCCESS));
    // The socket's mode keeps the others out ...
    EXPECT_EQ(OpenAs(kNobody), ERROR_ACCESS_DENIED);
    // ... and the peer check stands behind it.
    ASSERT_EQ(chmod(server.SocketPath().c_str(), 0666), 0);
    // With mode 0666 the file no longer stops the connection, so this denial comes from the peer
    // check.
    EXPECT_EQ(OpenAs(kNobody), ERROR_ACCESS_DENIED);
    // A refused peer must not take up the single client slot.
    EXPECT_FALSE(server.ClientConnected());
  }
  // The service's own account is let in.
  FilterDeviceServer server;
  ASSERT_EQ(server.Start(kDevice, Echo, kNobody), static_cast<DWORD>(ERROR_SUCCESS));
  struct stat st;
  ASSERT_EQ(lstat(server.SocketPath().c_str(), &st), 0);
  // The socket's mode admits its owner only, so the file has to belong to the service's account
  // for the open below to succeed.
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(OpenAs(kNobody), 0);
}

}  // namespace filter_device_tests
}  // namespace
