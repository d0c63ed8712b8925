/*
 * Helpers for tests that read and write whole files in binary mode, set file times and translate
 * paths, reporting a failed time change or translation through gtest.
 */
#include "platform/testing/Files.h"

#include "platform/paths.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

namespace platform {
namespace testing {

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void SetFileTimes(const std::string& path, int64_t accessSeconds, int64_t writeSeconds) {
  // utimensat takes the access time first and the write time second; both get 0 nanoseconds.
  const struct timespec times[2] = {{static_cast<time_t>(accessSeconds), 0}, {static_cast<time_t>(writeSeconds), 0}};
  // A failed ASSERT_EQ returns from this function only, so the calling test runs on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::wstring WindowsPathOf(const std::string& linuxPath) {
  std::wstring windowsPath;
  EXPECT_TRUE(LinuxPathToWindows(linuxPath, windowsPath)) << linuxPath;
  return windowsPath;
}

}  // namespace testing
}  // namespace platform
