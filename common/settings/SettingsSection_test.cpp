/*
 * Exercises SettingsSection against a registry held below a test machine root, mostly by setting
 * two views against each other: what the section says and what bare RegistryKey objects read or
 * write behind its back. Raw writes done before a section is built need no waiting, because its
 * caches start empty. Raw writes done afterwards follow a fixed order: the section reads, a
 * ChangeWaiter is armed, the change is made, the waiter is awaited, and the section reads again.
 * Checks that need another process or another user run this same test program as a child, which
 * picks its role from an environment variable and shares the parent's machine root.
 */
#include "common/settings/SettingsSection.h"

#include "common/foundation/OemResources.h"
#include "common/foundation/ThreadLogNull.h"
#include "common/testing/BufferBytes.h"
#include "common/testing/CapturingLog.h"
#include "common/testing/ScopedBranding.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "platform/scoped.h"
#include "platform/security.h"
#include "platform/system.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/FixtureAccounts.h"
#include "platform/testing/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using testing_support::BufferOf;
using testing_support::BytesOf;
using testing_support::CapturingLog;
using testing_support::ScopedBranding;

// RunChild sets both variables and DISABLED_Role reads them; with either one unset, the role skips
// itself instead of touching a registry.
constexpr const char* kChildRoleVariable = "SETTINGS_SECTION_TEST_ROLE";
constexpr const char* kSectionRootVariable = "SETTINGS_SECTION_TEST_ROOT";
// The secret a child process stores for the parent.
const wchar_t* const kChildSecret = L"an\u00f6ther pr\u00f6cess's secret";
using platform::testing::kNobodyUid;

// Builds the same path as the SettingsSection constructor, so a bare key and a section of that
// name address one registry key.
wxString MachineSection(const wxString& section) { return GetMachineRegistryPath() + "\\" + section; }
wxString UserSection(const wxString& section) { return GetUserRegistryPath() + "\\" + section; }

// Registry access that bypasses every section.
void WriteDword(const wxString& path, const wxString& name, DWORD value) {
  // A failed ASSERT leaves only this helper: the calling test is marked as failed but runs on.
  RegistryKey key(path);
  ASSERT_TRUE(key.Create());
  ASSERT_TRUE(key.SetDwordValue(name, value));
}

void WriteString(const wxString& path, const wxString& name, const wxString& value) {
  RegistryKey key(path);
  ASSERT_TRUE(key.Create());
  ASSERT_TRUE(key.SetStringValue(name, value));
}

// Stores the bytes exactly as given under the type given, which lets a test plant values the typed
// setters would not write, such as a text with extra terminators.
void WriteRaw(const wxString& path, const wxString& name, DWORD type, const std::string& bytes) {
  RegistryKey key(path);
  ASSERT_TRUE(key.Create());
  ASSERT_TRUE(key.SetBinaryValue(name, BufferOf(bytes), type));
}

// Takes the characters as they lie in memory, embedded nulls included. No terminator is added, so
// the caller spells it out: std::wstring(L"5\0", 2) gives two wide characters, the digit and its
// terminator.
std::string WideBytes(const std::wstring& text) {
  return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
}

// REG_NONE stands for a value that could not be read. The log is silenced because a failed read on
// a bare key is otherwise reported.
DWORD RawType(const wxString& path, const wxString& name) {
  RegistryKey key(path);
  ThreadLogNull quiet;
  MemoryBuffer data(0);
  DWORD type = REG_NONE;
  return key.QueryBinaryValue(name, data, &type) ? type : REG_NONE;
}

// The marker text matches none of the expected byte strings, so a missing value shows up in the
// failure message as such and not as an empty one.
std::string RawBytes(const wxString& path, const wxString& name) {
  RegistryKey key(path);
  MemoryBuffer data(0);
  return key.QueryBinaryValue(name, data) ? BytesOf(data) : std::string("<missing>");
}

bool RawHasValue(const wxString& path, const wxString& name) { return RegistryKey(path).HasValue(name); }

// The layer delivers change notifications from a thread of its own, so a
// change made through another key object (or in another process) reaches a
// section's watch a moment later. A waiter armed after the section's watch
// (after the section's last read of that scope) is signalled in the same
// pass over the watches as the section, and after it.
class ChangeWaiter {
 public:
  // Arms one watch on the key at construction. A change made before that is not seen and would
  // leave Wait to run into its time limit, so the waiter has to exist before the write. Failures
  // are added rather than asserted because a constructor can't use the fatal assertions.
  explicit ChangeWaiter(const wxString& path) : m_event(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    // Serves only to split the path into its root and the key name below it.
    const RegistryKey name(path);
    if (RegOpenKeyExW(name.GetRoot(), name.GetKeyName().wc_str(), 0, KEY_NOTIFY, m_key.Out()) != ERROR_SUCCESS ||
        RegNotifyChangeKeyValue(m_key.Get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET, m_event.Get(), TRUE) != ERROR_SUCCESS)
      ADD_FAILURE() << "can't watch " << path;
  }
  ChangeWaiter(const ChangeWaiter&) = delete;
  ChangeWaiter& operator=(const ChangeWaiter&) = delete;

  // A generous bound only against a hang: the change is already made.
  bool Wait() {
    // Good for one change: the watch is not armed again and the key is closed below, while the
    // manual-reset event stays signalled. A second change needs a new waiter.
    const bool signalled = WaitForSingleObject(m_event.Get(), 60000) == WAIT_OBJECT_0;
    // Closing takes the registry's lock, which the watcher holds for its
    // whole pass: every watch of that pass has been signalled by now.
    m_key.Reset();
    return signalled;
  }

 private:
  // Declared ahead of the key because members are destroyed in reverse order, which closes the key
  // while the event it signals still exists.
  platform::ScopedHandle m_event;
  platform::ScopedRegKey m_key;  // closed before the event
};

wxArrayString Strings(std::initializer_list<const char*> items) {
  wxArrayString list;
  for (const char* item : items) list.push_back(item);
  return list;
}

// Runs one role of SettingsSectionChild.DISABLED_Role in a child process on
// this test's machine root. True when the role ran and all its checks held.
bool RunChild(const std::string& role, bool asNobody = false) {
  // The child learns the machine root through a variable of this test's own, and the role then
  // puts it in place for the platform layer before it opens a section.
  platform::testing::ProcessOptions options;
  options.environment = {
      {kChildRoleVariable, role}, {kSectionRootVariable, platform::MachineRootPath()}, {"TMPDIR", "/tmp"}};
  if (asNobody) options.user = kNobodyUid;
  return platform::testing::RunChildTest("SettingsSectionChild.DISABLED_Role", options, "child role " + role);
}

class SettingsSectionTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test compares registry paths
  // built without a code name.
  void SetUp() override {
    ASSERT_TRUE(IsOemModuleLoaded());
    ASSERT_STRNE(GetOemCodeName(), L"");
    // Root's profile folder inside the machine root, for data protection in
    // user scope.
    ASSERT_FALSE(platform::EnsureMachineRootDirectory("users/root", 0700).empty());
  }

  // A member, so it is in place before SetUp checks the module and stays until the test is over.
  ScopedBranding m_branding;
};

// ---------------------------------------------------------------------------
// Keys and encodings

TEST_F(SettingsSectionTest, KeysLiveUnderTheProductKey) {
  const wxString product = GetOemCodeName();
  // The branding names the key after the product prefix.
  EXPECT_EQ(GetMachineRegistryPath(), "HKLM\\Software\\" + product);
  EXPECT_EQ(GetUserRegistryPath(), "HKCU\\Software\\" + product);
  // One key serves every section. The section's name goes into the value name instead, as in
  // "options.pelufactor".
  EXPECT_EQ(GetForcedRegistryPath(), "HKLM\\Software\\" + product + "\\forced");

  SettingsSection section("options", false);
  EXPECT_EQ(section.GetSectionName(), "options");
  EXPECT_EQ(section.GetMachineKey().GetName(), "HKLM\\Software\\" + product + "\\options");
  EXPECT_EQ(section.GetUserKey().GetName(), "HKCU\\Software\\" + product + "\\options");
  // Both section keys exist from the start, so that readers without write
  // access find them.
  EXPECT_TRUE(RegistryKey::KeyExists(HKEY_LOCAL_MACHINE, "Software\\" + product + "\\options"));
  EXPECT_TRUE(RegistryKey::KeyExists(HKEY_CURRENT_USER, "Software\\" + product + "\\options"));
}

// Plants one value per storage type and reads each through several typed reads, to pin which types
// a read accepts and which fall through to the default.
TEST_F(SettingsSectionTest, StoredValuesReadAsTheirKindAllows) {
  // REG_EXPAND_SZ texts are expanded when read, so "%SETTINGS_TEST_DIR%\logs" has to come back as
  // "C:\data\logs".
  const platform::testing::ScopedEnvironment variable("SETTINGS_TEST_DIR", "C:\\data");
  const wxString path = MachineSection("options");
  WriteDword(path, "dword", 7);
  WriteDword(path, "zero", 0);
  WriteRaw(path, "bigendian", REG_DWORD_BIG_ENDIAN, std::string("\0\0\0\5", 4));
  WriteString(path, "five", "5");
  WriteString(path, "minusone", "-1");
  WriteString(path, "empty", "");
  WriteString(path, "letters", "letters");
  WriteString(path, "apples", "42 apples");
  WriteString(path, "largest", "9223372036854775807");
  WriteRaw(path, "expand", REG_EXPAND_SZ, WideBytes(std::wstring(L"%SETTINGS_TEST_DIR%\\logs") + L'\0'));
  // Six wide characters, the last three of them nulls; the text read must end at "abc".
  WriteRaw(path, "padded", REG_SZ, WideBytes(std::wstring(L"abc\0\0\0", 6)));
  {
    RegistryKey key(path);
    ASSERT_TRUE(key.SetMultiStringValue("multi", Strings({"a", "b"})));
  }
  WriteRaw(path, "binary", REG_BINARY, std::string("\1\2\3\4", 4));

  // Built after the raw writes, so nothing is cached yet and no change notification has to be
  // awaited.
  SettingsSection section("options", false);
  struct IntCase {
    const char* name;
    int32_t expected;
  } ints[] = {
      {"dword", 7}, {"zero", 0}, {"five", -9}, {"binary", -9}, {"multi", -9}, {"absent", -9},
  };
  // The default -9 equals none of the stored numbers, so getting it proves that the read fell
  // through. It is then cached as an integer only and does not disturb the text and list reads of
  // the same names below.
  for (const IntCase& c : ints) EXPECT_EQ(section.GetInt(c.name, -9), c.expected) << c.name;
  EXPECT_NE(section.GetInt("bigendian", -9), -9) << "big-endian DWORDs are integers too";
  // Booleans are integers compared with zero: the stored 7 is true, and the stored 0 wins over a
  // default of true.
  EXPECT_TRUE(section.GetBool("dword", false));
  EXPECT_FALSE(section.GetBool("zero", true));

  struct TextCase {
    const char* name;
    wxString expected;
  } texts[] = {
      {"five", "5"},
      {"empty", ""},
      {"expand", "C:\\data\\logs"},
      {"padded", "abc"},
      {"multi", wxString(L"a\0b", 3)},
      {"dword", "default"},
      {"binary", "default"},
  };
  // The multi-string comes back as one text of three characters, with the null between its items
  // kept and the closing ones dropped.
  for (const TextCase& c : texts) EXPECT_EQ(section.GetString(c.name, "default"), c.expected) << c.name;

  struct ListCase {
    const char* name;
    wxArrayString expected;
  } lists[] = {
      {"multi", Strings({"a", "b"})},
      {"five", Strings({"5"})},
      {"dword", Strings({"default"})},
  };
  for (const ListCase& c : lists) EXPECT_EQ(section.GetStringList(c.name, Strings({"default"})), c.expected) << c.name;

  struct Int64Case {
    const char* name;
    int64_t expected;
  } int64s[] = {
      {"minusone", -1}, {"five", 5},     {"apples", 42}, {"largest", INT64_MAX},
      {"empty", 77},    {"letters", 77}, {"dword", 77},  {"absent", 77},
  };
  // 64-bit numbers share the text cache with GetString. "dword" therefore finds the text "default"
  // kept by the loop above, which holds no number, and gives 77; "absent" has no text at all and
  // gives 77 by the other path. "42 apples" yields 42 because the scan stops at the first
  // character that is no digit.
  for (const Int64Case& c : int64s) EXPECT_EQ(section.GetInt64(c.name, 77), c.expected) << c.name;

  // Bytes are the value's raw data, whatever its type.
  MemoryBuffer bytes(0);
  ASSERT_TRUE(section.QueryBinary(section.GetMachineKey(), "binary", bytes));
  EXPECT_EQ(BytesOf(bytes), std::string("\1\2\3\4", 4));
  // The raw bytes of a text include its terminator, so "5" is two wide characters long.
  ASSERT_TRUE(section.QueryBinary(section.GetMachineKey(), "five", bytes));
  EXPECT_EQ(BytesOf(bytes), WideBytes(std::wstring(L"5\0", 2)));
  EXPECT_FALSE(section.QueryBinary(section.GetMachineKey(), "absent", bytes));
}

// Compares the type and the exact bytes each setter leaves in the registry, since other programs
// read these values without going through this section object.
TEST_F(SettingsSectionTest, WritesUseTheStoredEncodings) {
  SettingsSection section("options", false);
  ASSERT_TRUE(section.SetInt("int", -3));
  ASSERT_TRUE(section.SetBool("bool", true));
  ASSERT_TRUE(section.SetInt64("negative", -5));
  ASSERT_TRUE(section.SetInt64("zero", 0));
  ASSERT_TRUE(section.SetInt64("smallest", INT64_MIN));
  ASSERT_TRUE(section.SetString("text", L"h\u00e9llo"));
  ASSERT_TRUE(section.SetStringList("list", Strings({"a", "b"})));
  ASSERT_TRUE(section.SetStringList("nothing", wxArrayString()));
  ASSERT_TRUE(section.SetBinary("bytes", BufferOf(std::string("\0\1\2", 3))));

  const wxString path = MachineSection("options");
  // Examples of the stored forms: -3 is the DWORD 0xFFFFFFFD, low byte first; INT64_MIN is 20
  // characters and a terminator, hence 21; the list of "a" and "b" ends each item with a null and
  // the list with one more, hence 5; an empty list is a single null.
  struct Case {
    const char* name;
    DWORD type;
    std::string bytes;
  } cases[] = {
      {"int", REG_DWORD, std::string("\xfd\xff\xff\xff", 4)},
      {"bool", REG_DWORD, std::string("\1\0\0\0", 4)},
      {"negative", REG_SZ, WideBytes(std::wstring(L"-5\0", 3))},
      {"zero", REG_SZ, WideBytes(std::wstring(L"0\0", 2))},
      {"smallest", REG_SZ, WideBytes(std::wstring(L"-9223372036854775808\0", 21))},
      {"text", REG_SZ, WideBytes(std::wstring(L"h\u00e9llo\0", 6))},
      {"list", REG_MULTI_SZ, WideBytes(std::wstring(L"a\0b\0\0", 5))},
      {"nothing", REG_MULTI_SZ, WideBytes(std::wstring(L"\0", 1))},
      {"bytes", REG_BINARY, std::string("\0\1\2", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RawType(path, c.name), c.type) << c.name;
    EXPECT_EQ(RawBytes(path, c.name), c.bytes) << c.name;
  }
  EXPECT_EQ(section.GetInt64("smallest", 0), INT64_MIN);
  // A stored empty list is a value and not an absent one, so the default must not replace it.
  EXPECT_EQ(section.GetStringList("nothing", Strings({"default"})), wxArrayString());

  // The user scope writes the user's section only.
  ASSERT_TRUE(section.SetString("text", "mine", true));
  EXPECT_EQ(RawBytes(UserSection("options"), "text"), WideBytes(std::wstring(L"mine\0", 5)));
  EXPECT_EQ(RawBytes(path, "text"), WideBytes(std::wstring(L"h\u00e9llo\0", 6)));
}

// The change notification arrives later from another thread, so a write or a delete has to drop
// the cached copies itself. Each value is first read as its default, then written, then read again
// without waiting.
TEST_F(SettingsSectionTest, AWriteIsSeenAtOnceByTheSectionThatMadeIt) {
  SettingsSection section("options", false);
  for (const bool user : {false, true}) {
    SCOPED_TRACE(user ? "user scope" : "machine scope");
    // Separate names per scope: with shared ones, the user pass would fall back to the texts and
    // lists the machine pass left behind and never see its own defaults.
    const wxString suffix = user ? "-user" : "-machine";
    // Read first, so that each cache holds the default.
    EXPECT_EQ(section.GetInt("i" + suffix, 1, user), 1);
    EXPECT_EQ(section.GetString("s" + suffix, "old", user), "old");
    EXPECT_EQ(section.GetInt64("n" + suffix, 1, user), 1);
    EXPECT_EQ(section.GetStringList("l" + suffix, Strings({"old"}), user), Strings({"old"}));
    ASSERT_TRUE(section.SetInt("i" + suffix, 2, user));
    ASSERT_TRUE(section.SetString("s" + suffix, "new", user));
    ASSERT_TRUE(section.SetInt64("n" + suffix, 2, user));
    ASSERT_TRUE(section.SetStringList("l" + suffix, Strings({"new"}), user));
    EXPECT_EQ(section.GetInt("i" + suffix, 1, user), 2);
    EXPECT_EQ(section.GetString("s" + suffix, "old", user), "new");
    EXPECT_EQ(section.GetInt64("n" + suffix, 1, user), 2);
    EXPECT_EQ(section.GetStringList("l" + suffix, Strings({"old"}), user), Strings({"new"}));
    ASSERT_TRUE(section.DeleteValue("i" + suffix, user));
    // The default 3 differs from the earlier default 1 and from the deleted 2, so a leftover of
    // either would show.
    EXPECT_EQ(section.GetInt("i" + suffix, 3, user), 3);
  }

  // A user-scope read keeps a copy of the machine value it fell back to; a
  // machine write replaces it too.
  ASSERT_TRUE(section.SetInt("shared", 1));
  EXPECT_EQ(section.GetInt("shared", 0, true), 1);
  // Forgetting a name in the machine scope also forgets it in the user scope. Without that, the
  // next user-scope read could still return the copied 1.
  ASSERT_TRUE(section.SetInt("shared", 5));
  EXPECT_EQ(section.GetInt("shared", 0, true), 5);

  // Bytes handed out are the caller's own: changing them leaves the cache.
  ASSERT_TRUE(section.SetBinary("bytes", BufferOf("abc")));
  MemoryBuffer first(0);
  ASSERT_TRUE(section.QueryBinary(section.GetMachineKey(), "bytes", first));
  // Buffer copies share their block, so if the cache handed out its own buffer, the second read
  // would give "Xbc".
  static_cast<char*>(first.GetData())[0] = 'X';
  MemoryBuffer second(0);
  ASSERT_TRUE(section.QueryBinary(section.GetMachineKey(), "bytes", second));
  EXPECT_EQ(BytesOf(second), "abc");
}

// DeleteValue reports success whether the value was there, was missing, or has no key to live in;
// callers can delete without looking first.
TEST_F(SettingsSectionTest, DeletingAValueThatIsNotThereSucceeds) {
  SettingsSection section("options", false);
  ASSERT_TRUE(section.SetInt("present", 4));
  EXPECT_TRUE(section.DeleteValue("present"));
  EXPECT_FALSE(RawHasValue(MachineSection("options"), "present"));
  EXPECT_EQ(section.GetInt("present", 8), 8);
  EXPECT_TRUE(section.DeleteValue("absent"));
  EXPECT_TRUE(section.DeleteValue("absent", true));
  // Removes the key through another object, behind the back of the section, which still holds its
  // own key object for it.
  ASSERT_TRUE(RegistryKey(UserSection("options")).DeleteSelf());
  EXPECT_TRUE(section.DeleteValue("absent", true)) << "the user's key is gone";
}

// ---------------------------------------------------------------------------
// Scopes, forced flags and caches

TEST_F(SettingsSectionTest, TheUserScopeComesFirstUnlessTheValueIsForced) {
  WriteDword(MachineSection("options"), "pelufactor", 1);
  WriteDword(UserSection("options"), "pelufactor", 2);
  WriteString(MachineSection("options"), "language", "de");
  WriteString(UserSection("options"), "language", "fr");
  WriteDword(UserSection("options"), "useronly", 3);

  SettingsSection section("options", false);
  EXPECT_EQ(section.GetInt("pelufactor", 0, true), 2);
  EXPECT_EQ(section.GetInt("pelufactor", 0, false), 1);
  EXPECT_EQ(section.GetString("language", "", true), "fr");
  EXPECT_EQ(section.GetInt("useronly", 0, true), 3);
  EXPECT_EQ(section.GetInt("useronly", 9, false), 9) << "a machine read never looks at the user's section";
  EXPECT_FALSE(section.IsForced("pelufactor"));

  // The earlier user-scope reads have already looked for these flags. Setting one takes effect at
  // once because SetForced drops its cached copy, and a missing flag is never cached as a default.
  for (const char* name : {"pelufactor", "language", "useronly"}) ASSERT_TRUE(section.SetForced(name, true));
  EXPECT_EQ(RawType(GetForcedRegistryPath(), "options.pelufactor"), REG_DWORD);
  EXPECT_EQ(RawBytes(GetForcedRegistryPath(), "options.pelufactor"), std::string("\1\0\0\0", 4));
  EXPECT_TRUE(section.IsForced("pelufactor"));
  // Forced, the read skips the user's 2 and goes straight to the machine's 1.
  EXPECT_EQ(section.GetInt("pelufactor", 0, true), 1);
  EXPECT_EQ(section.GetString("language", "", true), "de");
  // Uses the same default as the machine read of this name above. That read may have left 9 in the
  // machine cache, and a different default here could be answered with the cached one.
  EXPECT_EQ(section.GetInt("useronly", 9, true), 9) << "forced to a machine value that isn't there: the default";

  // Another section's forced flags are its own.
  SettingsSection other("scheduling", false);
  // This section looks for "scheduling.pelufactor", a different value in the same key.
  EXPECT_FALSE(other.IsForced("pelufactor"));

  // Lifting the flag writes 0 and keeps the value; IsForced takes a stored 0 and a missing flag
  // alike.
  ASSERT_TRUE(section.SetForced("pelufactor", false));
  EXPECT_EQ(RawBytes(GetForcedRegistryPath(), "options.pelufactor"), std::string("\0\0\0\0", 4));
  EXPECT_FALSE(section.IsForced("pelufactor"));
  EXPECT_EQ(section.GetInt("pelufactor", 0, true), 2);
}

// The cache keeps the first default used for a name, and a later caller with another default gets
// the first one. The name stays bound to it until the key changes or the name is written or
// deleted.
TEST_F(SettingsSectionTest, ADefaultIsKeptForItsNameUntilTheKeyChanges) {
  SettingsSection section("options", false);
  for (const bool user : {false, true}) {
    EXPECT_EQ(section.GetInt("absent", 1, user), 1);
    // Asks with 2 and still gets 1. In the user pass, the machine scope's cached default also
    // answers as if it were a stored value.
    EXPECT_EQ(section.GetInt("absent", 2, user), 1);
    EXPECT_EQ(section.GetString("absenttext", "first", user), "first");
    EXPECT_EQ(section.GetString("absenttext", "second", user), "first");
  }
  // A text that holds no number gives each caller its own default.
  WriteString(MachineSection("options"), "letters", "letters");
  // Needs no waiter although the raw write came after the section was built: this name has not
  // been cached, so the read goes to the registry.
  EXPECT_EQ(section.GetInt64("letters", 5), 5);
  EXPECT_EQ(section.GetInt64("letters", 6), 6);

  // Any change of the key, here of another value, empties its caches.
  ChangeWaiter machine(MachineSection("options"));
  WriteDword(MachineSection("options"), "unrelated", 1);
  ASSERT_TRUE(machine.Wait());
  // The user scope's defaults may stand for machine values: they go too.
  EXPECT_EQ(section.GetInt("absent", 3, true), 3);
  // The user-scope read before this one kept its 3 in the user scope's cache alone, so the machine
  // read gets its own default. In the opposite order the user-scope read would find the machine's
  // cached 2.
  EXPECT_EQ(section.GetInt("absent", 2), 2);
  EXPECT_EQ(section.GetString("absenttext", "second"), "second");
}

TEST_F(SettingsSectionTest, AMachineChangeReachesEveryCopyOfTheValue) {
  WriteDword(MachineSection("options"), "level", 1);
  SettingsSection section("options", false);
  EXPECT_EQ(section.GetInt("level", 0, true), 1);  // cached in the user scope as well
  EXPECT_EQ(section.GetInt("level", 0, false), 1);

  ChangeWaiter machine(MachineSection("options"));
  // Written by a bare key, so the section learns of it only through its watch and not by dropping
  // the name itself.
  WriteDword(MachineSection("options"), "level", 2);
  ASSERT_TRUE(machine.Wait());
  // The machine-scope read notices the change first; the user scope's copy
  // must not outlive it.
  EXPECT_EQ(section.GetInt("level", 0, false), 2);
  EXPECT_EQ(section.GetInt("level", 0, true), 2);
}

TEST_F(SettingsSectionTest, ChangesMadeByAnotherProcessAreSeenByTheNextRead) {
  // The key must exist before it can be watched: the waiter below only opens it and does not
  // create it.
  ASSERT_TRUE(RegistryKey(GetForcedRegistryPath()).Create());
  SettingsSection section("options", false);
  // These two reads cache the default and arm the watches of both scopes; the waiters below have
  // to come after them.
  EXPECT_EQ(section.GetInt("level", 1, false), 1);
  EXPECT_EQ(section.GetInt("level", 1, true), 1);
  {
    ChangeWaiter machine(MachineSection("options"));
    ChangeWaiter user(UserSection("options"));
    // The child writes 7 to the machine scope and 9 to the user scope, two numbers that tell which
    // scope answered.
    ASSERT_TRUE(RunChild("write"));
    ASSERT_TRUE(machine.Wait());
    ASSERT_TRUE(user.Wait());
  }
  EXPECT_EQ(section.GetInt("level", 1, false), 7);
  EXPECT_EQ(section.GetInt("level", 1, true), 9);

  // A flag forced by another process (the configuration merge) turns the
  // user-scope read to the machine value.
  {
    // The user-scope read just above was the section's last look at the forced key, so this waiter
    // is armed after the section's own watch.
    ChangeWaiter forced(GetForcedRegistryPath());
    ASSERT_TRUE(RunChild("force"));
    ASSERT_TRUE(forced.Wait());
  }
  // The user's 9 is still stored; the flag alone turns the answer to 7.
  EXPECT_EQ(section.GetInt("level", 1, true), 7);
}

// A key that is not one of the section's own belongs to no scope, so its values are neither cached
// nor watched. The second text is therefore seen at once, without a waiter.
TEST_F(SettingsSectionTest, RootValuesAreReadWithoutCache) {
  SettingsSection section("options", false);
  RegistryKey root(GetMachineRegistryPath());
  WriteString(GetMachineRegistryPath(), "MachineId", "first");
  wxString value;
  ASSERT_TRUE(section.QueryString(root, "MachineId", value));
  EXPECT_EQ(value, "first");
  WriteString(GetMachineRegistryPath(), "MachineId", "second");
  ASSERT_TRUE(section.QueryString(root, "MachineId", value));
  EXPECT_EQ(value, "second");
  int32_t number = 0;
  // A text is no integer, and a scope read reports that as false, since defaults belong to the
  // typed reads.
  EXPECT_FALSE(section.QueryInt(root, "MachineId", number));
}

// ---------------------------------------------------------------------------
// Held values, enumeration, writability, logging, threads

TEST_F(SettingsSectionTest, AHeldValueStandsInForTheRegistry) {
  // The registry holds 0 throughout, so a nonzero answer below can come only from the held value.
  WriteDword(MachineSection("options"), "graylist", 0);
  SettingsSection section("options", false);
  section.SetOverride("graylist", 1);
  EXPECT_TRUE(section.GetBool("graylist", false, false));
  EXPECT_TRUE(section.GetBool("graylist", false, true));
  // While a value is held, SetInt replaces the held number and returns true without reaching the
  // registry, whichever scope is asked for.
  ASSERT_TRUE(section.SetInt("graylist", 5));
  EXPECT_EQ(section.GetInt("graylist", 0), 5);
  EXPECT_EQ(RawBytes(MachineSection("options"), "graylist"), std::string("\0\0\0\0", 4)) << "the registry is left";
  ASSERT_TRUE(section.SetBool("graylist", false, true));
  EXPECT_FALSE(section.GetBool("graylist", true, true));
  EXPECT_FALSE(RawHasValue(UserSection("options"), "graylist"));
  // Other kinds of value are not held.
  ASSERT_TRUE(section.SetString("graylist-text", "x"));
  EXPECT_EQ(section.GetString("graylist-text", ""), "x");

  // Taking the value hands it out as a boolean, so 3 becomes true, and ends the hold.
  section.SetOverride("graylist", 3);
  bool taken = false;
  section.TakeOverride("graylist", taken);
  EXPECT_TRUE(taken);
  EXPECT_EQ(section.GetInt("graylist", 9), 0) << "the registry's value again";
  // With nothing held, the caller's variable must stay as it was. Both starting values are tried
  // because a single one could match by accident.
  for (const bool before : {false, true}) {
    bool unchanged = before;
    section.TakeOverride("graylist", unchanged);
    EXPECT_EQ(unchanged, before) << "nothing held";
  }
}

// Only 32-bit and boolean reads and writes meet a held value: the same name
// read or written as text or as a 64-bit number, and its forced flag, are
// the registry's.
TEST_F(SettingsSectionTest, AHeldValueLeavesTextsWideNumbersAndForcedFlagsAlone) {
  SettingsSection section("options", false);
  section.SetOverride("warning_days", 1);
  // 64-bit numbers are written as texts, and the text path never looks at the held values.
  ASSERT_TRUE(section.SetInt64("warning_days", 14, true));
  EXPECT_EQ(section.GetInt64("warning_days", 7, true), 14);
  EXPECT_EQ(RawBytes(UserSection("options"), "warning_days"), WideBytes(std::wstring(L"14\0", 3)));
  ASSERT_TRUE(section.SetString("warning_days", "21"));
  EXPECT_EQ(section.GetString("warning_days", ""), "21");
  EXPECT_FALSE(section.IsForced("warning_days"));
  ASSERT_TRUE(section.SetForced("warning_days", true));
  // A held 0 under the plain name must not lift the flag: the flag is looked up as
  // "options.warning_days", a name that is not held.
  section.SetOverride("warning_days", 0);
  EXPECT_TRUE(section.IsForced("warning_days"));
  EXPECT_EQ(section.GetInt("warning_days", 9, true), 0) << "the held value, forced or not";
}

// Names are written out of order and must come back sorted, and the user section lists only its
// own.
TEST_F(SettingsSectionTest, ValueNamesAreListedInNameOrderPerScope) {
  SettingsSection section("network_user", false);
  for (const char* name : {"b", "c", "a"}) ASSERT_TRUE(section.SetString(name, "x"));
  ASSERT_TRUE(section.SetString("mine", "x", true));
  struct Case {
    bool user;
    std::vector<wxString> expected;
  } cases[] = {{false, {"a", "b", "c"}}, {true, {"mine"}}};
  for (const Case& c : cases) {
    std::vector<wxString> names;
    wxString name;
    // Carried from call to call by the enumeration itself; the caller only hands it back, and it
    // is -1 once the names run out.
    long index = 0;
    for (bool more = section.GetFirstValueName(name, index, c.user); more;
         more = section.GetNextValueName(name, index, c.user))
      names.push_back(name);
    EXPECT_EQ(names, c.expected);
    EXPECT_EQ(index, -1);
  }
}

TEST_F(SettingsSectionTest, AProcessThatMayNotWriteTheMachineSectionReadsItsValuesAndDefaults) {
  ASSERT_FALSE(platform::MachineSidPrefix().empty());  // drawn here: the child can't write the root
  // The child runs as another user and needs to enter and read the root directory, without the
  // right to write there.
  std::filesystem::permissions(platform::MachineRootPath(), std::filesystem::perms(0755));
  SettingsSection section("options", false);
  // The child expects to read this 4, and it can't create the section's machine key itself, so
  // both have to exist before it starts.
  ASSERT_TRUE(section.SetInt("level", 4));
  EXPECT_FALSE(section.IsReadOnly("level"));
  ASSERT_TRUE(RunChild("ordinary-user", true));
  // The child's refused write of 5 left the machine value alone, and the 6 it stored went to its
  // own user scope.
  EXPECT_EQ(section.GetInt("level", 0), 4);
}

// Runs reads, a delete and a flag lookup that find nothing, and expects no log line from the
// section.
TEST_F(SettingsSectionTest, RegistryFailuresAreNotLogged) {
  CapturingLog capture;
  wxLogNullThreadLogSink sink;
  {
    // What the section keeps quiet is loud on a bare key.
    RegistryKey bare(MachineSection("quiet"));
    // Proves first that the capture works: the same kind of miss on a bare key must produce a
    // message, or the empty list at the end would prove nothing.
    ASSERT_TRUE(bare.Create());
    wxString text;
    EXPECT_FALSE(bare.QueryStringValue("absent", text));
    ASSERT_FALSE(capture.Messages().empty());
    capture.Clear();
  }
  SettingsSection section("quiet", false);
  EXPECT_EQ(section.GetString("absent", "d", true), "d");
  EXPECT_EQ(section.GetInt("absent", 1, true), 1);
  EXPECT_EQ(section.GetStringList("absent", wxArrayString()), wxArrayString());
  EXPECT_EQ(section.GetInt64("absent", 2), 2);
  MemoryBuffer bytes(0);
  EXPECT_FALSE(section.QueryBinary(section.GetMachineKey(), "absent", bytes));
  EXPECT_TRUE(section.DeleteValue("absent"));
  EXPECT_FALSE(section.IsForced("absent"));
  EXPECT_EQ(capture.Messages(), std::vector<wxString>());
}

// Each thread writes and rereads a name of its own while the others change the same key and so
// keep emptying the caches. A lost or mixed-up value would show as a round number that does not
// match.
TEST_F(SettingsSectionTest, ThreadsShareOneSection) {
  SettingsSection section("state", true);
  ASSERT_TRUE(section.SetInt("shared", 0));
  constexpr int kThreads = 6;
  constexpr int kRounds = 60;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&section, t] {
      const wxString own = wxString::Format("thread%d", t);
      for (int round = 0; round < kRounds; ++round) {
        if (!section.SetInt(own, round) || section.GetInt(own, -1) != round) {
          ADD_FAILURE() << own << " lost its value in round " << round;
          return;
        }
        // These two calls only add traffic: the user-scope read goes through both scopes and the
        // forced flags, while the other threads write.
        section.GetInt("shared", 0, true);
        section.IsForced(own);
      }
    });
  }
  // The threads use the section by reference and must be finished before it is read here or
  // destroyed.
  for (std::thread& thread : threads) thread.join();
  // The rounds count from 0, so each thread's last value is 59.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(section.GetInt(wxString::Format("thread%d", t), -1), kRounds - 1);
}

// ---------------------------------------------------------------------------
// Encrypted values (the cipher itself is tested in StoredValueCipher_test)

TEST_F(SettingsSectionTest, EncryptedValuesComeBackAsWrittenAndNeverStandInTheClear) {
  const wxString secret = L"p\u00e4ssw\u00f6rd \u20ac";
  // The same text as the bytes that would be encrypted, used to search the stored value for its
  // clear form.
  const std::string secretUtf8 = "p\xc3\xa4ssw\xc3\xb6rd \xe2\x82\xac";
  // 14 bytes with a null in front and a 0xFF inside: the length must survive, and nothing may
  // treat the bytes as text.
  const std::string key("\0key\xff material", 14);
  // Machine protection (options) and the user's own (userinfo).
  for (const bool machineProtection : {true, false}) {
    const wxString name = machineProtection ? "options" : "userinfo";
    SCOPED_TRACE(name);
    SettingsSection section(name, machineProtection);
    ASSERT_TRUE(section.SetEncryptedString("password", secret));
    ASSERT_TRUE(section.SetEncryptedBinary("key", BufferOf(key)));
    EXPECT_EQ(RawType(MachineSection(name), "password"), REG_BINARY);
    EXPECT_FALSE(RawHasValue(UserSection(name), "password")) << "always the machine section";
    EXPECT_EQ(RawBytes(MachineSection(name), "password").find(secretUtf8), std::string::npos);
    EXPECT_EQ(section.GetEncryptedString("password", "default"), secret);
    EXPECT_EQ(BytesOf(section.GetEncryptedBinary("key", MemoryBuffer(0))), key);
    EXPECT_EQ(section.GetEncryptedString("absent", "default"), "default");
  }

  // Texts travel as UTF-8 whatever the locale: a service under the C locale
  // and a configurator under the user's read and write the same bytes.
  ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
  {
    SettingsSection section("options", true);
    // Opened with machine protection, like the section that wrote the password, because the
    // protection scope is not asked of the stored value but taken from the section.
    EXPECT_EQ(section.GetEncryptedString("password", ""), secret);
    ASSERT_TRUE(section.SetEncryptedString("written", secret));
  }
  // The locale belongs to the whole process, so it is set back before the last read and for the
  // tests that follow.
  platform::SetUtf8Locale();
  SettingsSection section("options", true);
  EXPECT_EQ(section.GetEncryptedString("written", ""), secret);
}

TEST_F(SettingsSectionTest, ASecretWrittenByAnotherProcessIsReadBack) {
  // Runs as the same user as the parent, which the value protected for the current user needs. The
  // child is done before a section exists here, so no waiter is involved.
  ASSERT_TRUE(RunChild("write-secrets"));
  for (const bool machineProtection : {true, false}) {
    const wxString name = machineProtection ? "options" : "userinfo";
    SCOPED_TRACE(name);
    SettingsSection section(name, machineProtection);
    EXPECT_EQ(section.GetEncryptedString("password", "default"), kChildSecret);
    // "secret" is a plain ASCII part of the child's text and looks the same in UTF-8, so finding
    // it would mean the value was stored in the clear.
    EXPECT_EQ(RawBytes(MachineSection(name), "password").find("secret"), std::string::npos);
  }
}

TEST_F(SettingsSectionTest, EmptyOrTinyEncryptedValuesReadAsAbsent) {
  CapturingLog capture;
  SettingsSection section("userinfo", false);
  const MemoryBuffer fallback = BufferOf("fallback");
  // No bytes are encrypted here: an empty value is written as an empty text, which is its
  // terminator alone. Read as raw data that is one wide character, the size up to which a value
  // counts as absent.
  ASSERT_TRUE(section.SetEncryptedBinary("empty", MemoryBuffer(0)));
  EXPECT_EQ(RawType(MachineSection("userinfo"), "empty"), REG_SZ);
  EXPECT_EQ(BytesOf(section.GetEncryptedBinary("empty", fallback)), "fallback");
  EXPECT_EQ(section.GetEncryptedString("empty", "default"), "default");
  ASSERT_TRUE(section.SetEncryptedString("emptytext", ""));
  EXPECT_EQ(section.GetEncryptedString("emptytext", "default"), "default");
  // Two bytes are no more than one wide character, so this binary value is taken for absent before
  // it is unwrapped.
  WriteRaw(MachineSection("userinfo"), "tiny", REG_BINARY, "\1\2");
  EXPECT_EQ(BytesOf(section.GetEncryptedBinary("tiny", fallback)), "fallback");
  EXPECT_EQ(section.GetEncryptedString("tiny", "default"), "default");
  // None of them went near the cipher.
  EXPECT_EQ(capture.Messages(), std::vector<wxString>());
}

// ---------------------------------------------------------------------------
// Child processes

void ChildWrites() {
  // The parent expects exactly these numbers, a different one per scope.
  SettingsSection section("options", false);
  ASSERT_TRUE(section.SetInt("level", 7));
  ASSERT_TRUE(section.SetInt("level", 9, true));
}

// Writes a secret the parent reads back, in both protection scopes.
void ChildWritesSecrets() {
  for (const bool machineProtection : {true, false}) {
    // Section names and protection are paired as in the parent's test; a mismatch would make the
    // parent unwrap with the wrong protection scope.
    SettingsSection section(machineProtection ? "options" : "userinfo", machineProtection);
    ASSERT_TRUE(section.SetEncryptedString("password", kChildSecret));
  }
}

void ChildForces() {
  SettingsSection section("options", false);
  ASSERT_TRUE(section.SetForced("level", true));
}

// As nobody: HKLM reads but refuses every change; the user's section is
// nobody's own.
void ChildIsAnOrdinaryUser() {
  // As root the writes below would succeed, and the refusals would not be tested at all.
  ASSERT_NE(platform::testing::CurrentUid(), 0u);
  SettingsSection existing("options", false);
  EXPECT_EQ(existing.GetInt("level", 0), 4);
  EXPECT_TRUE(existing.IsReadOnly("level"));
  EXPECT_FALSE(existing.SetInt("level", 5));
  // The refused write had already dropped the cached 4, so this read goes back to the registry.
  EXPECT_EQ(existing.GetInt("level", 0), 4);
  EXPECT_TRUE(existing.SetInt("level", 6, true));
  EXPECT_EQ(existing.GetInt("level", 0, true), 6);

  // The constructor can't create the machine key here and says nothing about it; the section must
  // still answer with defaults and refuse writes by returning false.
  SettingsSection missing("nosuchsection", false);
  EXPECT_FALSE(RegistryKey::KeyExists(HKEY_LOCAL_MACHINE, missing.GetMachineKey().GetKeyName()));
  EXPECT_EQ(missing.GetInt("level", 3), 3);
  EXPECT_EQ(missing.GetString("name", "default"), "default");
  EXPECT_FALSE(missing.SetInt("level", 1));
  EXPECT_FALSE(missing.SetForced("level", true));
  // A key that does not exist can't be opened for writing either, so it counts as read-only for
  // this process.
  EXPECT_TRUE(missing.IsReadOnly("level"));
  EXPECT_EQ(missing.GetInt("level", 3), 3);
}

struct ChildRole {
  const char* name;
  void (*run)();
};

// The names are the strings the tests pass to RunChild; one without an entry here ends in the
// failure at the bottom of the role test.
const ChildRole kChildRoles[] = {
    {"write", ChildWrites},
    {"write-secrets", ChildWritesSecrets},
    {"force", ChildForces},
    {"ordinary-user", ChildIsAnOrdinaryUser},
};

// The body of every child process; never runs on its own.
TEST(SettingsSectionChild, DISABLED_Role) {
  const char* role = std::getenv(kChildRoleVariable);
  const char* root = std::getenv(kSectionRootVariable);
  if (!role || !root) GTEST_SKIP() << "runs only as a child of a settings test";
  // Has to precede the role, so that the sections it opens work on the parent's registry.
  const platform::testing::ScopedEnvironment parentsRoot(platform::kMachineRootVariable, root);
  const ScopedBranding branding;
  for (const ChildRole& child : kChildRoles) {
    if (std::strcmp(child.name, role) != 0) continue;
    child.run();
    return;
  }
  FAIL() << "unknown role " << role;
}

}  // namespace
