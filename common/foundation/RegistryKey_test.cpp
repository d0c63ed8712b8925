/*
 * Exercises RegistryKey against a registry it really writes to: name parsing first, then values,
 * access flags, creation, deletion and change notification. Most tests work under one shared key
 * and create it themselves, and several read back through a second object, so a result has to have
 * passed through the registry. Some depend on a tree free of leftovers: creation with okIfExists
 * false must succeed, and the sub-key enumeration expects exactly two children. Failures are
 * checked through the boolean, the last error and the captured log lines.
 */
#include "common/foundation/RegistryKey.h"

#include "common/testing/CapturingLog.h"
#include "platform/environment.h"
#include "platform/system.h"
#include "platform/testing/ChildProcess.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Runs the layer's reg tool as its own process and returns its exit code.
int RunReg(const std::vector<std::string>& args) { return platform::testing::RunProcess(REG_TOOL_PATH, args).code; }

// Two levels below the root on purpose: DeleteSelf refuses direct children of HKLM, so a key
// placed straight under the root could not serve the deletion test.
const wxString kTestKey = "HKLM\\Software\\RegistryKeyTest";

// The table covers root names in either form and any letter case, and trailing backslashes, which
// are dropped. For example "HKEY_USERS\S-1-5-18\Software" gives the root HKEY_USERS, the path
// "S-1-5-18\Software" and the short prefix HKU, although the enumerator is spelled HKUSR.
TEST(RegistryKeyNames, FullNamesSplitIntoRootAndPath) {
  struct Case {
    const char* full;
    HKEY root;
    const char* name;
    const char* shortName;
  } cases[] = {
      {"HKLM\\Software\\X\\", HKEY_LOCAL_MACHINE, "Software\\X", "HKLM\\Software\\X"},
      {"hkcu\\", HKEY_CURRENT_USER, "", "HKCU"},
      {"HKEY_USERS\\S-1-5-18\\Software", HKEY_USERS, "S-1-5-18\\Software", "HKU\\S-1-5-18\\Software"},
      {"HKEY_local_machine", HKEY_LOCAL_MACHINE, "", "HKLM"},
      {"Software\\NotARoot", HKEY_CLASSES_ROOT, "Software\\NotARoot", "HKCR\\Software\\NotARoot"},
      {"HKCR\\.txt", HKEY_CLASSES_ROOT, ".txt", "HKCR\\.txt"},
  };
  for (const Case& c : cases) {
    RegistryKey key(c.full);
    EXPECT_EQ(key.GetRoot(), c.root) << c.full;
    EXPECT_EQ(key.GetKeyName(), c.name) << c.full;
    EXPECT_EQ(key.GetName(), c.shortName) << c.full;
  }
  EXPECT_EQ(RegistryKey("HKLM\\Software").GetName(false), "HKEY_LOCAL_MACHINE\\Software");

  // Joining parent and child leaves exactly one separator, whether the extra backslash ends the
  // parent or starts the child.
  RegistryKey parent(RegistryKey::HKLM, "Software\\");
  EXPECT_EQ(RegistryKey(parent, "Child\\").GetKeyName(), "Software\\Child");
  EXPECT_EQ(RegistryKey(parent, "\\Child").GetKeyName(), "Software\\Child");
  // With an empty parent path no separator is put in front, so the result is "Child" and not
  // "\Child".
  RegistryKey root(RegistryKey::HKCU, "");
  EXPECT_EQ(RegistryKey(root, "Child").GetKeyName(), "Child");
}

TEST(RegistryKey, ValuesRoundTripThroughTheRegistry) {
  RegistryKey key(kTestKey);
  ASSERT_TRUE(key.Create());
  // The literal is split before "e" because a hex escape takes every hex digit that follows;
  // "\x9Fe" would be read as a single, too large escape.
  ASSERT_TRUE(key.SetStringValue("Text", wxString::FromUTF8("gr\xC3\xBC\xC3\x9F" "e")));
  ASSERT_TRUE(key.SetDwordValue("Number", 0xDEADBEEF));
  wxArrayString items;
  items.push_back("a");
  items.push_back("b");
  ASSERT_TRUE(key.SetMultiStringValue("List", items));
  MemoryBuffer bytes;
  // The length is given explicitly since the data holds a zero byte; treating it as a C string
  // would stop after two bytes.
  bytes.AppendData("\x01\x02\x00\x03", 4);
  ASSERT_TRUE(key.SetBinaryValue("Bytes", bytes));

  // A second object on the same path does the reading. It was never opened explicitly, so the
  // first query also covers the lazy open.
  RegistryKey reader(kTestKey);
  wxString text;
  DWORD type = 0;
  ASSERT_TRUE(reader.QueryStringValue("text", text, false, &type));  // names ignore case
  EXPECT_EQ(text, wxString::FromUTF8("gr\xC3\xBC\xC3\x9F" "e"));
  EXPECT_EQ(type, REG_SZ);
  DWORD number = 0;
  ASSERT_TRUE(reader.QueryDwordValue("Number", number));
  EXPECT_EQ(number, 0xDEADBEEFu);
  wxArrayString list;
  ASSERT_TRUE(reader.QueryMultiStringValue("List", list));
  EXPECT_EQ(list, items);
  // The multi-string is a NUL b NUL NUL in wide characters.
  MemoryBuffer raw(0);
  ASSERT_TRUE(reader.QueryBinaryValue("List", raw, &type));
  EXPECT_EQ(type, REG_MULTI_SZ);
  const wchar_t expected[] = {L'a', 0, L'b', 0, 0};
  // The exact length matters as much as the content: a missing or doubled terminator at the end of
  // the list would show up here.
  ASSERT_EQ(raw.GetDataLen(), sizeof expected);
  EXPECT_EQ(memcmp(raw.GetData(), expected, sizeof expected), 0);
  MemoryBuffer back(0);
  ASSERT_TRUE(reader.QueryBinaryValue("Bytes", back));
  ASSERT_EQ(back.GetDataLen(), 4u);
  EXPECT_EQ(memcmp(back.GetData(), "\x01\x02\x00\x03", 4), 0);
  EXPECT_EQ(reader.GetValueType("Bytes"), REG_BINARY);

  // Wrong types are refused without a log line; missing values log.
  testing_support::CapturingLog log;
  EXPECT_FALSE(reader.QueryDwordValue("Text", number));
  EXPECT_FALSE(reader.QueryStringValue("Number", text));
  // This check has to stand before the read of the missing value, because that read adds the log
  // line expected next.
  EXPECT_TRUE(log.Messages().empty());
  EXPECT_FALSE(reader.QueryStringValue("Missing", text));
  EXPECT_TRUE(log.Contains("Can't read value of 'HKLM\\Software\\RegistryKeyTest\\Missing' (error 2: "));
  EXPECT_FALSE(reader.HasValue("Missing"));
  EXPECT_TRUE(reader.HasValue("NUMBER"));

  RegistryKey target("HKLM\\Software\\RegistryKeyTest\\Copy");
  const wxString newName = "Renamed";
  EXPECT_FALSE(reader.CopyValue("Number", target, &newName));  // setters open, never create
  ASSERT_TRUE(target.Create());
  ASSERT_TRUE(reader.CopyValue("Number", target, &newName));
  ASSERT_TRUE(target.QueryDwordValue("Renamed", number));
  EXPECT_EQ(number, 0xDEADBEEFu);
}

TEST(RegistryKey, ExpandableStringsExpandUnlessRawIsAsked) {
  RegistryKey key(kTestKey);
  ASSERT_TRUE(key.Create());
  const std::wstring data = L"%SystemRoot%\\system32";
  MemoryBuffer bytes;
  // The added 1 stores the terminating NUL with the text. The value goes in as bytes with an
  // explicit type because SetStringValue writes REG_SZ, which would not be expanded.
  bytes.AppendData(data.c_str(), (data.size() + 1) * sizeof(wchar_t));
  ASSERT_TRUE(key.SetBinaryValue("Path", bytes, REG_EXPAND_SZ));
  wxString text;
  ASSERT_TRUE(key.QueryStringValue("Path", text));
  EXPECT_EQ(text, wxString(platform::WindowsDirectory() + L"\\system32"));
  ASSERT_TRUE(key.QueryStringValue("Path", text, true));
  EXPECT_EQ(text, "%SystemRoot%\\system32");
  // A string value of zero bytes lacks even a terminator. Reading it must still succeed and must
  // replace the earlier content of the output string.
  ASSERT_TRUE(key.SetBinaryValue("Empty", MemoryBuffer(0), REG_SZ));
  ASSERT_TRUE(key.QueryStringValue("Empty", text));
  EXPECT_TRUE(text.empty());
}

// The flags only accumulate: 0x3 for reading, then 0x3 | 0x7 = 0x7 for the write, then 0x7 | 0x8 =
// 0xF for deletion. A request already covered by the open flags keeps the handle.
TEST(RegistryKey, OpeningForMoreRightsReopensOnceWithTheUnion) {
  ASSERT_TRUE(RegistryKey(kTestKey).Create());
  RegistryKey key(kTestKey);
  ASSERT_TRUE(key.Open(RegistryKey::Read));
  EXPECT_EQ(key.GetAccessFlags(), 0x3u);
  ASSERT_TRUE(key.SetDwordValue("x", 1));  // needs write rights: reopened
  EXPECT_EQ(key.GetAccessFlags(), 0x7u);
  const HKEY handle = key.GetHandle();
  ASSERT_TRUE(key.Open(RegistryKey::Read));
  EXPECT_EQ(key.GetHandle(), handle);  // reused, not reopened
  ASSERT_TRUE(key.Open(RegistryKey::Delete));
  EXPECT_EQ(key.GetAccessFlags(), 0xFu);
}

// Backup semantics go through the creation call, which makes a key that is missing. Open therefore
// has to report error 2 for such a key and leave nothing behind, which the KeyExists checks after
// it confirm.
TEST(RegistryKey, OpenWithBackupSemanticsNeverCreates) {
  RegistryKey missing("HKLM\\Software\\RegistryKeyTest\\Missing");
  testing_support::CapturingLog log;
  EXPECT_FALSE(missing.Open(RegistryKey::Read | RegistryKey::Backup));
  EXPECT_EQ(missing.GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(log.Contains("Can't open registry key 'HKLM\\Software\\RegistryKeyTest\\Missing'"));
  EXPECT_FALSE(RegistryKey::KeyExists(HKEY_LOCAL_MACHINE, "Software\\RegistryKeyTest\\Missing"));
  EXPECT_FALSE(RegistryKey::KeyExists(HKEY_LOCAL_MACHINE, "Software\\RegistryKeyTest\\Missing",
                                      RegistryKey::Read | RegistryKey::Backup));
  EXPECT_FALSE(missing.Exists());

  ASSERT_TRUE(RegistryKey("HKLM\\Software\\RegistryKeyTest\\Present").Create());
  RegistryKey present("HKLM\\Software\\RegistryKeyTest\\Present");
  EXPECT_TRUE(present.Open(RegistryKey::Read | RegistryKey::Backup));
  EXPECT_TRUE(RegistryKey::KeyExists(HKEY_LOCAL_MACHINE, "Software\\RegistryKeyTest\\Present",
                                     RegistryKey::Read | RegistryKey::Backup));
  // An empty sub-key path means the root itself, which exists.
  EXPECT_TRUE(RegistryKey::KeyExists(HKEY_LOCAL_MACHINE, ""));
}

TEST(RegistryKey, CreateTellsAnExistingKeyApart) {
  RegistryKey first(kTestKey);
  ASSERT_TRUE(first.Create(false));
  EXPECT_EQ(first.GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  RegistryKey second(kTestKey);
  EXPECT_FALSE(second.Create(false));
  // A refused creation leaves the object closed, even though the key itself is there.
  EXPECT_FALSE(second.IsOpened());
  EXPECT_TRUE(second.Create(true));
  // Success can come with a last error other than ERROR_SUCCESS: here it only tells that the key
  // was there before. Callers must judge by the boolean.
  EXPECT_EQ(second.GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_FALSE(RegistryKey(RegistryKey::HKLM, "").Create(false));  // a root is never new
}

TEST(RegistryKey, DeletionOfValuesAndTrees) {
  RegistryKey key(kTestKey);
  ASSERT_TRUE(key.Create());
  // Deleting a value that does not exist counts as success, as does deleting a missing key further
  // down.
  EXPECT_TRUE(key.DeleteValue("NeverThere"));
  // One Create makes the missing levels in between as well, so "A" and "A\Deep" come into being
  // here and the deletion has a nested tree to remove.
  ASSERT_TRUE(RegistryKey(kTestKey + "\\A\\Deep\\Deeper").Create());
  ASSERT_TRUE(RegistryKey(kTestKey + "\\B").Create());
  ASSERT_TRUE(RegistryKey(kTestKey + "\\A").SetStringValue("v", "x"));

  wxArrayString names;
  wxString name;
  long index = 0;
  // The index carries the position from call to call. The loop yields "A" and "B", then the
  // failing call sets the index to -1.
  for (bool more = key.GetFirstKey(name, index); more; more = key.GetNextKey(name, index)) names.push_back(name);
  EXPECT_EQ(index, -1);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "A");
  EXPECT_EQ(names[1], "B");
  // An index of -1 is not taken as a fresh start; restarting needs GetFirstKey.
  EXPECT_FALSE(key.GetNextKey(name, index));  // stays at the end

  // Windows removes a deleted key only when its last handle is closed, so this handle is given up
  // before the tree is deleted and looked for.
  key.Close();
  EXPECT_TRUE(RegistryKey(kTestKey).DeleteSelf());
  EXPECT_FALSE(RegistryKey::KeyExists(HKEY_LOCAL_MACHINE, "Software\\RegistryKeyTest"));
  EXPECT_TRUE(RegistryKey(kTestKey).DeleteSelf());  // already gone

  testing_support::CapturingLog log;
  EXPECT_FALSE(RegistryKey("HKLM\\Software").DeleteSelf());
  EXPECT_TRUE(log.Contains("Registry key 'HKLM\\Software' is needed for normal system operation,\n"
                           "deleting it will leave your system in unusable state:\noperation aborted."));
}

TEST(RegistryKey, ChangeMonitoringFiresOnceForChangesOfAnotherProcess) {
  ASSERT_TRUE(RegistryKey(kTestKey + "\\Sub").Create());
  RegistryKey key(kTestKey);
  // An unarmed key reports a change, so a polling caller reads once and arms the watch on its
  // first pass.
  EXPECT_TRUE(key.HasChanged());  // not monitoring
  ASSERT_TRUE(key.Monitor(true, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET));
  EXPECT_FALSE(key.HasChanged());

  // The write lands in the child key, so it is seen only because the watch covers the subtree and
  // its filter includes value changes.
  ASSERT_EQ(RunReg({"add", "HKLM\\Software\\RegistryKeyTest\\Sub", "/v", "Seen", "/d", "yes", "/f"}), 0);
  bool changed = false;
  // The signal comes asynchronously, hence the polling: 300 rounds of 10 ms give about three
  // seconds.
  for (int i = 0; i < 300 && !changed; ++i) {
    changed = key.HasChanged();
    if (!changed) Sleep(10);
  }
  EXPECT_TRUE(changed) << "no notification within three seconds";
  // Seen once: now not monitoring again until re-armed.
  ASSERT_TRUE(key.Monitor(true, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET));
  // Arming again starts a new wait, so the change already reported does not show up a second time.
  EXPECT_FALSE(key.HasChanged());
  wxString value;
  EXPECT_TRUE(RegistryKey(kTestKey + "\\Sub").QueryStringValue("Seen", value));
  EXPECT_EQ(value, "yes");

  // Widening the rights of a monitored key keeps the watch armed.
  ASSERT_TRUE(key.Open(RegistryKey::ReadWrite));
  ASSERT_TRUE(key.SetDwordValue("Own", 1));
  // The flag is still true from the first wait; without this reset the loop would end at once and
  // the check would prove nothing.
  changed = false;
  for (int i = 0; i < 300 && !changed; ++i) {
    changed = key.HasChanged();
    if (!changed) Sleep(10);
  }
  EXPECT_TRUE(changed);
}

}  // namespace
