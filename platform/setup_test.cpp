/*
 * Reads the ImageState value from the registry and checks that it follows a marker file under the
 * machine root: complete without the file, generalize-reseal while it exists, and complete again
 * once it is removed.
 */
#include "platform/setup.h"

#include "platform/registry.h"
#include "platform/root.h"
#include "platform/scoped.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {
namespace setup_tests {

std::wstring ImageState() {
  platform::ScopedRegKey key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, platform::kSetupStateKeyPath, 0, KEY_READ, key.Out()) != ERROR_SUCCESS)
    return L"(no key)";
  wchar_t value[128] = {};
  DWORD size = sizeof value;
  DWORD type = 0;
  if (RegQueryValueExW(key.Get(), L"ImageState", nullptr, &type, reinterpret_cast<LPBYTE>(value), &size) != ERROR_SUCCESS)
    return L"(no value)";
  return value;
}

TEST(SetupState, ImageStateFollowsTheFirstBootMarker) {
  EXPECT_EQ(ImageState(), L"IMAGE_STATE_COMPLETE");
  const std::string marker = platform::MachineRootFile(platform::kFirstBootMarker);
  // The temporary stream closes at the end of this statement, so the file exists before the next
  // registry read.
  std::ofstream(marker) << "\n";
  EXPECT_EQ(ImageState(), L"IMAGE_STATE_GENERALIZE_RESEAL_TO_OOBE");
  std::remove(marker.c_str());
  EXPECT_EQ(ImageState(), L"IMAGE_STATE_COMPLETE");
}

}  // namespace setup_tests
}  // namespace
