// Fuzz target of the set definition file reader: the input is a file's
// bytes, imported into a list that already holds two sets. Whatever the
// bytes, the import answers with one of its results; a failed import leaves
// the list exactly as it was, and a successful one keeps every set whole:
// a name, a guid in its stored form, and a selection.
//
// Built with clang -fsanitize=fuzzer this file is a libFuzzer target; the
// shared driver of platform/testing runs it without libFuzzer.
#include "common/settings/BackupSet.h"
#include "common/settings/SetDefinitionFile.h"
#include "platform/testing/FuzzSupport.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void Check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "set definition fuzz check failed: %s\n", what);
  std::abort();
}

BackupSetList ExistingSets() {
  BackupSetList sets(2);
  sets[0].name = "Existing";
  sets[0].guid = "00000000-0000-0000-0000-000000000001";
  sets[0].AddPath("C:\\existing", 0x120);
  sets[1].name = "Music";
  sets[1].guid = "00000000-0000-0000-0000-000000000002";
  sets[1].AddPath("D:\\music", 0x120);
  return sets;
}

bool SameSets(const BackupSetList& a, const BackupSetList& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].guid != b[i].guid || a[i].rules.GetCount() != b[i].rules.GetCount()) return false;
  }
  return true;
}

// 8-4-4-4-12 lower-case hexadecimal digits.
bool IsStoredGuid(const wxString& guid) {
  if (guid.length() != 36) return false;
  for (size_t i = 0; i < guid.length(); ++i) {
    const wxUniChar c = guid[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::testing::InitializeFuzzTarget();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const BackupSetList before = ExistingSets();
  BackupSetList sets = before;
  const int32_t result = ImportSetDefinition("fuzz.def", bytes, sets);
  Check(result == settings_result::kResultSuccess || result == settings_result::kResultSetFileNameTaken ||
            result == settings_result::kResultSetFileInvalid || result == settings_result::kResultSetFileBadCharset,
        "the import answers with one of its results");
  if (result != settings_result::kResultSuccess) {
    Check(SameSets(sets, before), "a refused file leaves the list as it was");
    return 0;
  }
  for (const BackupSet& set : sets) {
    Check(!set.name.empty(), "every set has a name");
    Check(IsStoredGuid(set.guid), "every set has a guid in its stored form");
    Check(!set.fileSelection.IsEmpty() || !set.vssSelection.IsEmpty(), "every set selects something");
  }
  return 0;
}
