// The change monitor's control device: its five control codes and the
// frames that carry them between the service and the monitor daemon.
//
// On Windows the service opens "\\.\<prefix>filter" and sends the driver
// control requests with DeviceIoControl. Here the device is a Unix
// SOCK_SEQPACKET socket below the machine root, at
// run/devices/<name in lower case> (so "\\.\nbfilter" is
// run/devices/nbfilter), listened on by the daemon. CreateFileW on a
// "\\.\...filter" name connects to it; DeviceIoControl on that handle sends
// one request frame and reads one reply frame; CloseHandle closes the
// connection, which frees the device for the next opener.
//
// Frames, all numbers little-endian u32:
// - Open reply (the daemon's first frame on every connection):
//     status, information (1 when the open succeeded, else 0).
//   STATUS_SUCCESS admits the client; STATUS_DEVICE_ALREADY_ATTACHED means
//   another client holds the device, STATUS_ACCESS_DENIED that the peer is
//   neither root nor the service's account. A refused connection is closed
//   by the daemon after this frame.
// - Request: control code, output buffer size in bytes, input length in
//   bytes, then the input bytes. The output size is what the caller's
//   buffer holds; the daemon never answers with more.
// - Reply: status (NTSTATUS), information (bytes returned), then exactly
//   `information` bytes of output.
// A frame larger than kFilterFrameMaxBytes, or one that does not add up
// (an input length other than the bytes that follow, an output size above
// kFilterOutputMaxBytes, a reply longer than asked for), is a protocol
// fault: the side that meets it closes the connection.
//
// CreateFileW errors: ERROR_FILE_NOT_FOUND when no daemon listens,
// ERROR_BUSY when the device is held (STATUS_DEVICE_ALREADY_ATTACHED),
// ERROR_ACCESS_DENIED when the peer is refused. DeviceIoControl returns
// TRUE for a success or informational status and copies the information's
// bytes; for an error status it returns FALSE with the status's Win32 code
// (FilterStatusToWin32Error) as the last error and *bytesReturned = 0.
#pragma once

#include "platform/types.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The control codes: device type 8 (FILE_DEVICE_DISK_FILE_SYSTEM), buffered
// transfer, read access for those that only return data, write access for
// those that change state.
#define FILE_DEVICE_DISK_FILE_SYSTEM 0x00000008u
#define METHOD_BUFFERED 0u
#define FILE_READ_ACCESS 0x0001u
#define FILE_WRITE_ACCESS 0x0002u
#define CTL_CODE(deviceType, function, method, access) \
  ((static_cast<DWORD>(deviceType) << 16) | (static_cast<DWORD>(access) << 14) | (static_cast<DWORD>(function) << 2) | \
   static_cast<DWORD>(method))

#define IOCTL_FILTER_GET_VERSION CTL_CODE(FILE_DEVICE_DISK_FILE_SYSTEM, 0, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_FILTER_SET_LOG_FILE CTL_CODE(FILE_DEVICE_DISK_FILE_SYSTEM, 1, METHOD_BUFFERED, FILE_WRITE_ACCESS)
#define IOCTL_FILTER_GET_STATUS CTL_CODE(FILE_DEVICE_DISK_FILE_SYSTEM, 2, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_FILTER_SET_FILTER_FILE CTL_CODE(FILE_DEVICE_DISK_FILE_SYSTEM, 3, METHOD_BUFFERED, FILE_WRITE_ACCESS)
#define IOCTL_FILTER_SET_BLACKLIST_FILE CTL_CODE(FILE_DEVICE_DISK_FILE_SYSTEM, 4, METHOD_BUFFERED, FILE_WRITE_ACCESS)

static_assert(IOCTL_FILTER_GET_VERSION == 0x00084000u, "version code");
static_assert(IOCTL_FILTER_SET_LOG_FILE == 0x00088004u, "rotation code");
static_assert(IOCTL_FILTER_GET_STATUS == 0x00084008u, "status code");
static_assert(IOCTL_FILTER_SET_FILTER_FILE == 0x0008800Cu, "filter file code");
static_assert(IOCTL_FILTER_SET_BLACKLIST_FILE == 0x00088010u, "blacklist file code");

namespace platform {
namespace filterdevice {

constexpr size_t kFilterFrameHeaderBytes = 12;  // request: code, output size, input length
constexpr size_t kFilterReplyHeaderBytes = 8;   // reply: status, information
constexpr uint32_t kFilterOutputMaxBytes = 65536;
constexpr size_t kFilterFrameMaxBytes = kFilterFrameHeaderBytes + 65536;

// NTSTATUS values the frames carry (the kernel's numbers).
constexpr uint32_t kStatusSuccess = 0x00000000u;
constexpr uint32_t kStatusAccessDenied = 0xC0000022u;
constexpr uint32_t kStatusDeviceAlreadyAttached = 0xC0000038u;

struct FilterRequest {
  uint32_t controlCode = 0;
  uint32_t outputSize = 0;
  std::vector<unsigned char> input;
};

struct FilterReply {
  uint32_t status = 0;
  std::vector<unsigned char> output;  // its size is the information
};

std::vector<unsigned char> EncodeRequest(const FilterRequest& request);
// False when the frame does not add up.
bool DecodeRequest(const unsigned char* frame, size_t bytes, FilterRequest& request);
std::vector<unsigned char> EncodeReply(const FilterReply& reply);
// False when the frame does not add up or holds more than maxOutput bytes.
bool DecodeReply(const unsigned char* frame, size_t bytes, uint32_t maxOutput, FilterReply& reply);

// The open reply frame: status, information.
std::vector<unsigned char> EncodeOpenReply(uint32_t status);

// Whether a file name names a control device ("\\.\" and a name ending in
// "filter", any case, with no further separators).
bool IsFilterDeviceName(LPCWSTR name);
// The Linux path of a control device's socket, for "\\.\nbfilter" or
// "nbfilter" alike: <machine root>/run/devices/nbfilter. Empty (and the last
// error set) for a name that can't be one.
std::string FilterDeviceSocketPath(const std::wstring& deviceName);

// The Win32 error code for an NTSTATUS of a failed request.
DWORD FilterStatusToWin32Error(uint32_t status);

}  // namespace filterdevice
}  // namespace platform
