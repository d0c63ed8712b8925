#include "uicommon/OpenUrl.h"

#include <wx/utils.h>

namespace {

const char kOpener[] = "xdg-open";
const char kFileScheme[] = "file";

bool LaunchDetached(const std::vector<wxString>& argv) {
  // wxExecute takes a null-terminated array of C strings; the strings live
  // as long as the call, which copies them into the child.
  std::vector<wxCharBuffer> words;
  words.reserve(argv.size());
  for (const wxString& word : argv) words.push_back(word.utf8_str());
  std::vector<const char*> pointers;
  pointers.reserve(words.size() + 1);
  for (const wxCharBuffer& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  return wxExecute(pointers.data(), wxEXEC_ASYNC) > 0;
}

UrlLauncher& CurrentLauncher() {
  static UrlLauncher launcher = LaunchDetached;
  return launcher;
}

// RFC 3986's scheme: a letter, then letters, digits, '+', '-' or '.'. A
// scheme of that form can never start with '-', so xdg-open cannot take the
// link for one of its options.
bool IsScheme(const wxString& text) {
  if (text.empty() || !wxIsalpha(text[0])) return false;
  for (wxUniChar c : text) {
    if (!(c.IsAscii() && (wxIsalnum(c) || c == '+' || c == '-' || c == '.'))) return false;
  }
  return true;
}

}  // namespace

UrlLauncher SetUrlLauncher(UrlLauncher launcher) {
  UrlLauncher previous = std::move(CurrentLauncher());
  CurrentLauncher() = launcher ? std::move(launcher) : UrlLauncher(LaunchDetached);
  return previous;
}

bool LaunchProgram(const std::vector<wxString>& argv) { return CurrentLauncher()(argv); }

void OpenUrl(const wxString& link) {
  const int colon = link.Find(':');
  if (colon == wxNOT_FOUND) return;
  const wxString scheme = link.Left(colon);
  if (!IsScheme(scheme)) return;
  if (scheme == kFileScheme) {
    size_t start = colon + 1;
    while (start < link.length() && (link[start] == '/' || link[start] == '\\')) ++start;
    if (start == link.length()) return;
    CurrentLauncher()({kOpener, "/" + link.Mid(start)});
    return;
  }
  CurrentLauncher()({kOpener, link});
}
