// Fuzz target of the PE resource reader: the input is a module file, loaded
// as a data file. Whatever its bytes, the load either fails with
// ERROR_BAD_EXE_FORMAT or gives a module whose every resource found by
// enumeration lies within the module and reads whole; the version
// resource's size and copy agree.
//
// Built with clang -fsanitize=fuzzer this file is a libFuzzer target; the
// shared driver of platform/testing runs it without libFuzzer.
#include "platform/errors.h"
#include "platform/resources.h"
#include "platform/testing/FuzzSupport.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void Check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "resource fuzz check failed: %s\n", what);
  std::abort();
}

// Each resource's bytes, all read, so a size or offset that lies is a read
// outside the module.
uint32_t g_sum = 0;
int g_found = 0;

BOOL OnLanguage(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language, LONG_PTR) {
  // A bound on the work of one input: a directory may claim many entries.
  if (++g_found > 4096) return FALSE;
  HRSRC resource = FindResourceExW(module, type, name, language);
  Check(resource != nullptr, "an enumerated resource is found");
  HGLOBAL data = LoadResource(module, resource);
  const DWORD size = SizeofResource(module, resource);
  Check(data != nullptr, "an enumerated resource loads");
  const auto* bytes = static_cast<const uint8_t*>(LockResource(data));
  for (DWORD i = 0; i < size; ++i) g_sum += bytes[i];
  return TRUE;
}

BOOL OnName(HMODULE module, LPCWSTR type, LPWSTR name, LONG_PTR param) {
  EnumResourceLanguagesW(module, type, name, OnLanguage, param);
  return g_found <= 4096;
}

const std::wstring& ModulePath() {
  static const std::wstring path = platform::testing::FuzzScratchWindowsPath("module.dll");
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::testing::InitializeFuzzTarget();
  ModulePath();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::testing::WriteFuzzScratchFile("module.dll", data, size);
  const wchar_t* path = ModulePath().c_str();
  HMODULE module = LoadLibraryExW(path, nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (module == nullptr) {
    Check(GetLastError() == ERROR_BAD_EXE_FORMAT, "a broken module is refused as no valid PE file");
    return 0;
  }
  g_found = 0;
  const WORD types[] = {1, 2, 3, 4, 5, 6, 10, 12, 14, 16, 24};
  for (WORD type : types) EnumResourceNamesW(module, MAKEINTRESOURCEW(type), OnName, 0);
  EnumResourceNamesW(module, L"LOGO", OnName, 0);
  FindResourceW(module, MAKEINTRESOURCEW(1), RT_STRING);
  FindResourceExW(module, RT_VERSION, MAKEINTRESOURCEW(1), 0x0409);
  Check(FreeLibrary(module) == TRUE, "a loaded module is freed");

  DWORD handle = 1;
  const DWORD versionSize = GetFileVersionInfoSizeW(path, &handle);
  if (versionSize != 0) {
    Check(handle == 0, "the version handle is 0");
    std::vector<uint8_t> version(versionSize);
    Check(GetFileVersionInfoW(path, 0, versionSize, version.data()) == TRUE, "a version resource that has a size reads");
    // A buffer too small takes the first bytes.
    if (versionSize > 1) GetFileVersionInfoW(path, 0, versionSize / 2, version.data());
  }
  return 0;
}
