// The service host program: loads the service library beside itself, calls
// its DllWinMain on the main thread and ends the process with what it
// returns. Everything else is the library's.
#include "platform/crash.h"
#include "platform/errors.h"
#include "platform/resources.h"
#include "platform/security.h"
#include "platform/system.h"

#include <cstdio>

namespace {

typedef int (*DllWinMainFunction)();

constexpr int kExitNoLibrary = 4;

}  // namespace

int main() {
  platform::SetUtf8Locale();
  HMODULE library = LoadLibraryW(L"backup.dll");
  const auto entry = library ? reinterpret_cast<DllWinMainFunction>(reinterpret_cast<void (*)()>(GetProcAddress(library, "DllWinMain"))) : nullptr;
  if (entry == nullptr) {
    std::fprintf(stderr, "The service library can't be loaded (%u)\n", static_cast<unsigned>(GetLastError()));
    return kExitNoLibrary;
  }
  const int result = entry();
  std::fflush(stdout);
  std::fflush(stderr);
  // Threads of the library may still be winding down: the process ends at
  // once, as a Windows process does when its main function returns.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(result));
  return result;
}
