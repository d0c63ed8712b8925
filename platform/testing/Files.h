// Files for tests: bytes in and out, and the Windows path the system would
// use for a file a test made.
#pragma once

#include <cstdint>
#include <string>

namespace platform {
namespace testing {

// The whole file; empty when it can't be read.
std::string ReadFileBytes(const std::string& path);

// Replaces the file's contents with the bytes.
void WriteFileBytes(const std::string& path, const std::string& bytes);

// Sets the file's last access and last write times (seconds since 1970).
void SetFileTimes(const std::string& path, int64_t accessSeconds, int64_t writeSeconds);

// The Windows path of a Linux path, through the drive map; a path no drive
// covers fails the test.
std::wstring WindowsPathOf(const std::string& linuxPath);

}  // namespace testing
}  // namespace platform
