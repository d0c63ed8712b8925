// brandinfo: shows what the branding module beside this program says about
// the product, one value a line:
//   the product prefix
//   the product name
//   the product key name (the settings' registry key name)
//   the product version with "."
//   the product version with the user's decimal separator
// Exit codes: 0 done, 1 the framework did not start, 2 the branding module is
// missing or was refused (a message on standard error says which file and why).
#include "common/foundation/OemResources.h"
#include "platform/errors.h"
#include "platform/messages.h"
#include "platform/resources.h"
#include "platform/system.h"

#include <wx/init.h>
#include <wx/string.h>

#include <cstdio>
#include <vector>

namespace {

constexpr int kExitNoFramework = 1;
constexpr int kExitNoBrandingModule = 2;

// Where the branding module is looked for: beside this program.
wxString ExpectedModulePath() {
  std::vector<wchar_t> buffer(MAX_PATH);
  DWORD length = 0;
  while ((length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()))) == buffer.size()) {
    buffer.resize(buffer.size() * 2);
  }
  const wxString program(buffer.data(), length);
  return program.BeforeLast(L'\\') + L"\\oem.dll";
}

void PrintLine(const wxString& text) { std::printf("%s\n", static_cast<const char*>(text.utf8_str())); }

}  // namespace

int main() {
  platform::SetUtf8Locale();
  wxInitializer framework;
  if (!framework.IsOk()) {
    std::fprintf(stderr, "brandinfo: cannot initialise the framework\n");
    return kExitNoFramework;
  }

  LoadOemResources(false);
  if (!IsOemModuleLoaded()) {
    const DWORD error = GetLastError();
    const wxString message = wxString::Format("brandinfo: cannot load the branding module %s: %s (error %lu)",
                                              ExpectedModulePath(), wxString(platform::Win32ErrorMessage(error)),
                                              static_cast<unsigned long>(error));
    std::fprintf(stderr, "%s\n", static_cast<const char*>(message.utf8_str()));
    return kExitNoBrandingModule;
  }
  LoadBrandingSettings(-1);

  const wchar_t* productName = GetOemString(kOemProductName);
  PrintLine(GetOemCodeName());
  PrintLine(productName ? productName : L"");
  PrintLine(FormatOemString(kOemProductKeyName, GetOemCodeName()));
  PrintLine(FormatProductVersion(".", false));
  PrintLine(FormatProductVersion("", true));

  UnloadOemResources();
  return 0;
}
