// The control device's frames and its client end: CreateFileW connects to
// the daemon's socket and reads the open reply, DeviceIoControl sends one
// request and reads its reply.
#include "platform/filter_device.h"

#include "platform/descriptors.h"
#include "platform/errors.h"
#include "platform/errors_internal.h"
#include "platform/filter_device_internal.h"
#include "platform/handles.h"
#include "platform/root.h"
#include "platform/unicode.h"

#include <cerrno>
#include <cstring>
#include <cwctype>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {
namespace filterdevice {
namespace {

// Turns device names into socket paths, builds and parses the frames that both ends use, and runs
// the client's exchanges. OpenFilterDeviceClient connects, checks the open reply and puts the
// socket in a FilterDeviceObject behind a handle. FilterDeviceControl finds that object again, and
// its Control does one exchange under a mutex: encode, send, wait, receive, decode. A fault during
// an exchange drops the socket for good, while a failing status from the daemon leaves it usable.
constexpr wchar_t kDevicePrefix[] = L"\\\\.\\";
constexpr wchar_t kDeviceSuffix[] = L"filter";
// How long a client waits for the open reply and for a request's reply. A
// rotation waits for a writer pass, which may take a while on a full queue.
constexpr int kOpenReplyMilliseconds = 10000;
constexpr int kReplyMilliseconds = 120000;

// Shifting makes the bytes the same on any host: 0x00084000 is stored as 00 40 08 00. The vector
// must already hold at + 4 bytes.
void PutU32(std::vector<unsigned char>& out, size_t at, uint32_t value) {
  out[at] = static_cast<unsigned char>(value);
  out[at + 1] = static_cast<unsigned char>(value >> 8);
  out[at + 2] = static_cast<unsigned char>(value >> 16);
  out[at + 3] = static_cast<unsigned char>(value >> 24);
}

uint32_t GetU32(const unsigned char* in) {
  return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 | static_cast<uint32_t>(in[2]) << 16 |
         static_cast<uint32_t>(in[3]) << 24;
}

std::wstring Lower(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return text;
}

// The device's own name, without "\\.\"; empty when the name is no
// control device's.
std::wstring DeviceNameOf(const std::wstring& name) {
  std::wstring rest = name;
  const size_t prefix = wcslen(kDevicePrefix);
  if (rest.size() >= prefix && rest.compare(0, prefix, kDevicePrefix) == 0) rest.erase(0, prefix);
  rest = Lower(rest);
  const size_t suffix = wcslen(kDeviceSuffix);
  // A bare "filter" is refused too, since nothing stands before the suffix; "nbfilter" passes with
  // 8 characters against 6.
  if (rest.size() <= suffix || rest.compare(rest.size() - suffix, suffix, kDeviceSuffix) != 0) return L"";
  // The result becomes a file name below run/devices, so separators and dots are refused to keep
  // it from leading out of that directory.
  for (wchar_t c : rest)
    if (c == L'\\' || c == L'/' || c == L':' || c == L'.' || c < 0x20) return L"";
  return rest;
}

// Waits until the socket can be read; false on time-out.
bool WaitReadable(int fd, int milliseconds) {
  pollfd entry{fd, POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, milliseconds);
    // A hang-up also makes poll return a positive count, so true doesn't promise data; the
    // ReceiveFrame that follows tells the two apart.
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

// One whole frame; false when the peer closed, the read failed or the frame
// was longer than `maxBytes` (a protocol fault).
bool ReceiveFrame(int fd, size_t maxBytes, std::vector<unsigned char>& frame) {
  frame.assign(maxBytes + 1, 0);
  for (;;) {
    // MSG_TRUNC makes recv report the packet's real length even when it exceeds the buffer, so an
    // oversized frame is noticed and not taken for a shorter one.
    const ssize_t got = ::recv(fd, frame.data(), frame.size(), MSG_TRUNC);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || static_cast<size_t>(got) > maxBytes) return false;
    frame.resize(static_cast<size_t>(got));
    return true;
  }
}

bool SendFrame(int fd, const std::vector<unsigned char>& frame) {
  for (;;) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error, where a SIGPIPE could end the
    // process.
    const ssize_t sent = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    return sent == static_cast<ssize_t>(frame.size());
  }
}

// Owns one connection. Once Broken has reset the socket it is never set again, so the caller has
// to open the device anew.
class FilterDeviceObject : public HandleObject {
 public:
  explicit FilterDeviceObject(int socket) : socket_(socket) {}

  BOOL Control(DWORD code, LPVOID inBuffer, DWORD inSize, LPVOID outBuffer, DWORD outSize, LPDWORD returned) {
    // Replies carry no request number; only their order ties them to requests. The lock therefore
    // spans the whole exchange, or a second thread could read this one's reply.
    std::lock_guard<std::mutex> hold(mutex_);
    if (!socket_.Valid()) return FailWith(ERROR_BROKEN_PIPE);
    // Arguments are checked before anything is sent, so a bad call fails without costing the
    // connection. The input limit is 65548 - 12 = 65536 bytes.
    if (inSize > kFilterFrameMaxBytes - kFilterFrameHeaderBytes || outSize > kFilterOutputMaxBytes)
      return FailWith(ERROR_INVALID_PARAMETER);
    if ((inSize && !inBuffer) || (outSize && !outBuffer)) return FailWith(ERROR_INVALID_PARAMETER);
    FilterRequest request;
    request.controlCode = code;
    request.outputSize = outSize;
    const auto* in = static_cast<const unsigned char*>(inBuffer);
    if (inSize) request.input.assign(in, in + inSize);
    if (!SendFrame(socket_.Get(), EncodeRequest(request))) return Broken(ERROR_BROKEN_PIPE);
    // After a time-out the reply may still arrive and would pass for the answer to the next
    // request, so the socket has to go.
    if (!WaitReadable(socket_.Get(), kReplyMilliseconds)) return Broken(ERROR_SEM_TIMEOUT);
    std::vector<unsigned char> frame;
    FilterReply reply;
    // DecodeReply holds the output to outSize, which keeps the memcpy below within outBuffer.
    if (!ReceiveFrame(socket_.Get(), kFilterReplyHeaderBytes + outSize, frame) ||
        !DecodeReply(frame.data(), frame.size(), outSize, reply))
      return Broken(ERROR_BROKEN_PIPE);
    // The top bit is set for NTSTATUS warnings as well as errors: 0x80000005 fails with
    // ERROR_MORE_DATA, and its output is not copied.
    if (reply.status >= 0x80000000u) return FailWith(FilterStatusToWin32Error(reply.status));
    if (!reply.output.empty()) std::memcpy(outBuffer, reply.output.data(), reply.output.size());
    *returned = static_cast<DWORD>(reply.output.size());
    return TRUE;
  }

 private:
  // The connection can't be trusted after a fault: it goes, and every
  // later request fails.
  BOOL Broken(DWORD error) {
    socket_.Reset();
    return FailWith(error);
  }

  std::mutex mutex_;
  UniqueFd socket_;
};

}  // namespace

std::vector<unsigned char> EncodeRequest(const FilterRequest& request) {
  std::vector<unsigned char> frame(kFilterFrameHeaderBytes + request.input.size());
  PutU32(frame, 0, request.controlCode);
  PutU32(frame, 4, request.outputSize);
  PutU32(frame, 8, static_cast<uint32_t>(request.input.size()));
  if (!request.input.empty()) std::memcpy(frame.data() + kFilterFrameHeaderBytes, request.input.data(), request.input.size());
  return frame;
}

// The size is tested before the header is read from the raw bytes. A 17-byte frame must state an
// input length of 5 (17 - 12). On false, some fields may already be overwritten, so the request
// must not be used.
bool DecodeRequest(const unsigned char* frame, size_t bytes, FilterRequest& request) {
  if (!frame || bytes < kFilterFrameHeaderBytes || bytes > kFilterFrameMaxBytes) return false;
  const uint32_t inputLength = GetU32(frame + 8);
  if (inputLength != bytes - kFilterFrameHeaderBytes) return false;
  request.controlCode = GetU32(frame);
  request.outputSize = GetU32(frame + 4);
  if (request.outputSize > kFilterOutputMaxBytes) return false;
  request.input.assign(frame + kFilterFrameHeaderBytes, frame + bytes);
  return true;
}

std::vector<unsigned char> EncodeReply(const FilterReply& reply) {
  std::vector<unsigned char> frame(kFilterReplyHeaderBytes + reply.output.size());
  PutU32(frame, 0, reply.status);
  PutU32(frame, 4, static_cast<uint32_t>(reply.output.size()));
  if (!reply.output.empty()) std::memcpy(frame.data() + kFilterReplyHeaderBytes, reply.output.data(), reply.output.size());
  return frame;
}

// The reply is written only after the checks pass. A frame of just 8 bytes with information 0 is
// valid and gives an empty output.
bool DecodeReply(const unsigned char* frame, size_t bytes, uint32_t maxOutput, FilterReply& reply) {
  if (!frame || bytes < kFilterReplyHeaderBytes) return false;
  const uint32_t information = GetU32(frame + 4);
  if (information != bytes - kFilterReplyHeaderBytes || information > maxOutput) return false;
  reply.status = GetU32(frame);
  reply.output.assign(frame + kFilterReplyHeaderBytes, frame + bytes);
  return true;
}

// On success the information is 1 although no output follows. DecodeReply would refuse that (1 is
// not 8 - 8), so the client reads the status straight from the frame.
std::vector<unsigned char> EncodeOpenReply(uint32_t status) {
  std::vector<unsigned char> frame(kFilterReplyHeaderBytes);
  PutU32(frame, 0, status);
  PutU32(frame, 4, status == kStatusSuccess ? 1u : 0u);
  return frame;
}

bool IsFilterDeviceName(LPCWSTR name) {
  if (!name) return false;
  const size_t prefix = wcslen(kDevicePrefix);
  // The prefix is required here, though DeviceNameOf also takes bare names; otherwise a plain file
  // called "nbfilter" would count as a device.
  if (wcslen(name) <= prefix || std::wcsncmp(name, kDevicePrefix, prefix) != 0) return false;
  return !DeviceNameOf(name).empty();
}

std::string FilterDeviceSocketPath(const std::wstring& deviceName) {
  const std::wstring name = DeviceNameOf(deviceName);
  if (name.empty()) return FailWith(ERROR_INVALID_NAME, std::string());
  std::string path = MachineRootFile("run/devices/" + EncodeUtf8(name));
  sockaddr_un address;
  // A length equal to the array is already too long, because both ends copy size() + 1 bytes to
  // include the closing NUL.
  if (path.size() >= sizeof address.sun_path) return FailWith(ERROR_FILENAME_EXCED_RANGE, std::string());
  return path;
}

// Expects a status already judged a failure: anything not listed, even success, gives
// ERROR_GEN_FAILURE.
DWORD FilterStatusToWin32Error(uint32_t status) {
  switch (status) {
    case 0xC000000Du: return ERROR_INVALID_PARAMETER;      // STATUS_INVALID_PARAMETER
    case 0xC0000023u: return ERROR_INSUFFICIENT_BUFFER;    // STATUS_BUFFER_TOO_SMALL
    case 0x80000005u: return ERROR_MORE_DATA;              // STATUS_BUFFER_OVERFLOW
    case 0xC0000001u: return ERROR_GEN_FAILURE;            // STATUS_UNSUCCESSFUL
    case 0xC0000010u: return ERROR_INVALID_FUNCTION;       // STATUS_INVALID_DEVICE_REQUEST
    case 0xC0000022u: return ERROR_ACCESS_DENIED;          // STATUS_ACCESS_DENIED
    case 0xC0000038u: return ERROR_BUSY;                   // STATUS_DEVICE_ALREADY_ATTACHED
    case 0xC0000017u:                                      // STATUS_NO_MEMORY
    case 0xC000009Au: return ERROR_NOT_ENOUGH_MEMORY;      // STATUS_INSUFFICIENT_RESOURCES
    case 0xC0000034u:                                      // STATUS_OBJECT_NAME_NOT_FOUND
    case 0xC000000Fu: return ERROR_FILE_NOT_FOUND;         // STATUS_NO_SUCH_FILE
    case 0xC000003Au: return ERROR_PATH_NOT_FOUND;         // STATUS_OBJECT_PATH_NOT_FOUND
    case 0xC0000033u: return ERROR_INVALID_NAME;           // STATUS_OBJECT_NAME_INVALID
    case 0xC00000BBu: return ERROR_NOT_SUPPORTED;          // STATUS_NOT_SUPPORTED
    default: return ERROR_GEN_FAILURE;
  }
}

// The name must not be null, as it is converted to a std::wstring; IsFilterDeviceName turns null
// away.
HANDLE OpenFilterDeviceClient(LPCWSTR name, DWORD desiredAccess, DWORD creationDisposition) {
  (void)desiredAccess;
  if (creationDisposition != OPEN_EXISTING) return FailWith(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  const std::string path = FilterDeviceSocketPath(name);
  if (path.empty()) return INVALID_HANDLE_VALUE;
  UniqueFd socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!socket.Valid()) return FailWith(ERROR_NOT_ENOUGH_MEMORY, INVALID_HANDLE_VALUE);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int connected;
  do {
    connected = ::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (connected != 0 && errno == EINTR);
  if (connected != 0) {
    // No socket, or nobody listening on it: the device does not exist.
    const DWORD error = (errno == EACCES || errno == EPERM) ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
    return FailWith(error, INVALID_HANDLE_VALUE);
  }
  if (!WaitReadable(socket.Get(), kOpenReplyMilliseconds)) return FailWith(ERROR_SEM_TIMEOUT, INVALID_HANDLE_VALUE);
  std::vector<unsigned char> frame;
  if (!ReceiveFrame(socket.Get(), kFilterReplyHeaderBytes, frame) || frame.size() != kFilterReplyHeaderBytes) {
    // A daemon that hangs up without a word: refused as a held device.
    return FailWith(ERROR_BUSY, INVALID_HANDLE_VALUE);
  }
  const uint32_t status = GetU32(frame.data());
  if (status != kStatusSuccess) return FailWith(FilterStatusToWin32Error(status), INVALID_HANDLE_VALUE);
  return InsertHandle(std::make_shared<FilterDeviceObject>(socket.Release()));
}

bool IsFilterDeviceHandle(HANDLE handle) { return LookupHandleAs<FilterDeviceObject>(handle) != nullptr; }

BOOL FilterDeviceControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize, LPVOID outBuffer,
                         DWORD outBufferSize, LPDWORD bytesReturned) {
  // The shared_ptr keeps the object alive during the call even if another thread closes the
  // handle.
  std::shared_ptr<FilterDeviceObject> object = LookupHandleAs<FilterDeviceObject>(device);
  if (!object) return FailWith(ERROR_INVALID_HANDLE);
  // Control writes through the pointer unchecked, so a null one is redirected here. Zeroing the
  // count first covers the failure paths, which don't touch it.
  DWORD ignored = 0;
  if (!bytesReturned) bytesReturned = &ignored;
  *bytesReturned = 0;
  return object->Control(ioControlCode, inBuffer, inBufferSize, outBuffer, outBufferSize, bytesReturned);
}

}  // namespace filterdevice
}  // namespace platform
