#include "uicommon/MessageCatalogue.h"

#include "common/foundation/DataHelpers.h"
#include "common/foundation/OemResources.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/MachineIdentity.h"
#include "uicommon/OemUiResources.h"

#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>

namespace {

// A code written as a 32-bit pattern: the negative codes of the service's
// groups of failures (0x80000000 and up, 0xF0000000 and up ...).
constexpr int32_t Pattern(uint32_t bits) { return static_cast<int32_t>(bits); }

// A run of codes, ascending, whose message and description numbers rise by
// 2 from one code to the next.
struct CatalogueRow {
  int32_t firstCode;
  int32_t lastCode;
  UINT firstMessage;
  UINT firstDescription;
};

constexpr UINT kNumberStep = 2;

const CatalogueRow kCatalogue[] = {
    {0, 17, 1382, 1383},
    {18, 18, 1737, 1738},
    {19, 19, 1780, 1781},
    {20, 20, 8004, 8005},
    {-1, -1, 1418, 1419},
    {-2, -2, 1420, 1421},
    {-16, -3, 1524, 1525},
    {-18, -18, 1552, 1553},
    {-17, -17, 1554, 1555},
    {-32, -19, 1496, 1497},
    {-33, -33, 1756, 1757},
    {-34, -34, 1782, 1783},
    {-35, -35, 1786, 1787},
    {-36, -36, 1845, 1846},
    {-37, -37, 1857, 1858},
    {-38, -38, 1859, 1860},
    {-39, -39, 1898, 1899},
    {-40, -40, 1896, 1897},
    {-41, -41, 20007, 20008},
    {-42, -42, 1892, 1893},
    {-43, -43, 20001, 20002},
    {-44, -44, 1894, 1895},
    {-45, -45, 20009, 20010},
    {-46, -46, 20025, 20026},
    {-255, -252, 1488, 1489},
    {Pattern(0x80000000), Pattern(0x80000005), 1422, 1423},
    {Pattern(0x80000006), Pattern(0x80000006), 1754, 1755},
    {Pattern(0x8000000F), Pattern(0x80000017), 1434, 1435},
    {Pattern(0x80000018), Pattern(0x80000018), 1761, 1762},
    {Pattern(0x80000019), Pattern(0x80000019), 1853, 1854},
    {Pattern(0x8000001A), Pattern(0x8000001A), 1855, 1856},
    {Pattern(0x8000001B), Pattern(0x8000001B), 8000, 8001},
    {Pattern(0x8000001C), Pattern(0x8000001C), 8002, 8003},
    {Pattern(0x8000001D), Pattern(0x8000001D), 20116, 20117},
    {Pattern(0xF0000001), Pattern(0xF0000008), 1452, 1453},
    {Pattern(0xFF000000), Pattern(0xFF000005), 1476, 1477},
    {Pattern(0xFFF00001), Pattern(0xFFF00003), 1468, 1469},
    {Pattern(0xFFF00004), Pattern(0xFFF00004), 20023, 20024},
    // The two newest codes have their description numbered below the message.
    {-48, -48, 20229, 20228},
    {-49, -49, 20243, 20242},
};

// Calls visit(code, message number, description number) for every code of
// the catalogue.
template <typename Visit>
void ForEachCatalogueCode(Visit visit) {
  for (const CatalogueRow& row : kCatalogue) {
    UINT offset = 0;
    for (int64_t code = row.firstCode; code <= row.lastCode; ++code, offset += kNumberStep) {
      visit(static_cast<int32_t>(code), row.firstMessage + offset, row.firstDescription + offset);
    }
  }
}

const char* const kEnglishLanguages[] = {"en-US", "en"};
const char* const kVersionSeparator = ".";
const char* const kUnknownResultFormat = "0x%08x";

typedef std::map<int32_t, UINT> TextNumbers;

// Made once under the catalogue's lock and never changed afterwards, so
// every thread that has passed BuildMessageCatalogue reads them unlocked.
std::unique_ptr<const TextNumbers> g_messageNumbers;
std::unique_ptr<const TextNumbers> g_descriptionNumbers;
int g_buildCount = 0;

// Created by the first caller of the process; the static-initialisation
// guard makes concurrent first callers wait for it.
std::mutex& CatalogueLock() {
  static std::mutex lock;
  return lock;
}

// The number of the code's text in the map, or 0 when the code isn't known.
UINT Lookup(const TextNumbers& numbers, int32_t result) {
  const auto found = numbers.find(result);
  return found == numbers.end() ? 0 : found->second;
}

wxString OemText(UINT id, const wxArrayString* languages = nullptr) {
  const wchar_t* text = GetOemString(id, languages);
  return text != nullptr ? wxString(text) : wxString();
}

}  // namespace

void BuildMessageCatalogue() {
  const std::lock_guard<std::mutex> hold(CatalogueLock());
  if (!g_messageNumbers) {
    auto numbers = std::make_unique<TextNumbers>();
    ForEachCatalogueCode([&](int32_t code, UINT message, UINT) { (*numbers)[code] = message; });
    g_messageNumbers = std::move(numbers);
    ++g_buildCount;
  }
  if (!g_descriptionNumbers) {
    auto numbers = std::make_unique<TextNumbers>();
    ForEachCatalogueCode([&](int32_t code, UINT, UINT description) { (*numbers)[code] = description; });
    g_descriptionNumbers = std::move(numbers);
  }
}

wxString GetResultMessage(int32_t result) {
  BuildMessageCatalogue();
  const UINT number = Lookup(*g_messageNumbers, result);
  if (number == 0) return OemText(kOemUnknownResultMessage);
  return FormatOemString(number, OemText(kOemProductNameInMessages));
}

wxString GetResultDescription(int32_t result, const wxArrayString* languages, bool plain) {
  BuildMessageCatalogue();
  const UINT number = Lookup(*g_descriptionNumbers, result);
  if (number == 0) return wxString::Format(kUnknownResultFormat, static_cast<uint32_t>(result));
  const wxString pattern = OemText(number, languages);
  if (pattern.empty()) return wxString();
  return FormatMessageText(pattern, plain ? wxString() : OemText(kOemDescriptionInsert));
}

wxString GetResultDescriptionInEnglish(int32_t result) {
  wxArrayString english;
  for (const char* tag : kEnglishLanguages) english.Add(tag);
  return GetResultDescription(result, &english, true);
}

wxString BuildSupportInfo() {
  return FormatOemString(kOemSupportInfoFormat, FormatProductVersion(kVersionSeparator, true),
                         Sha1HexOfString(QualifyUserName(GetAccountUserName())), GetMachineId());
}

wxString BuildResultHelpUrl(int32_t result) {
  // The first of the module's languages that describes the result; the
  // last one tried stays when none does.
  wxString language;
  wxString localized;
  for (const wxString& tag : GetOemLanguages()) {
    language = tag;
    const wxArrayString one(1, &tag);
    localized = GetResultDescription(result, &one, false);
    if (!localized.empty()) break;
  }
  return FormatOemString(kOemHelpLinkFormat, OemText(kOemHelpLinkBase), GetResultDescriptionInEnglish(result),
                         BuildSupportInfo(), localized, language);
}

std::vector<UINT> MessageCatalogueTextIds() {
  std::vector<UINT> ids;
  ForEachCatalogueCode([&](int32_t, UINT message, UINT description) {
    ids.push_back(message);
    ids.push_back(description);
  });
  for (const UINT id : {kOemProductNameInMessages, kOemHelpLinkBase, kOemSupportInfoFormat, kOemHelpLinkFormat,
                        kOemDescriptionInsert, kOemUnknownResultMessage}) {
    ids.push_back(id);
  }
  return ids;
}

namespace message_catalogue_detail {

int CatalogueBuildCount() {
  const std::lock_guard<std::mutex> hold(CatalogueLock());
  return g_buildCount;
}

}  // namespace message_catalogue_detail
