#include "platform/testing/Files.h"

#include "platform/paths.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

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

std::wstring WindowsPathOf(const std::string& linuxPath) {
  std::wstring windowsPath;
  EXPECT_TRUE(LinuxPathToWindows(linuxPath, windowsPath)) << linuxPath;
  return windowsPath;
}

}  // namespace testing
}  // namespace platform
