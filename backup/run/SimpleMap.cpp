/*
 * Builds the text map of backup sets and files and delivers it either as one string or as a file
 * on disk. Both entry points share one formatter that passes its text to a callback, so their
 * output has the same form. The category pass comes first and works out each listed set's type;
 * the file pass then turns set indexes into row ids by position in the configuration's list. The
 * membership's indexes must therefore refer to that list in its present order.
 */
#include "backup/run/SimpleMap.h"

#include "backup/run/RunLogTexts.h"
#include "backup/vss/VssSession.h"
#include "common/foundation/SystemErrorLog.h"
#include "common/settings/BackupSet.h"
#include "common/settings/ConfigurationStore.h"
#include "common/settings/FileLocations.h"
#include "common/settings/MachineIdentity.h"
#include "common/streams/wxWin32OutputStream.h"
#include "platform/errors.h"
#include "platform/files.h"

#include <wx/stream.h>

#include <cinttypes>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr char kCategoriesHeader[] = "CATEGORIES\n";
constexpr char kFilesHeader[] = "\nFILES\n";

std::string Utf8(const wxString& text) {
  const wxScopedCharBuffer bytes = text.utf8_str();
  return std::string(bytes.data(), bytes.length());
}

// A negative writerFailure marks a failed writer; it starts at zero, so a selection that reports
// nothing counts as a snapshot set.
unsigned SetType(const BackupSet& set, VssSession* session) {
  if (!session) return kSetMapOrdinarySet;
  int32_t writerFailure = 0;
  if (!session->SelectComponentsFromPaths(set, &writerFailure)) return kSetMapOrdinarySet;
  return writerFailure < 0 ? kSetMapFailedSnapshotSet : kSetMapSnapshotSet;
}

}  // namespace

wxString SetDisplayName(const BackupSet& set, const wxString& installLanguage) {
  auto found = set.names.find(installLanguage);
  if (found != set.names.end()) return found->second;
  // For "de-AT" the lookups are "de-AT", then "de". Without a hyphen BeforeFirst returns the whole
  // string, so this lookup just misses again.
  const wxString primary = installLanguage.BeforeFirst('-');
  found = set.names.find(primary);
  if (found != set.names.end()) return found->second;
  return set.name;
}

namespace {

// The map's bytes in pieces of about this size, so a map of many files is
// never held whole.
constexpr size_t kPieceBytes = 64 * 1024;

// Hands the map's bytes to `write` piece by piece, in order.
void FormatSimpleMapPieces(const ConfigurationStore& configuration, const SetMembershipMap& membership,
                           VssSession* session, const std::function<void(const std::string&)>& write) {
  std::string out = kCategoriesHeader;
  const BackupSetList* sets = configuration.sets ? &configuration.sets->sets : nullptr;
  const wxString language = GetInstallLanguage();
  // The longest text is a 20-character id, a colon, 8 hex digits and a bar: 30 characters plus the
  // terminator.
  char number[64];
  if (sets) {
    for (const BackupSet& set : *sets) {
      if (!set.selected || set.excluded) continue;
      std::snprintf(number, sizeof number, "%lld:%x|", static_cast<long long>(set.id), SetType(set, session));
      out += number;
      out += Utf8(SetDisplayName(set, language));
      out += '\n';
    }
  }
  out += kFilesHeader;
  membership.ForEachInPathOrder([&](const wxString& path, const std::vector<uint16_t>& indexes) {
    out += Utf8(path);
    out += '|';
    bool first = true;
    // With sets of ids 4, 5 and 6, indexes 0, 9, 2 give "4,6": the flag changes only after a valid
    // index, so a skipped one leaves no stray comma.
    for (uint16_t index : indexes) {
      // An index the configuration no longer has names no set.
      if (!sets || index >= sets->size()) continue;
      if (!first) out += ',';
      first = false;
      std::snprintf(number, sizeof number, "%lld", static_cast<long long>((*sets)[index].id));
      out += number;
    }
    out += '\n';
    // Checked only after a full line, so a piece can exceed the limit but never splits a line.
    if (out.size() >= kPieceBytes) {
      write(out);
      out.clear();
    }
  });
  if (!out.empty()) write(out);
}

}  // namespace

std::string FormatSimpleMap(const ConfigurationStore& configuration, const SetMembershipMap& membership,
                            VssSession* session) {
  std::string bytes;
  FormatSimpleMapPieces(configuration, membership, session, [&bytes](const std::string& piece) { bytes += piece; });
  return bytes;
}

void WriteSimpleMap(const ConfigurationStore& configuration, const SetMembershipMap& membership,
                    VssSession* session) {
  const wxString path = GetDataFilePath(kDataSetMap);
  HANDLE file = path.empty() ? INVALID_HANDLE_VALUE
                             : CreateFileW(path.wc_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    // With an empty path CreateFileW never ran, so GetLastError would hold an unrelated code.
    LogSystemError(path.empty() ? ERROR_PATH_NOT_FOUND : GetLastError(), run_text::kSimpleMapCreateFailed);
    return;
  }
  wxWin32OutputStream stream(file, true);
  // Declared after the stream it wraps, so it is destroyed first.
  wxBufferedOutputStream buffered(static_cast<wxOutputStream&>(stream));
  FormatSimpleMapPieces(configuration, membership, session,
                        [&buffered](const std::string& piece) { buffered.Write(piece.data(), piece.size()); });
  buffered.Sync();
}
