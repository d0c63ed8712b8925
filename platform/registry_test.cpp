/*
 * Drives the registry through its Win32 calls and a few platform helpers, and checks statuses,
 * stored bytes, file owners and modes, and events. Tests build keys, act on them and read them
 * back through Key and Event, whose destructors release the handles. Where another process or user
 * matters, StartChildAs runs this program again with a role in its environment. RegistryChild
 * looks the role up in kChildRoles and runs it on the parent's machine root, and the exit status
 * carries the outcome back. A role that reads the parent's keys needs them made before the child
 * starts.
 */
#include "platform/registry.h"

#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/paths.h"
#include "platform/root.h"
#include "platform/security.h"
#include "platform/system.h"
#include "platform/testing/AsciiText.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/Files.h"
#include "platform/testing/FixtureAccounts.h"
#include "platform/testing/MachineRoot.h"
#include "platform/testing/ScopedEnvironment.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using platform::testing::Contains;
using platform::testing::Narrow;
using platform::testing::Widen;
using platform::testing::kNobodyUid;

using platform::testing::ReadFileBytes;

// ---------------------------------------------------------------------------
// Helpers

// Closes a key when the test ends, whatever the assertions did.
class Key {
 public:
  Key() = default;
  ~Key() { Close(); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  // Closes first, because the call that receives the pointer overwrites the slot and the old
  // handle would be lost. This is what lets one Key be passed to several opens in a row.
  PHKEY Out() {
    Close();
    return &key_;
  }
  // Lets a Key stand wherever an HKEY is expected. Ownership stays here, so the handle must not be
  // used after the Key has gone.
  operator HKEY() const { return key_; }
  void Close() {
    if (key_) RegCloseKey(key_);
    // Cleared so that the destructor, or a second Close, does not close the same handle again.
    key_ = nullptr;
  }
  // For a test that closes the handle itself.
  HKEY Release() {
    HKEY key = key_;
    key_ = nullptr;
    return key;
  }

 private:
  HKEY key_ = nullptr;
};

// Closes an event at the end of the test.
class Event {
 public:
  // Manual reset and not signalled at first. Asking Signalled twice therefore gives the same
  // answer, and a test that wants to reuse the event has to call ResetEvent.
  Event() : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~Event() { CloseHandle(event_); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  operator HANDLE() const { return event_; }
  // With the default of 0 this is a poll. A timeout and a failed wait both read as false.
  bool Signalled(DWORD milliseconds = 0) const { return WaitForSingleObject(event_, milliseconds) == WAIT_OBJECT_0; }

 private:
  HANDLE event_;
};

// Asks for KEY_ALL_ACCESS unless told otherwise, while Open asks for KEY_READ. A test that writes
// through an opened key has to name the rights itself.
LSTATUS Create(HKEY parent, const wchar_t* path, Key& key, DWORD* disposition = nullptr, REGSAM rights = KEY_ALL_ACCESS,
               DWORD options = 0) {
  return RegCreateKeyExW(parent, path, 0, nullptr, options, rights, nullptr, key.Out(), disposition);
}

LSTATUS Open(HKEY parent, const wchar_t* path, Key& key, REGSAM rights = KEY_READ) {
  return RegOpenKeyExW(parent, path, 0, rights, key.Out());
}

LSTATUS SetDword(HKEY key, const wchar_t* name, DWORD value) {
  return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

// The size is in bytes and includes the terminator: "hello" is stored as six characters.
LSTATUS SetString(HKEY key, const wchar_t* name, const std::wstring& text) {
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

// A value of another type or size becomes ERROR_INVALID_DATA, so success means a real DWORD was
// read.
LSTATUS QueryDword(HKEY key, const wchar_t* name, DWORD& value) {
  DWORD type = 0, size = sizeof value;
  const LSTATUS status = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size);
  if (status == ERROR_SUCCESS && (type != REG_DWORD || size != sizeof value)) return ERROR_INVALID_DATA;
  return status;
}

// "<missing>" stands for any failure, also for a value too long for the buffer, so a test that
// expects it does not learn the exact status.
std::wstring QueryString(HKEY key, const wchar_t* name) {
  wchar_t buffer[256] = {};
  DWORD type = 0, size = sizeof buffer;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(buffer), &size) != ERROR_SUCCESS)
    return L"<missing>";
  // The size read back includes the stored terminator. Going through c_str() cuts the text at the
  // first NUL, so the result compares equal to a plain literal.
  return std::wstring(buffer, size / sizeof(wchar_t)).c_str();
}

// Ends at any failure, not just ERROR_NO_MORE_ITEMS, so an empty list can also mean that the key
// could not be enumerated. 300 characters leave room for the longest name, 255, and its NUL.
std::vector<std::wstring> SubKeyNames(HKEY key) {
  std::vector<std::wstring> names;
  for (DWORD index = 0;; ++index) {
    wchar_t name[300];
    // Set again in each round, since the call replaces the capacity with the length of the name it
    // wrote.
    DWORD size = 300;
    if (RegEnumKeyExW(key, index, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(name, size);
  }
  return names;
}

// The same loop as SubKeyNames, with the same meaning of an empty list. The default value shows up
// as an empty name.
std::vector<std::wstring> ValueNames(HKEY key) {
  std::vector<std::wstring> names;
  for (DWORD index = 0;; ++index) {
    wchar_t name[300];
    DWORD size = 300;
    if (RegEnumValueW(key, index, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(name, size);
  }
  return names;
}



// Uses lstat, so a symbolic link is reported as itself and not as its target. On failure the test
// is marked failed and the caller gets a zeroed struct.
struct stat StatOf(const std::string& path) {
  struct stat st = {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Counts rows in a hive file directly, to see which file a key went into.
int CountKeysNamed(const std::string& file, const char* folded) {
  sqlite3* db = nullptr;
  // Stays -1 when the file can't be opened or has no such table, which tells a failed look apart
  // from a count of 0.
  int count = -1;
  // Opened read-only, so looking at a file that does not exist can't create it.
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM keys WHERE folded = ?", -1, &stmt, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(stmt, 1, folded, -1, SQLITE_TRANSIENT);
      if (sqlite3_step(stmt) == SQLITE_ROW) count = sqlite3_column_int(stmt, 0);
    }
    sqlite3_finalize(stmt);
  }
  // Runs after a failed open too, because SQLite usually hands out a connection object even then.
  // Closing or finalizing a null pointer does nothing.
  sqlite3_close(db);
  return count;
}

// ---------------------------------------------------------------------------
// Child processes
//
// A child is this test program run again with only RegistryChild's test,
// told its role, argument and the parent's machine root through the
// environment; its exit status is 0 when every expectation of the role held.

constexpr const char* kChildRole = "REGISTRY_TEST_CHILD_ROLE";
constexpr const char* kChildRoot = "REGISTRY_TEST_CHILD_ROOT";
constexpr const char* kChildArgument = "REGISTRY_TEST_CHILD_ARGUMENT";

// The longest a child's part may take, even under a sanitizer; its wait
// then fails rather than hangs.
constexpr std::chrono::minutes kChildPatience(2);

// Without a user the child keeps the parent's. If the program's own path can't be found, an empty
// ChildProcess is returned and nothing is started.
platform::testing::ChildProcess StartChildAs(std::optional<uid_t> user, const std::string& role,
                                             const std::string& argument) {
  const std::string program = platform::testing::ThisProgram();
  if (program.empty()) return platform::testing::ChildProcess();
  platform::testing::ProcessOptions options;
  options.environment = {{kChildRole, role},
                         {kChildRoot, platform::MachineRootPath()},
                         {kChildArgument, argument},
                         {"TMPDIR", "/tmp"}};
  options.user = user;
  // The role test carries the DISABLED_ prefix so that a normal run skips it. The filter picks it
  // by its full name, and the second flag is what makes gtest run it at all.
  return platform::testing::ChildProcess(
      program, {"--gtest_filter=RegistryChild.DISABLED_Role", "--gtest_also_run_disabled_tests", "--gtest_brief=1"},
      options);
}

platform::testing::ChildProcess StartChild(const std::string& role, const std::string& argument = std::string(), bool asNobody = false) {
  return StartChildAs(asNobody ? std::optional<uid_t>(kNobodyUid) : std::nullopt, role, argument);
}

// Starts the child and blocks until it ends or kChildPatience is over. A result of 0 means the
// role held, so callers compare with 0.
int RunChild(const std::string& role, const std::string& argument = std::string(), bool asNobody = false) {
  return StartChild(role, argument, asNobody).Wait(kChildPatience).Code();
}

// Like RunChild, but for a given user id.
int RunChildAs(uid_t user, const std::string& role, const std::string& argument = std::string()) {
  return StartChildAs(user, role, argument).Wait(kChildPatience).Code();
}

// The parts of a child's "a|b|c" argument.
std::vector<std::string> SplitArgument(const std::string& argument) {
  std::vector<std::string> parts;
  // An empty argument gives no parts, and an empty piece between two bars is kept. The roles check
  // the count before they index.
  std::stringstream in(argument);
  std::string part;
  while (std::getline(in, part, '|')) parts.push_back(part);
  return parts;
}


// Per writer. ConcurrentWritersLoseNothing starts two of them and expects 300 values and 300
// sub-keys.
constexpr int kConcurrentValues = 150;
constexpr const wchar_t* kConcurrentKey = L"Software\\Concurrent";

// Writes kConcurrentValues values and as many sub-keys, one transaction each.
void ChildWritesValues(const std::string& prefix) {
  Key key;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, kConcurrentKey, key), ERROR_SUCCESS);
  for (int i = 0; i < kConcurrentValues; ++i) {
    // The prefix keeps two writers apart: one makes a0 to a149, the other b0 to b149, so a missing
    // name is a lost write and not an overwritten one.
    const std::wstring name = Widen(prefix) + std::to_wstring(i);
    ASSERT_EQ(SetDword(key, name.c_str(), static_cast<DWORD>(i)), ERROR_SUCCESS);
    Key sub;
    ASSERT_EQ(Create(key, name.c_str(), sub), ERROR_SUCCESS);
  }
}

// "path|name|value": sets a DWORD under HKLM.
void ChildSetsValue(const std::string& argument) {
  const std::vector<std::string> parts = SplitArgument(argument);
  ASSERT_EQ(parts.size(), 3u);
  Key key;
  // Asks for KEY_SET_VALUE alone, because the role also runs as a member of a granted group, who
  // is refused KEY_ALL_ACCESS.
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, Widen(parts[0]).c_str(), key, KEY_SET_VALUE), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(key, Widen(parts[1]).c_str(), static_cast<DWORD>(std::stoul(parts[2]))), ERROR_SUCCESS);
}

// "path|name|value": expects a DWORD under HKLM.
void ChildReadsValue(const std::string& argument) {
  const std::vector<std::string> parts = SplitArgument(argument);
  ASSERT_EQ(parts.size(), 3u);
  Key key;
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, Widen(parts[0]).c_str(), key), ERROR_SUCCESS);
  DWORD value = 0;
  ASSERT_EQ(QueryDword(key, Widen(parts[1]).c_str(), value), ERROR_SUCCESS);
  // stoul gives an unsigned long, which the DWORD is widened to for the comparison, so a large
  // expected number is not cut short.
  EXPECT_EQ(value, std::stoul(parts[2]));
}

// Unloads from a second process, so that the parent can check what it sees of a mount it did not
// remove itself.
void ChildUnloadsHive(const std::string& name) {
  EXPECT_EQ(RegUnLoadKeyW(HKEY_LOCAL_MACHINE, Widen(name).c_str()), ERROR_SUCCESS);
}

// Each child is given a file of its own, which lets the parent compare what the processes saw
// after they have ended.
void ChildWritesMachineSid(const std::string& file) {
  const std::wstring prefix = platform::MachineSidPrefix();
  ASSERT_FALSE(prefix.empty());
  std::ofstream(file) << Narrow(prefix);
}

// Run as nobody: HKLM reads but refuses every change; HKCU is nobody's own.
void ChildIsAnOrdinaryUser(const std::string&) {
  ASSERT_EQ(geteuid(), kNobodyUid);
  EXPECT_EQ(platform::CurrentUserSidString(), platform::UserSidString(kNobodyUid));
  // The last part of an ordinary user's SID is the uid in decimal, here 65534.
  EXPECT_EQ(platform::CurrentUserSidString(), platform::MachineSidPrefix() + L"-65534");

  Key shared;
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, L"Software\\Shared", shared), ERROR_SUCCESS);
  EXPECT_EQ(QueryString(shared, L"Greeting"), L"hello");
  DWORD disposition = 0;
  Key existing;
  // RegCreateKeyExW on a key that exists only opens it, so read rights are enough even where
  // nothing may be created.
  EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software\\Shared", existing, &disposition, KEY_READ), ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);

  const DWORD one = 1;
  struct Case {
    const char* what;
    LSTATUS status;
    LSTATUS expected;
  };
  // Shared by the rows below. Their calls run while the table is being built, in the order
  // written, and Out() closes whatever an earlier row might have opened.
  Key scratch;
  // The missing key answers ERROR_FILE_NOT_FOUND although writing is asked for: absence is
  // reported ahead of the refused right. Calls that need a privilege answer
  // ERROR_PRIVILEGE_NOT_HELD instead of ERROR_ACCESS_DENIED.
  const Case cases[] = {
      {"open HKLM for writing", Open(HKEY_LOCAL_MACHINE, L"Software\\Shared", scratch, KEY_SET_VALUE),
       ERROR_ACCESS_DENIED},
      {"open HKLM for everything", Open(HKEY_LOCAL_MACHINE, L"Software\\Shared", scratch, KEY_ALL_ACCESS),
       ERROR_ACCESS_DENIED},
      {"create below HKLM", Create(HKEY_LOCAL_MACHINE, L"Software\\Shared\\New", scratch), ERROR_ACCESS_DENIED},
      {"open a missing key for writing", Open(HKEY_LOCAL_MACHINE, L"Software\\Missing", scratch, KEY_WRITE),
       ERROR_FILE_NOT_FOUND},
      {"set a value on HKLM's root",
       RegSetValueExW(HKEY_LOCAL_MACHINE, L"x", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one),
       ERROR_ACCESS_DENIED},
      {"set a value through a read handle", SetDword(shared, L"x", 1), ERROR_ACCESS_DENIED},
      {"delete an HKLM key", RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"Software\\Shared\\Leaf"), ERROR_ACCESS_DENIED},
      {"delete HKLM's tree", RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\Shared"), ERROR_ACCESS_DENIED},
      {"open with backup semantics",
       RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software", REG_OPTION_BACKUP_RESTORE, KEY_READ, scratch.Out()),
       ERROR_PRIVILEGE_NOT_HELD},
      {"read root's own hive", Open(HKEY_USERS, L"S-1-5-18\\Software", scratch), ERROR_ACCESS_DENIED},
      {"load a hive", RegLoadKeyW(HKEY_LOCAL_MACHINE, L"Mine", L"C:\\tmp\\nobody.hive"), ERROR_PRIVILEGE_NOT_HELD},
      {"unload a hive", RegUnLoadKeyW(HKEY_LOCAL_MACHINE, L"Mine"), ERROR_PRIVILEGE_NOT_HELD},
  };
  // The calls have already been made; this loop just compares, so one wrong status does not hide
  // the others.
  for (const Case& c : cases) EXPECT_EQ(c.status, c.expected) << c.what;

  Key mine;
  // The first write to HKCU makes nobody's own hive file, whose owner and mode the parent checks
  // afterwards.
  ASSERT_EQ(Create(HKEY_CURRENT_USER, L"Software\\Mine", mine, &disposition), ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  EXPECT_EQ(SetDword(mine, L"Count", 7), ERROR_SUCCESS);
  DWORD count = 0;
  EXPECT_EQ(QueryDword(mine, L"Count", count), ERROR_SUCCESS);
  EXPECT_EQ(count, 7u);
}

// A key whose Rescan and Added values the group of kBobUid may set, beside
// a Host value and a sub-key that stay root's, and a key with no grant.
constexpr const wchar_t* kGrantedKey = L"Software\\Granted\\Settings";
constexpr const wchar_t* kUngrantedKey = L"Software\\Granted\\Other";

// Run as a member of the granted group; the argument is the grant file.
void ChildIsAGrantedGroupMember(const std::string& grantFile) {
  ASSERT_EQ(geteuid(), platform::testing::kBobUid);
  Key settings;
  // KEY_WRITE opens here even though it includes the right to make sub-keys. The refusal for what
  // the grant does not cover comes later, at the call itself.
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, kGrantedKey, settings, KEY_READ | KEY_WRITE), ERROR_SUCCESS);
  EXPECT_EQ(SetDword(settings, L"rescan", 1), ERROR_SUCCESS) << "names still ignore case";
  EXPECT_EQ(SetDword(settings, L"Added", 5), ERROR_SUCCESS);
  EXPECT_EQ(QueryString(settings, L"Host"), L"data.example");
  // One listing in folded order, although Host lives in the machine hive and the other two in the
  // grant file.
  EXPECT_EQ(ValueNames(settings), (std::vector<std::wstring>{L"Added", L"Host", L"Rescan"}));

  Key scratch, other;
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, kUngrantedKey, other), ERROR_SUCCESS);
  struct Case {
    const char* what;
    LSTATUS status;
  };
  // Every row must give ERROR_ACCESS_DENIED, so the table holds no expected status. As above, the
  // calls run while it is built.
  const Case refused[] = {
      {"set a value the grant does not cover", SetString(settings, L"Host", L"data.attacker.example")},
      {"add a value the grant does not cover", SetDword(settings, L"Other", 1)},
      {"delete a value the grant does not cover", RegDeleteValueW(settings, L"Host")},
      {"make a sub-key", Create(settings, L"New", scratch)},
      {"delete a sub-key", RegDeleteKeyW(settings, L"Sub")},
      {"empty the key", RegDeleteTreeW(settings, nullptr)},
      {"open the key to delete it", Open(HKEY_LOCAL_MACHINE, kGrantedKey, scratch, DELETE)},
      {"open the key for everything", Open(HKEY_LOCAL_MACHINE, kGrantedKey, scratch, KEY_ALL_ACCESS)},
      {"write the sub-key", Open(HKEY_LOCAL_MACHINE, L"Software\\Granted\\Settings\\Sub", scratch, KEY_WRITE)},
      {"write another key", Open(HKEY_LOCAL_MACHINE, kUngrantedKey, scratch, KEY_SET_VALUE)},
      {"set through a read handle", SetDword(other, L"Rescan", 1)},
      {"grant itself more", platform::GrantMachineKeyValues(kUngrantedKey, platform::testing::kBobUid, {L"V"})},
  };
  for (const Case& c : refused) EXPECT_EQ(c.status, ERROR_ACCESS_DENIED) << c.what;
  // Host was the target of a set, a delete and an emptying of the key; an unchanged value shows
  // that none of them took effect in part.
  EXPECT_EQ(QueryString(settings, L"Host"), L"data.example");

  // The grant file itself is open to the group: a row planted there under
  // another name is written, but never read. The file can't be moved,
  // replaced or joined by a link, so what root opens stays that file.
  sqlite3* db = nullptr;
  // Goes to the file with SQLite itself, past the registry calls, so the file's permissions are
  // what decide here.
  ASSERT_EQ(sqlite3_open_v2(grantFile.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  // In its default mode SQLite deletes the journal at the end of a transaction, which takes write
  // access to the directory. PERSIST leaves the journal in place, so the group needs access to the
  // two files and no more.
  sqlite3_exec(db, "PRAGMA journal_mode = PERSIST", nullptr, nullptr, nullptr);
  EXPECT_EQ(sqlite3_exec(db,
                         "INSERT INTO key_values(key, name, folded, type, data) "
                         "VALUES(1, 'Host', 'HOST', 1, x'610074007400610063006B00000000000000')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);
  // The row was written, but Host is not among the granted names, so reading still takes it from
  // the machine hive.
  EXPECT_EQ(QueryString(settings, L"Host"), L"data.example");
  const std::string directory = grantFile.substr(0, grantFile.rfind('/'));
  // Renaming, deleting and linking depend on the directory's permissions and not on the file's.
  // The directory is root's with mode 0755, so a member who may write the file still fails at all
  // three.
  EXPECT_NE(rename(grantFile.c_str(), (grantFile + ".moved").c_str()), 0);
  EXPECT_NE(unlink((grantFile + "-journal").c_str()), 0);
  EXPECT_NE(symlink("/etc/passwd", (directory + "/planted").c_str()), 0);
}

// Run as a user outside the group: the granted values read as HKLM does,
// and none of them can be set.
void ChildIsOutsideTheGrantedGroup(const std::string&) {
  ASSERT_EQ(geteuid(), kNobodyUid);
  Key settings, scratch;
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, kGrantedKey, settings), ERROR_SUCCESS);
  DWORD rescan = 0;
  EXPECT_EQ(QueryDword(settings, L"Rescan", rescan), ERROR_SUCCESS);
  // The 1 was written by the member, so this role has to run after granted-member.
  EXPECT_EQ(rescan, 1u);
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, kGrantedKey, scratch, KEY_SET_VALUE), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, kGrantedKey, scratch, KEY_WRITE), ERROR_ACCESS_DENIED);
}

struct ChildRole {
  const char* name;
  // The argument is passed on as one string; a role that needs several parts splits it itself.
  void (*run)(const std::string& argument);
};

// These names must match the strings that tests pass to StartChild and RunChild. A role missing
// here makes its child fail, not pass.
const ChildRole kChildRoles[] = {
    {"write-values", ChildWritesValues},    {"set-value", ChildSetsValue},
    {"read-value", ChildReadsValue},        {"unload", ChildUnloadsHive},
    {"machine-sid", ChildWritesMachineSid}, {"ordinary-user", ChildIsAnOrdinaryUser},
    {"granted-member", ChildIsAGrantedGroupMember}, {"granted-outsider", ChildIsOutsideTheGrantedGroup},
};

// The body of every child process; never runs on its own.
TEST(RegistryChild, DISABLED_Role) {
  const char* role = std::getenv(kChildRole);
  const char* root = std::getenv(kChildRoot);
  const char* argument = std::getenv(kChildArgument);
  // Guards against someone running the disabled test by hand, where no machine root of a parent is
  // given.
  ASSERT_TRUE(role && root) << "run only as a child of a registry test";
  // Set before the role runs, so that its registry calls reach the parent's files. The object
  // lives until the role returns.
  const platform::testing::ScopedEnvironment parentsRoot(platform::kMachineRootVariable, root);
  for (const ChildRole& child : kChildRoles) {
    if (std::strcmp(child.name, role) != 0) continue;
    // A missing argument is handed on as an empty string, so no role has to deal with null.
    child.run(argument ? argument : "");
    return;
  }
  // Without this a misspelt role would do nothing, exit with 0 and look like success to the
  // parent.
  FAIL() << "unknown role " << role;
}

// ---------------------------------------------------------------------------
// Keys

TEST(RegistryKeys, CreateAndOpenFollowPathsAndReportDispositions) {
  enum Op { kCreate, kOpen };
  // 255 characters is the longest name that is accepted; one more is refused for creating and for
  // opening alike.
  const std::wstring longest(255, L'n');
  const std::wstring tooLong(256, L'n');
  struct Case {
    Op op;
    std::wstring path;
    LSTATUS expected;
    DWORD disposition;  // for successful creates
  };
  // The rows build on each other and must stay in order. The first creates A\B\C, so the second
  // can report an existing key, and the third finds B, which was made on the way.
  const Case cases[] = {
      {kCreate, L"Software\\A\\B\\C", ERROR_SUCCESS, REG_CREATED_NEW_KEY},
      {kCreate, L"Software\\A\\B\\C", ERROR_SUCCESS, REG_OPENED_EXISTING_KEY},
      {kCreate, L"software\\a\\b", ERROR_SUCCESS, REG_OPENED_EXISTING_KEY},
      {kCreate, L"Software\\A\\New\\", ERROR_SUCCESS, REG_CREATED_NEW_KEY},
      {kOpen, L"Software\\A\\B\\C\\", ERROR_SUCCESS, 0},
      {kOpen, L"SOFTWARE\\a\\B\\c", ERROR_SUCCESS, 0},
      {kOpen, L"Software\\A\\Missing", ERROR_FILE_NOT_FOUND, 0},
      {kOpen, L"Software\\A\\Missing\\Deeper", ERROR_FILE_NOT_FOUND, 0},
      {kOpen, L"\\Software", ERROR_BAD_PATHNAME, 0},
      {kOpen, L"Software\\\\A", ERROR_BAD_PATHNAME, 0},
      {kCreate, L"Software\\" + longest, ERROR_SUCCESS, REG_CREATED_NEW_KEY},
      {kCreate, L"Software\\" + tooLong, ERROR_INVALID_PARAMETER, 0},
      {kOpen, L"Software\\" + tooLong, ERROR_INVALID_PARAMETER, 0},
  };
  for (const Case& c : cases) {
    // Cut to 40 characters so that the 255-character names do not fill the failure output.
    SCOPED_TRACE(Narrow(c.path.substr(0, 40)));
    Key key;
    DWORD disposition = 0;
    const LSTATUS status = c.op == kCreate ? Create(HKEY_LOCAL_MACHINE, c.path.c_str(), key, &disposition)
                                           : Open(HKEY_LOCAL_MACHINE, c.path.c_str(), key);
    EXPECT_EQ(status, c.expected);
    // A failed call must leave the handle null, and a successful one must not.
    EXPECT_EQ(static_cast<HKEY>(key) != nullptr, status == ERROR_SUCCESS);
    if (c.op == kCreate && status == ERROR_SUCCESS) {
      EXPECT_EQ(disposition, c.disposition);
    }
  }

  // A handle opens relative paths; an empty sub-key is a new handle to the key.
  Key a, c, same;
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, L"Software\\A", a), ERROR_SUCCESS);
  EXPECT_EQ(Open(a, L"B\\C", c), ERROR_SUCCESS);
  EXPECT_EQ(Open(a, L"", same), ERROR_SUCCESS);
  EXPECT_EQ(Open(a, nullptr, same), ERROR_SUCCESS);
  // Lists A's children through the handle opened with a null name. Missing is not among them:
  // opening an absent path created nothing.
  EXPECT_EQ(SubKeyNames(same), (std::vector<std::wstring>{L"B", L"New"}));
  EXPECT_EQ(RegFlushKey(c), ERROR_SUCCESS);
  // A number no call handed out, refused by flush and close alike. Closing a predefined root, by
  // contrast, succeeds.
  EXPECT_EQ(RegFlushKey(reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x4444))), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x4444))), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
}

TEST(RegistryKeys, NamesIgnoreCaseAndKeepTheirCase) {
  Key created;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software\\MixedCase\\Éclair", created), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(created, L"ValueName", 1), ERROR_SUCCESS);
  // The second spelling overwrites the same value and keeps the first one's name.
  ASSERT_EQ(SetDword(created, L"VALUENAME", 2), ERROR_SUCCESS);

  Key parent, folded;
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\mixedcase", parent, KEY_ALL_ACCESS), ERROR_SUCCESS);
  // The listing gives the spelling from the creation, though the parent was opened in other
  // capitals.
  EXPECT_EQ(SubKeyNames(parent), std::vector<std::wstring>{L"Éclair"});
  EXPECT_EQ(Open(parent, L"éCLAIR", folded), ERROR_SUCCESS);
  // One name, not two: the second set found the value by its folded name and changed just the
  // data, to 2.
  EXPECT_EQ(ValueNames(folded), std::vector<std::wstring>{L"ValueName"});
  DWORD value = 0;
  EXPECT_EQ(QueryDword(folded, L"valuename", value), ERROR_SUCCESS);
  EXPECT_EQ(value, 2u);

  // Folding is per character: ß has no one-letter capital, so STRASSE is another name.
  Key strasse, other;
  // Added after the listing above, which expects a single child.
  ASSERT_EQ(Create(parent, L"Straße", strasse), ERROR_SUCCESS);
  EXPECT_EQ(Open(parent, L"STRASSE", other), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Open(parent, L"STRAßE", other), ERROR_SUCCESS);

  DWORD disposition = 0;
  Key again;
  // Going by another spelling must find the existing key and not make a second one beside it.
  EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\MIXEDCASE", again, &disposition), ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  // Order is by folded character value: S (U+0053) before É (U+00C9).
  EXPECT_EQ(SubKeyNames(again), (std::vector<std::wstring>{L"Straße", L"Éclair"}));
}

TEST(RegistryKeys, DeletionRefusesParentsAndDeletedKeysStayDeleted) {
  Key tree, leafParent, open, below;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software\\Gone\\Sub\\Leaf", tree), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(tree, L"v", 1), ERROR_SUCCESS);
  // These two handles stay open across the deletions below and serve as the stale ones later.
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, L"Software\\Gone", open, KEY_ALL_ACCESS), ERROR_SUCCESS);
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, L"Software\\Gone\\Sub", below, KEY_ALL_ACCESS), ERROR_SUCCESS);

  struct Case {
    const char* what;
    LSTATUS status;
    LSTATUS expected;
  };
  // None of these calls may remove anything, since the rest of the test needs the tree. The empty
  // path names HKLM itself, which is a hive's root.
  const Case refusals[] = {
      {"a key with sub-keys", RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"Software\\Gone"), ERROR_ACCESS_DENIED},
      {"a missing key", RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"Software\\Nothing"), ERROR_FILE_NOT_FOUND},
      {"a hive's root", RegDeleteKeyW(HKEY_LOCAL_MACHINE, L""), ERROR_ACCESS_DENIED},
      {"a bad view", RegDeleteKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Gone", 0x1, 0), ERROR_INVALID_PARAMETER},
      {"a missing tree", RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\Nothing"), ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : refusals) EXPECT_EQ(c.status, c.expected) << c.what;

  // The 32-bit view is the same tree.
  Key leaf;
  // Allowed now because Leaf has no children; the refusal in the table was for a key that had
  // some.
  EXPECT_EQ(RegDeleteKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Gone\\Sub\\Leaf", KEY_WOW64_32KEY, 0), ERROR_SUCCESS);
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, L"Software\\Gone\\Sub\\Leaf", leaf), ERROR_FILE_NOT_FOUND);
  // Makes leaf a valid handle again, to a key below the tree about to go, so the stale handles
  // cover the deleted key, its child and its grandchild.
  ASSERT_EQ(Create(below, L"Again", leaf), ERROR_SUCCESS);

  ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\Gone"), ERROR_SUCCESS);
  // Recreating the path makes a new key: the old handles still name the deleted one.
  Key recreated;
  // Sub now exists again at the path that the old handle was opened with. A handle that looked its
  // key up by path would wrongly come back to life.
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software\\Gone\\Sub", recreated), ERROR_SUCCESS);
  DWORD value = 0, count = 0;
  wchar_t name[32];
  DWORD nameSize = 32;
  Event event;
  Key child;
  // Each handle gets the same calls: reading, writing, listing, going below and watching all have
  // to report the deletion.
  for (HKEY stale : {static_cast<HKEY>(open), static_cast<HKEY>(below), static_cast<HKEY>(leaf)}) {
    const Case cases[] = {
        {"query", QueryDword(stale, L"v", value), ERROR_KEY_DELETED},
        {"set", SetDword(stale, L"v", 2), ERROR_KEY_DELETED},
        {"delete value", RegDeleteValueW(stale, L"v"), ERROR_KEY_DELETED},
        {"enumerate keys", RegEnumKeyExW(stale, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr),
         ERROR_KEY_DELETED},
        {"enumerate values", RegEnumValueW(stale, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr),
         ERROR_KEY_DELETED},
        {"query info",
         RegQueryInfoKeyW(stale, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr, nullptr),
         ERROR_KEY_DELETED},
        {"create below", Create(stale, L"X", child), ERROR_KEY_DELETED},
        {"open below", Open(stale, L"X", child), ERROR_KEY_DELETED},
        {"notify", RegNotifyChangeKeyValue(stale, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE), ERROR_KEY_DELETED},
    };
    for (const Case& c : cases) EXPECT_EQ(c.status, c.expected) << c.what;
  }

  // Emptying a key without a sub-key name keeps the key itself.
  ASSERT_EQ(Create(recreated, L"One\\Two", child), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(recreated, L"kept?", 1), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteTreeW(recreated, nullptr), ERROR_SUCCESS);
  EXPECT_TRUE(SubKeyNames(recreated).empty());
  EXPECT_TRUE(ValueNames(recreated).empty());
  // A set through the same handle proves that the key was emptied and not deleted and made again.
  EXPECT_EQ(SetDword(recreated, L"still", 1), ERROR_SUCCESS);
}

TEST(RegistryKeys, QueryInfoCountsAndLastWriteTimes) {
  Key key, sub;
  wchar_t keyClass[] = L"MyClass";
  // Calls the function directly, because the Create helper always passes a null class.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Info", 0, keyClass, 0, KEY_ALL_ACCESS, nullptr, key.Out(),
                            nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(Create(key, L"a", sub), ERROR_SUCCESS);
  ASSERT_EQ(Create(key, L"longer", sub), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(key, L"v", 1), ERROR_SUCCESS);
  const BYTE twelve[12] = {};
  ASSERT_EQ(RegSetValueExW(key, L"name2", 0, REG_BINARY, twelve, sizeof twelve), ERROR_SUCCESS);

  wchar_t className[16];
  DWORD classSize = 16, subKeys = 0, maxSubKey = 0, maxClass = 0, values = 0, maxValueName = 0, maxValue = 0;
  FILETIME before = {};
  ASSERT_EQ(RegQueryInfoKeyW(key, className, &classSize, nullptr, &subKeys, &maxSubKey, &maxClass, &values,
                             &maxValueName, &maxValue, nullptr, &before),
            ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(className, classSize), L"MyClass");
  // The numbers follow from the set-up: sub-keys "a" and "longer" give 2 with a longest name of 6;
  // values "v" and "name2" give 2 with a longest name of 5; the 12 bytes outweigh the DWORD's 4.
  EXPECT_EQ(subKeys, 2u);
  EXPECT_EQ(maxSubKey, 6u);
  // The sub-keys were made without a class, so the longest is 0. The key's own class does not
  // count here.
  EXPECT_EQ(maxClass, 0u);
  EXPECT_EQ(values, 2u);
  EXPECT_EQ(maxValueName, 5u);
  EXPECT_EQ(maxValue, 12u);
  // "MyClass" has seven characters and needs an eighth for the terminator, so a size of 7 is one
  // too small.
  classSize = 7;
  EXPECT_EQ(RegQueryInfoKeyW(key, className, &classSize, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_MORE_DATA);

  // The parent's enumeration shows the key's class and the same time.
  Key software;
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, L"Software", software), ERROR_SUCCESS);
  wchar_t name[16], enumClass[16];
  DWORD nameSize = 16, enumClassSize = 16;
  FILETIME listed = {};
  ASSERT_EQ(RegEnumKeyExW(software, 0, name, &nameSize, nullptr, enumClass, &enumClassSize, &listed), ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(name, nameSize), L"Info");
  EXPECT_EQ(std::wstring(enumClass, enumClassSize), L"MyClass");
  // Both calls report the write time stored with the key itself, so the two halves must match
  // exactly.
  EXPECT_EQ(listed.dwLowDateTime, before.dwLowDateTime);
  EXPECT_EQ(listed.dwHighDateTime, before.dwHighDateTime);

  // Lets the clock move on, so that the second write can't get the same time as the first.
  Sleep(20);
  ASSERT_EQ(SetDword(key, L"v", 2), ERROR_SUCCESS);
  FILETIME after = {};
  ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, &after),
            ERROR_SUCCESS);
  const auto asNumber = [](const FILETIME& t) {
    // Joins the two 32-bit halves, high half on top, so that times compare as one number.
    return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  EXPECT_GT(asNumber(after), asNumber(before));
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  // The new time must also not lie ahead of the system clock.
  EXPECT_LE(asNumber(after), asNumber(now));
}

// ---------------------------------------------------------------------------
// Values

TEST(RegistryValues, EveryTypeKeepsItsBytesExactly) {
  const wchar_t text[] = L"text";
  const wchar_t expand[] = L"%TEMP%\\x";
  const wchar_t multi[] = L"a\0bc\0";  // with the array's NUL: a, bc, and the empty end
  // Three characters and no terminator. The size check below fails if storing or reading adds one.
  const wchar_t unterminated[] = {L'a', L'b', L'c'};
  const DWORD dword = 0x12345678u;
  const BYTE bigEndian[] = {0x12, 0x34, 0x56, 0x78};
  const ULONGLONG qword = 0x1122334455667788ull;
  const BYTE binary[] = {0, 1, 2, 0xFF, 0};
  struct Case {
    const wchar_t* name;
    DWORD type;
    const void* data;
    DWORD size;
  };
  // The odd rows matter most: REG_NONE with a null pointer and size 0 is accepted, and a type
  // number that the API does not define is kept as it was given.
  const Case cases[] = {
      {L"sz", REG_SZ, text, sizeof text},
      {L"expand", REG_EXPAND_SZ, expand, sizeof expand},
      {L"multi", REG_MULTI_SZ, multi, sizeof multi},
      {L"unterminated", REG_SZ, unterminated, sizeof unterminated},
      {L"dword", REG_DWORD, &dword, sizeof dword},
      {L"bigEndian", REG_DWORD_BIG_ENDIAN, bigEndian, sizeof bigEndian},
      {L"qword", REG_QWORD, &qword, sizeof qword},
      {L"binary", REG_BINARY, binary, sizeof binary},
      {L"none", REG_NONE, nullptr, 0},
      {L"noneWithBytes", REG_NONE, binary, 3},
      {L"emptyString", REG_SZ, L"", sizeof(wchar_t)},
      {L"ownType", 0x4321, binary, 2},
  };
  Key key;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software\\Values", key), ERROR_SUCCESS);
  for (const Case& c : cases)
    ASSERT_EQ(RegSetValueExW(key, c.name, 0, c.type, static_cast<const BYTE*>(c.data), c.size), ERROR_SUCCESS);
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.name));
    BYTE buffer[64];
    // Filled with a pattern that is not zero, so that a stray terminator written after the data
    // would show.
    std::memset(buffer, 0xAA, sizeof buffer);
    DWORD type = 0, size = sizeof buffer;
    ASSERT_EQ(RegQueryValueExW(key, c.name, nullptr, &type, buffer, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, c.type);
    ASSERT_EQ(size, c.size);
    // Skipped for the empty value, whose expected data is a null pointer that memcmp must not be
    // given.
    if (c.size) {
      EXPECT_EQ(std::memcmp(buffer, c.data, c.size), 0);
    }
    // The buffer is larger than the longest value in the table, so this index stays inside it.
    EXPECT_EQ(buffer[size], 0xAA) << "nothing is written past the data";
  }
}

TEST(RegistryValues, QueryReportsSizesAndMissingValues) {
  Key key;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software\\Sizes", key), ERROR_SUCCESS);
  const BYTE ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ASSERT_EQ(RegSetValueExW(key, L"ten", 0, REG_BINARY, ten, sizeof ten), ERROR_SUCCESS);

  struct Case {
    bool withBuffer;
    DWORD bufferSize;
    LSTATUS expected;
  };
  // No buffer is a question about the size and succeeds. With a buffer the limit is exact: 9 bytes
  // are one too few for the ten, and 10 are enough.
  const Case cases[] = {
      {false, 0, ERROR_SUCCESS},  {true, 0, ERROR_MORE_DATA}, {true, 4, ERROR_MORE_DATA},
      {true, 9, ERROR_MORE_DATA}, {true, 10, ERROR_SUCCESS},  {true, 64, ERROR_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bufferSize);
    BYTE buffer[64] = {};
    DWORD type = 0, size = c.bufferSize;
    EXPECT_EQ(RegQueryValueExW(key, L"ten", nullptr, &type, c.withBuffer ? buffer : nullptr, &size), c.expected);
    // Holds for each row: the caller always learns that ten bytes are involved, whether or not
    // they were copied.
    EXPECT_EQ(size, 10u) << "the size needed, or the size written";
    EXPECT_EQ(type, REG_BINARY);
    if (c.expected == ERROR_SUCCESS && c.withBuffer) {
      EXPECT_EQ(std::memcmp(buffer, ten, 10), 0);
    }
  }

  DWORD size = 4;
  BYTE buffer[4];
  EXPECT_EQ(RegQueryValueExW(key, L"missing", nullptr, nullptr, buffer, &size), ERROR_FILE_NOT_FOUND);
  // A buffer without a size pointer is refused, as its capacity is unknown.
  EXPECT_EQ(RegQueryValueExW(key, L"ten", nullptr, nullptr, buffer, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegDeleteValueW(key, L"missing"), ERROR_FILE_NOT_FOUND);
  // Null data is fine for a size of 0, as the REG_NONE value above shows, but not with a size of
  // 4.
  EXPECT_EQ(RegSetValueExW(key, L"bad", 0, REG_BINARY, nullptr, 4), ERROR_INVALID_PARAMETER);

  // The default value answers to a null name and to an empty one.
  EXPECT_EQ(QueryString(key, nullptr), L"<missing>");
  ASSERT_EQ(SetString(key, nullptr, L"default"), ERROR_SUCCESS);
  // Written under a null name and read under an empty one; the next lines go the other way round.
  EXPECT_EQ(QueryString(key, L""), L"default");
  ASSERT_EQ(SetString(key, L"", L"changed"), ERROR_SUCCESS);
  EXPECT_EQ(QueryString(key, nullptr), L"changed");
  EXPECT_EQ(RegDeleteValueW(key, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(QueryString(key, L""), L"<missing>");
  // Deleting finds the value by its folded name, like reading does.
  EXPECT_EQ(RegDeleteValueW(key, L"TEN"), ERROR_SUCCESS);
  EXPECT_TRUE(ValueNames(key).empty());
}

TEST(RegistryValues, EnumerationRunsInFoldedNameOrder) {
  Key key, sub;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software\\Order", key), ERROR_SUCCESS);
  for (const wchar_t* name : {L"beta", L"Alpha", L"gamma", L"DELTA", L"_under"})
    ASSERT_EQ(Create(key, name, sub), ERROR_SUCCESS);
  for (const wchar_t* name : {L"b", L"A", L"", L"c"}) ASSERT_EQ(SetDword(key, name, 1), ERROR_SUCCESS);

  // Folded, "_" comes after the letters.
  EXPECT_EQ(SubKeyNames(key), (std::vector<std::wstring>{L"Alpha", L"beta", L"DELTA", L"gamma", L"_under"}));
  EXPECT_EQ(ValueNames(key), (std::vector<std::wstring>{L"", L"A", L"b", L"c"}));

  struct Case {
    bool keys;
    DWORD index;
    DWORD nameSize;
    LSTATUS expected;
    const wchar_t* name;
  };
  // Name sizes are in characters and include the terminator. "Alpha" fails with 5 and fits with 6,
  // and the default value's empty name still needs 1. Five sub-keys make index 5 the first past
  // the end, and four values make it 4.
  const Case cases[] = {
      {true, 0, 5, ERROR_MORE_DATA, nullptr},  {true, 0, 6, ERROR_SUCCESS, L"Alpha"},
      {true, 4, 7, ERROR_SUCCESS, L"_under"},  {true, 5, 64, ERROR_NO_MORE_ITEMS, nullptr},
      {false, 1, 1, ERROR_MORE_DATA, nullptr}, {false, 1, 2, ERROR_SUCCESS, L"A"},
      {false, 0, 1, ERROR_SUCCESS, L""},       {false, 4, 64, ERROR_NO_MORE_ITEMS, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.keys) + "/" + std::to_string(c.index) + "/" + std::to_string(c.nameSize));
    wchar_t name[64];
    DWORD size = c.nameSize;
    const LSTATUS status = c.keys ? RegEnumKeyExW(key, c.index, name, &size, nullptr, nullptr, nullptr, nullptr)
                                  : RegEnumValueW(key, c.index, name, &size, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(status, c.expected);
    // A null name marks the rows that fail, where the buffer holds nothing to compare.
    if (c.name) {
      EXPECT_EQ(std::wstring(name, size), c.name);
    }
  }

  // A short data buffer gets the name and the size the data needs.
  wchar_t name[8];
  // Two bytes for a DWORD's four. The name and type are still delivered, so the caller can repeat
  // the call with enough room.
  DWORD nameSize = 8, type = 0, dataSize = 2;
  BYTE data[4];
  EXPECT_EQ(RegEnumValueW(key, 2, name, &nameSize, nullptr, &type, data, &dataSize), ERROR_MORE_DATA);
  EXPECT_EQ(dataSize, 4u);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(std::wstring(name, nameSize), L"b");
}

// ---------------------------------------------------------------------------
// Access

TEST(RegistryAccess, HandlesAllowOnlyTheRightsTheyWereOpenedWith) {
  Key setup;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software\\Rights\\Child", setup), ERROR_SUCCESS);
  // Reopened with set rights for the value that the query and enumeration rows read.
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, L"Software\\Rights", setup, KEY_SET_VALUE), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(setup, L"v", 1), ERROR_SUCCESS);

  enum Op { kSet, kQuery, kDelete, kEnumKeys, kEnumValues, kCreateBelow, kNotify, kInfo };
  // Makes one attempt through the given handle. The throwaway child and event are made anew for
  // each attempt and released on return.
  const auto run = [](HKEY key, Op op) -> LSTATUS {
    wchar_t name[16];
    DWORD size = 16, value = 0;
    Key child;
    Event event;
    switch (op) {
      case kSet: return SetDword(key, L"v", 2);
      case kQuery: return QueryDword(key, L"v", value);
      // The value does not exist, so a denial shows that rights are checked before the value is
      // looked up.
      case kDelete: return RegDeleteValueW(key, L"nothing");
      case kEnumKeys: return RegEnumKeyExW(key, 0, name, &size, nullptr, nullptr, nullptr, nullptr);
      case kEnumValues: return RegEnumValueW(key, 0, name, &size, nullptr, nullptr, nullptr, nullptr);
      case kCreateBelow: return Create(key, L"Made", child);
      case kNotify: return RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_NAME, event, TRUE);
      case kInfo:
        return RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &value, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr);
    }
    // Reached by none of the operations listed; a new one without a case would end here and fail
    // its row.
    return ERROR_INVALID_FUNCTION;
  };
  struct Case {
    const char* rights;
    REGSAM granted;
    Op op;
    LSTATUS expected;
  };
  // Composite rights sit beside single bits: KEY_WRITE can set and create but not query, and
  // KEY_READ the reverse.
  const Case cases[] = {
      {"KEY_READ", KEY_READ, kSet, ERROR_ACCESS_DENIED},
      {"KEY_READ", KEY_READ, kDelete, ERROR_ACCESS_DENIED},
      {"KEY_READ", KEY_READ, kCreateBelow, ERROR_ACCESS_DENIED},
      {"KEY_READ", KEY_READ, kQuery, ERROR_SUCCESS},
      {"KEY_READ", KEY_READ, kEnumKeys, ERROR_SUCCESS},
      {"KEY_READ", KEY_READ, kEnumValues, ERROR_SUCCESS},
      {"KEY_READ", KEY_READ, kNotify, ERROR_SUCCESS},
      {"KEY_READ", KEY_READ, kInfo, ERROR_SUCCESS},
      {"KEY_SET_VALUE", KEY_SET_VALUE, kSet, ERROR_SUCCESS},
      {"KEY_SET_VALUE", KEY_SET_VALUE, kQuery, ERROR_ACCESS_DENIED},
      {"KEY_SET_VALUE", KEY_SET_VALUE, kEnumKeys, ERROR_ACCESS_DENIED},
      {"KEY_SET_VALUE", KEY_SET_VALUE, kNotify, ERROR_ACCESS_DENIED},
      {"KEY_SET_VALUE", KEY_SET_VALUE, kCreateBelow, ERROR_ACCESS_DENIED},
      {"KEY_QUERY_VALUE", KEY_QUERY_VALUE, kEnumKeys, ERROR_ACCESS_DENIED},
      {"KEY_QUERY_VALUE", KEY_QUERY_VALUE, kNotify, ERROR_ACCESS_DENIED},
      {"KEY_ENUMERATE_SUB_KEYS", KEY_ENUMERATE_SUB_KEYS, kEnumValues, ERROR_ACCESS_DENIED},
      {"KEY_CREATE_SUB_KEY", KEY_CREATE_SUB_KEY, kCreateBelow, ERROR_SUCCESS},
      {"KEY_CREATE_SUB_KEY", KEY_CREATE_SUB_KEY, kSet, ERROR_ACCESS_DENIED},
      {"KEY_WRITE", KEY_WRITE, kCreateBelow, ERROR_SUCCESS},
      {"KEY_WRITE", KEY_WRITE, kQuery, ERROR_ACCESS_DENIED},
      {"none", 0, kQuery, ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rights) + " op " + std::to_string(c.op));
    Key key;
    // Opens even with rights of 0. Such a handle is valid, and the refusal comes when it is used.
    ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, L"Software\\Rights", key, c.granted), ERROR_SUCCESS);
    EXPECT_EQ(run(key, c.op), c.expected);
  }
}

TEST(RegistryAccess, BackupRestoreOptionGrantsReadAndWriteToAPrivilegedProcess) {
  ASSERT_TRUE(platform::HoldsBackupPrivilege() && platform::HoldsRestorePrivilege()) << "tests run as root";
  Key key;
  DWORD disposition = 0;
  // The requested rights (none) are ignored.
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software\\Backup", key, &disposition, 0, REG_OPTION_BACKUP_RESTORE),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  // The handle was asked for with no rights at all, so a successful set shows that the option
  // supplied them.
  EXPECT_EQ(SetDword(key, L"v", 5), ERROR_SUCCESS);
  Key opened;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Backup", REG_OPTION_BACKUP_RESTORE, 0, opened.Out()),
            ERROR_SUCCESS);
  DWORD value = 0;
  EXPECT_EQ(QueryDword(opened, L"v", value), ERROR_SUCCESS);
  EXPECT_EQ(value, 5u);
  // An unknown option bit is refused, not ignored.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software", 0x40, KEY_READ, opened.Out()), ERROR_INVALID_PARAMETER);
}

TEST(RegistryAccess, AnOrdinaryUserReadsTheMachineHiveButCannotChangeIt) {
  ASSERT_EQ(geteuid(), 0u) << "the test drops from root to nobody";
  // Nobody's SID is built from this prefix, so it is made sure of before the child needs it.
  ASSERT_FALSE(platform::MachineSidPrefix().empty());
  Key shared, leaf, rootOnly;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software\\Shared\\Leaf", leaf), ERROR_SUCCESS);
  // Gets its own handle, since the create call above opened just the last key of the path.
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, L"Software\\Shared", shared, KEY_ALL_ACCESS), ERROR_SUCCESS);
  ASSERT_EQ(SetString(shared, L"Greeting", L"hello"), ERROR_SUCCESS);
  // Gives root a hive of its own, which the child then tries to read through HKEY_USERS and which
  // is checked below.
  ASSERT_EQ(Create(HKEY_CURRENT_USER, L"Software\\RootOnly", rootOnly), ERROR_SUCCESS);
  // The child runs as nobody and has to pass through this directory to reach the hive files.
  ASSERT_EQ(chmod(platform::MachineRootPath().c_str(), 0755), 0);

  EXPECT_EQ(RunChild("ordinary-user", "", true), 0);

  const std::string machine = platform::MachineRootFile("registry/machine.db");
  const struct stat machineStat = StatOf(machine);
  EXPECT_EQ(machineStat.st_uid, 0u);
  // The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type
  // that st_mode also holds.
  EXPECT_EQ(machineStat.st_mode & 07777, 0644u);
  // The child tried to set "x" on this key, so its absence confirms that the refusal was real and
  // not just the status.
  EXPECT_EQ(QueryString(shared, L"x"), L"<missing>");
  Key stillThere;
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, L"Software\\Shared\\Leaf", stillThere), ERROR_SUCCESS);

  // nobody's HKCU became a hive file of its own, as private as root's.
  const std::wstring nobody = platform::UserSidString(kNobodyUid);
  for (const std::pair<std::wstring, uid_t>& hive :
       {std::make_pair(nobody, kNobodyUid), std::make_pair(std::wstring(L"S-1-5-18"), uid_t(0))}) {
    // Narrow turns the SID into the file's name. Both files must be private to the user they are
    // named for.
    const struct stat st = StatOf(platform::MachineRootFile("registry/users/" + Narrow(hive.first) + ".db"));
    EXPECT_EQ(st.st_uid, hive.second);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  Key users, mine;
  ASSERT_EQ(Open(HKEY_USERS, nullptr, users), ERROR_SUCCESS);
  const std::vector<std::wstring> sids = SubKeyNames(users);
  EXPECT_TRUE(Contains(sids, nobody));
  EXPECT_TRUE(Contains(sids, L"S-1-5-18"));
  // Root reaches nobody's hive by its SID and finds the 7 that the child stored through HKCU.
  ASSERT_EQ(Open(HKEY_USERS, (nobody + L"\\Software\\Mine").c_str(), mine), ERROR_SUCCESS);
  DWORD count = 0;
  EXPECT_EQ(QueryDword(mine, L"Count", count), ERROR_SUCCESS);
  EXPECT_EQ(count, 7u);
}

// Root's key with a grant for bob's group; gives the grant file's path.
std::string MakeGrantedKey() {
  // Uses EXPECT, because gtest's ASSERT macros can't be used in a function that returns a value.
  // Callers therefore check that the path is not empty.
  Key settings, sub, other;
  EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software\\Granted\\Settings\\Sub", sub), ERROR_SUCCESS);
  EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, kUngrantedKey, other), ERROR_SUCCESS);
  EXPECT_EQ(SetDword(other, L"V", 1), ERROR_SUCCESS);
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, kGrantedKey, settings, KEY_ALL_ACCESS), ERROR_SUCCESS);
  EXPECT_EQ(SetString(settings, L"Host", L"data.example"), ERROR_SUCCESS);
  // Set before the grant is made, so that the value has to be carried over from the machine hive.
  EXPECT_EQ(SetDword(settings, L"Rescan", 0), ERROR_SUCCESS);
  // Rescan exists by now and Added does not, so a grant can also cover a value still to come.
  // ADDED is in capitals to show that the names ignore case.
  EXPECT_EQ(platform::GrantMachineKeyValues(kGrantedKey, platform::testing::kBobUid, {L"Rescan", L"ADDED"}),
            ERROR_SUCCESS);
  const std::string directory = platform::MachineRootFile("registry/granted");
  std::string file;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    // The journal beside the file ends in ".db-journal", so testing the end of the name skips it.
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".db") == 0) file = entry.path().string();
  }
  EXPECT_FALSE(file.empty());
  return file;
}

TEST(RegistryGrants, AGroupSetsOnlyTheGrantedValuesOfAMachineKey) {
  ASSERT_EQ(geteuid(), 0u) << "the test drops from root to a group member and to nobody";
  ASSERT_EQ(chmod(platform::MachineRootPath().c_str(), 0755), 0);
  const std::string file = MakeGrantedKey();
  ASSERT_FALSE(file.empty());
  Key settings;
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, kGrantedKey, settings, KEY_ALL_ACCESS), ERROR_SUCCESS);
  // Starts at 7 so that the expected 0 can't be a variable that was never written.
  DWORD rescan = 7;
  EXPECT_EQ(QueryDword(settings, L"Rescan", rescan), ERROR_SUCCESS) << "the value moved into the grant";
  EXPECT_EQ(rescan, 0u);

  struct Expected {
    std::string path;
    gid_t gid;
    mode_t mode;
  };
  // The directory is writable by root alone, while the database and its journal are writable by
  // the group. That split lets members change values but not swap the files.
  const Expected files[] = {
      {platform::MachineRootFile("registry/granted"), 0, 0755},
      {file, platform::testing::kBobUid, 0664},
      {file + "-journal", platform::testing::kBobUid, 0664},
  };
  for (const Expected& e : files) {
    const struct stat st = StatOf(e.path);
    EXPECT_EQ(st.st_uid, 0u) << e.path;
    EXPECT_EQ(st.st_gid, e.gid) << e.path;
    EXPECT_EQ(st.st_mode & 07777, e.mode) << e.path;
  }

  // The member must go first: it sets Rescan to 1, which the outsider then expects to read.
  EXPECT_EQ(RunChildAs(platform::testing::kBobUid, "granted-member", file), 0);
  EXPECT_EQ(RunChild("granted-outsider", "", true), 0);

  // What the member set is what root reads; what it planted is not.
  DWORD added = 0;
  EXPECT_EQ(QueryDword(settings, L"Rescan", rescan), ERROR_SUCCESS);
  EXPECT_EQ(rescan, 1u);
  EXPECT_EQ(QueryDword(settings, L"Added", added), ERROR_SUCCESS);
  EXPECT_EQ(added, 5u);
  EXPECT_EQ(QueryString(settings, L"Host"), L"data.example");
  // Three names, although the grant file now holds a Host row too: the planted row is neither
  // shown nor counted.
  EXPECT_EQ(ValueNames(settings), (std::vector<std::wstring>{L"Added", L"Host", L"Rescan"}));
  DWORD values = 0, longestName = 0;
  ASSERT_EQ(RegQueryInfoKeyW(settings, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, &longestName,
                             nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(values, 3u);
  // "Rescan" has six characters, the longest of the three names.
  EXPECT_EQ(longestName, 6u);

  // Granting again keeps what the member set; root still sets and deletes
  // granted values, and emptying the key empties the grant too.
  EXPECT_EQ(platform::GrantMachineKeyValues(kGrantedKey, platform::testing::kBobUid, {L"Rescan", L"Added"}),
            ERROR_SUCCESS);
  EXPECT_EQ(QueryDword(settings, L"Rescan", rescan), ERROR_SUCCESS);
  EXPECT_EQ(rescan, 1u);
  EXPECT_EQ(SetDword(settings, L"Rescan", 3), ERROR_SUCCESS);
  EXPECT_EQ(QueryDword(settings, L"Rescan", rescan), ERROR_SUCCESS);
  EXPECT_EQ(rescan, 3u);
  EXPECT_EQ(RegDeleteValueW(settings, L"Added"), ERROR_SUCCESS);
  // The second delete finds nothing, so no copy of the value was left behind in the other file.
  EXPECT_EQ(RegDeleteValueW(settings, L"Added"), ERROR_FILE_NOT_FOUND);
  // The key's own values and the granted ones lie in two files, and the listing after this must
  // show neither.
  EXPECT_EQ(RegDeleteTreeW(settings, nullptr), ERROR_SUCCESS);
  EXPECT_TRUE(ValueNames(settings).empty());
}

TEST(RegistryGrants, BadGrantsAreRefused) {
  Key key;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software\\Refused", key), ERROR_SUCCESS);
  // A grant has to name at least one value and a key below the root; the three calls leave out one
  // or the other.
  EXPECT_EQ(platform::GrantMachineKeyValues(L"Software\\Refused", 0, {}), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(platform::GrantMachineKeyValues(L"", 0, {L"x"}), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(platform::GrantMachineKeyValues(nullptr, 0, {}, true), ERROR_INVALID_PARAMETER);
}

TEST(RegistryGrants, AWatchOnTheKeySeesAMembersChange) {
  ASSERT_EQ(chmod(platform::MachineRootPath().c_str(), 0755), 0);
  ASSERT_FALSE(MakeGrantedKey().empty());
  Key settings, parent, other;
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, kGrantedKey, settings), ERROR_SUCCESS);
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, L"Software\\Granted", parent), ERROR_SUCCESS);
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, kUngrantedKey, other), ERROR_SUCCESS);
  Event keyOnly, subtree, elsewhere;
  // Three watches around one change: on the key itself, on its parent with the subtree, and on a
  // sibling that must stay quiet.
  ASSERT_EQ(RegNotifyChangeKeyValue(settings, FALSE, REG_NOTIFY_CHANGE_LAST_SET, keyOnly, TRUE), ERROR_SUCCESS);
  ASSERT_EQ(RegNotifyChangeKeyValue(parent, TRUE, REG_NOTIFY_CHANGE_LAST_SET, subtree, TRUE), ERROR_SUCCESS);
  ASSERT_EQ(RegNotifyChangeKeyValue(other, FALSE, REG_NOTIFY_CHANGE_LAST_SET, elsewhere, TRUE), ERROR_SUCCESS);
  // Another process, and a write to the grant file and not to the machine hive, so the watches
  // must cover both files.
  ASSERT_EQ(RunChildAs(platform::testing::kBobUid, "set-value", "Software\\Granted\\Settings|Rescan|9"), 0);
  EXPECT_TRUE(keyOnly.Signalled(5000));
  EXPECT_TRUE(subtree.Signalled(5000));
  // No wait is needed: the two watches that should fire already have.
  EXPECT_FALSE(elsewhere.Signalled());
  // One call's registration fires once, on whichever file it saw change first.
  ResetEvent(keyOnly);
  ASSERT_EQ(RunChildAs(platform::testing::kBobUid, "set-value", "Software\\Granted\\Settings|Rescan|10"), 0);
  // Waits a little, since an event that fired wrongly from another process's write could arrive
  // late.
  EXPECT_FALSE(keyOnly.Signalled(300));
}

// ---------------------------------------------------------------------------
// Roots and views

TEST(RegistryRoots, AFreshMachineReadsEmptyAndMakesItsFilesOnFirstWrite) {
  const std::string registry = platform::MachineRootFile("registry");
  Key key;
  wchar_t name[16];
  DWORD size = 16, value = 0;
  // Up to the check of the directory below, the test must do nothing that writes, or that check
  // would mean nothing.
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, L"Software", key), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(QueryDword(HKEY_LOCAL_MACHINE, L"v", value), ERROR_FILE_NOT_FOUND);
  // An empty root is a normal state: listing it ends at once and does not fail with an error of
  // its own.
  EXPECT_EQ(RegEnumKeyExW(HKEY_LOCAL_MACHINE, 0, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(Open(HKEY_CLASSES_ROOT, L".txt", key), ERROR_FILE_NOT_FOUND);
  Key classes;
  EXPECT_EQ(Open(HKEY_CLASSES_ROOT, nullptr, classes), ERROR_SUCCESS) << "HKCR itself always exists";
  // The caller's hive opens too, although there is no file for it yet.
  ASSERT_EQ(Open(HKEY_CURRENT_USER, nullptr, key), ERROR_SUCCESS);
  EXPECT_EQ(RegEnumValueW(key, 0, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  // Starts at 99 so that the 0 expected afterwards must have been stored by the call.
  DWORD subKeys = 99;
  EXPECT_EQ(RegQueryInfoKeyW(HKEY_CLASSES_ROOT, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subKeys, 0u);
  struct stat st;
  EXPECT_NE(stat(registry.c_str(), &st), 0) << "reading made no files";

  // A change that fails on an empty hive leaves it empty and usable.
  EXPECT_EQ(RegDeleteValueW(HKEY_LOCAL_MACHINE, L"v"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(QueryDword(HKEY_LOCAL_MACHINE, L"v", value), ERROR_FILE_NOT_FOUND);
  // The first successful write; from here on the files must exist with the right owner and modes.
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software", key), ERROR_SUCCESS);
  const struct stat machine = StatOf(registry + "/machine.db");
  EXPECT_EQ(machine.st_mode & 07777, 0644u);
  EXPECT_EQ(machine.st_uid, 0u);
  // Anyone may create a hive file here, and the sticky bit keeps users from removing or renaming
  // each other's.
  EXPECT_EQ(StatOf(registry + "/users").st_mode & 07777, 01777u);
}

TEST(RegistryRoots, AMachineRootReachedThroughALinkedDirectoryWorks) {
  const std::string real = platform::testing::MakeTestDirectory("real");
  const std::string link = platform::MachineRootPath() + "/test/link";
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  // Redirects the machine root for the rest of this test, so the calls below go through the link.
  const platform::testing::ScopedEnvironment linkedRoot(platform::kMachineRootVariable, link.c_str());
  Key key;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software\\Linked", key), ERROR_SUCCESS);
  EXPECT_EQ(SetDword(key, L"v", 1), ERROR_SUCCESS);
  Key mine;
  EXPECT_EQ(Create(HKEY_CURRENT_USER, L"Software\\Linked", mine), ERROR_SUCCESS);
  EXPECT_EQ(SubKeyNames(HKEY_USERS), std::vector<std::wstring>{L"S-1-5-18"});
  struct stat st;
  // Looks in the real directory, to show that the link was followed and not replaced.
  EXPECT_EQ(stat((real + "/registry/machine.db").c_str(), &st), 0);
}

TEST(RegistryRoots, ClassesRootIsTheMachinesSoftwareClasses) {
  Key bak, viaMachine;
  DWORD disposition = 0;
  ASSERT_EQ(Create(HKEY_CLASSES_ROOT, L".bak\\Shell", bak, &disposition), ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  // The HKCR path is found below Software\Classes, and .bak was made on the way to Shell.
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, L"Software\\Classes\\.bak", viaMachine, KEY_ALL_ACCESS), ERROR_SUCCESS);
  ASSERT_EQ(SetString(viaMachine, nullptr, L"bakfile"), ERROR_SUCCESS);

  Key viaClasses;
  ASSERT_EQ(Open(HKEY_CLASSES_ROOT, L".BAK", viaClasses), ERROR_SUCCESS);
  EXPECT_EQ(QueryString(viaClasses, nullptr), L"bakfile");
  EXPECT_EQ(SubKeyNames(HKEY_CLASSES_ROOT), std::vector<std::wstring>{L".bak"});
  // Uses the predefined handle itself as the key, so the value must land on Classes and not on
  // HKLM's root.
  ASSERT_EQ(SetString(HKEY_CLASSES_ROOT, L"Root", L"on Classes"), ERROR_SUCCESS);
  Key classes;
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, L"Software\\Classes", classes), ERROR_SUCCESS);
  EXPECT_EQ(QueryString(classes, L"Root"), L"on Classes");
  EXPECT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, L".bak"), ERROR_SUCCESS);
  // Deleted through one name and gone through the other, since both lead to the same key.
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, L"Software\\Classes\\.bak", viaMachine), ERROR_FILE_NOT_FOUND);
}

TEST(RegistryRoots, UsersHoldEachUsersHiveAndCurrentUserIsTheCallersOne) {
  EXPECT_EQ(platform::CurrentUserSidString(), L"S-1-5-18");
  Key mine;
  ASSERT_EQ(Create(HKEY_CURRENT_USER, L"Software\\Mine", mine), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(mine, L"v", 3), ERROR_SUCCESS);

  Key viaUsers;
  // Both the SID and the path below it are matched without regard to case.
  ASSERT_EQ(Open(HKEY_USERS, L"s-1-5-18\\SOFTWARE\\mine", viaUsers), ERROR_SUCCESS);
  DWORD value = 0;
  EXPECT_EQ(QueryDword(viaUsers, L"v", value), ERROR_SUCCESS);
  EXPECT_EQ(value, 3u);
  EXPECT_EQ(SubKeyNames(HKEY_USERS), std::vector<std::wstring>{L"S-1-5-18"});

  struct Case {
    const wchar_t* path;
    LSTATUS open;
    LSTATUS create;
  };
  // Nothing can be created directly below HKEY_USERS, so an unknown name is not found when opened
  // and denied when created. The names with dots must be treated as names and never as file paths.
  const Case cases[] = {
      {L"S-1-5-99", ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED},
      {L"..\\registry", ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED},
      {L"S-1-5-18.db", ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED},
      {L"NotAHive", ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED},
      {L"S-1-5-18\\Software\\Mine", ERROR_SUCCESS, ERROR_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.path));
    Key key;
    // Opened before it is created, so that a create that wrongly succeeded could not make the open
    // succeed.
    EXPECT_EQ(Open(HKEY_USERS, c.path, key), c.open);
    EXPECT_EQ(Create(HKEY_USERS, c.path, key), c.create);
  }
  // A hive file must belong to the user it is named for: one made by someone
  // else (here root, for uid 4242) or a symbolic link is refused.
  const std::wstring planted = platform::UserSidString(4242);
  const std::wstring linked = platform::UserSidString(4243);
  const std::string usersDirectory = platform::MachineRootFile("registry/users/");
  // An empty file, owned by root because the test runs as root. Its content does not matter, as
  // the owner alone must lead to the refusal.
  std::ofstream(usersDirectory + Narrow(planted) + ".db").close();
  ASSERT_EQ(symlink(platform::MachineRootFile("registry/machine.db").c_str(),
                    (usersDirectory + Narrow(linked) + ".db").c_str()),
            0);
  for (const std::wstring& sid : {planted, linked}) {
    Key key;
    EXPECT_EQ(Open(HKEY_USERS, (sid + L"\\Software").c_str(), key), ERROR_ACCESS_DENIED) << Narrow(sid);
  }

  // HKEY_USERS only lists hives: it takes no values, reports any value as missing, and can't be
  // opened for everything.
  EXPECT_EQ(SetDword(HKEY_USERS, L"v", 1), ERROR_ACCESS_DENIED);
  EXPECT_EQ(QueryDword(HKEY_USERS, L"v", value), ERROR_FILE_NOT_FOUND);
  Key users;
  EXPECT_EQ(Open(HKEY_USERS, nullptr, users, KEY_ALL_ACCESS), ERROR_ACCESS_DENIED);
}

TEST(RegistryRoots, RootsWithoutAStoreFailAsUnsupported) {
  // Opening, creating and reading a value must agree for each of these roots, so a caller learns
  // the same from whichever call comes first.
  for (HKEY root : {HKEY_PERFORMANCE_DATA, HKEY_CURRENT_CONFIG, HKEY_DYN_DATA}) {
    Key key;
    DWORD value = 0;
    EXPECT_EQ(Open(root, L"Software", key), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(Create(root, L"Software", key), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(QueryDword(root, L"v", value), ERROR_NOT_SUPPORTED);
  }
}

// ---------------------------------------------------------------------------
// Processes

TEST(RegistryProcesses, ConcurrentWritersLoseNothing) {
  // Both children are started before either is waited for, so that their writes overlap on the
  // same key.
  platform::testing::ChildProcess first = StartChild("write-values", "a");
  platform::testing::ChildProcess second = StartChild("write-values", "b");
  EXPECT_EQ(first.Wait(kChildPatience).Code(), 0);
  EXPECT_EQ(second.Wait(kChildPatience).Code(), 0);

  Key key;
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, kConcurrentKey, key), ERROR_SUCCESS);
  DWORD subKeys = 0, values = 0;
  ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  // Two writers with 150 each make 300; a lower number would mean that one had overwritten the
  // other's transaction.
  EXPECT_EQ(values, 2u * kConcurrentValues);
  EXPECT_EQ(subKeys, 2u * kConcurrentValues);
  for (const wchar_t* prefix : {L"a", L"b"}) {
    for (int i = 0; i < kConcurrentValues; ++i) {
      const std::wstring name = prefix + std::to_wstring(i);
      // Starts with a number that no writer stores, so that a failed read can't pass for a match.
      DWORD value = 0xFFFFFFFFu;
      EXPECT_EQ(QueryDword(key, name.c_str(), value), ERROR_SUCCESS) << Narrow(name);
      EXPECT_EQ(value, static_cast<DWORD>(i));
    }
  }
}

// Threads of one process share the hive's connection and its statements:
// each write's statements are done with before the next thread's write
// takes the hive.
TEST(RegistryProcesses, ThreadsWritingOneKeyAllSucceed) {
  // Four threads with 400 writes each have to leave 1600 values.
  constexpr int kThreads = 4;
  constexpr int kWrites = 400;
  // Threads add up their failures here and the main thread checks the sum after joining them, so
  // one failed write does not stop the others.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread opens its own handle to the one key. The thread number is captured by value,
    // because the loop variable moves on.
    threads.emplace_back([t, &failures] {
      Key key;
      if (Create(HKEY_LOCAL_MACHINE, kConcurrentKey, key) != ERROR_SUCCESS) {
        ++failures;
        return;
      }
      for (int i = 0; i < kWrites; ++i) {
        // The thread number goes into the name, so no two threads write the same value and the
        // final count is exact.
        const std::wstring name = std::to_wstring(t) + L"-" + std::to_wstring(i);
        if (SetDword(key, name.c_str(), static_cast<DWORD>(i)) != ERROR_SUCCESS) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  Key key;
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, kConcurrentKey, key), ERROR_SUCCESS);
  DWORD values = 0;
  ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(values, static_cast<DWORD>(kThreads * kWrites));
}

// A child forked while the parent holds keys and a registration (so the
// watcher thread is running) keeps nothing of the parent's: its handles are
// unknown to it, and it opens and reads keys on connections of its own.
// (Programs start their children with exec; the fork handler itself must
// stay free of allocation for them.)
TEST(RegistryProcesses, AForkedChildStartsWithNothingOfItsParents) {
  Key key;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software\\Forked", key), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(key, L"v", 7), ERROR_SUCCESS);
  Event changed;
  // Nothing changes the key after this, so the event must stay quiet to the end of the test.
  ASSERT_EQ(RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, changed, TRUE), ERROR_SUCCESS);

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    DWORD value = 0;
    // The child reports through its exit code and uses no gtest macros: 1 for an inherited handle
    // that still worked, 2 for a failed open, 3 for a wrong value. It leaves with _exit, which
    // runs no destructors on its copies of the parent's Key and Event.
    int code = 0;
    if (QueryDword(key, L"v", value) != ERROR_INVALID_HANDLE) code = 1;
    Key again;
    if (code == 0 && Open(HKEY_LOCAL_MACHINE, L"Software\\Forked", again) != ERROR_SUCCESS) code = 2;
    if (code == 0 && (QueryDword(again, L"v", value) != ERROR_SUCCESS || value != 7)) code = 3;
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Tells a normal exit from a crash, since the exit code has no meaning after a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent's registration and handle are untouched.
  EXPECT_FALSE(changed.Signalled(0));
  DWORD value = 0;
  EXPECT_EQ(QueryDword(key, L"v", value), ERROR_SUCCESS);
  EXPECT_EQ(value, 7u);
}

// ---------------------------------------------------------------------------
// Notification

TEST(RegistryNotify, FiltersAndSubtreesPickTheChangesThatFire) {
  enum Change {
    kSetValue,
    kDeleteValue,
    kCreateSubKey,
    kDeleteSubKey,
    kSetValueBelow,
    kCreateTwoBelow,
    kSetValueOnSibling,
    kDeleteWatchedKey,
  };
  struct Case {
    const char* what;
    Change change;
    bool subtree;
    DWORD filter;
    bool fires;
  };
  const DWORD name = REG_NOTIFY_CHANGE_NAME, lastSet = REG_NOTIFY_CHANGE_LAST_SET;
  // The rows come in pairs that differ in the filter or the subtree flag, so each condition is
  // seen both letting a change through and stopping it. Deleting the watched key fires even when
  // names are not watched.
  const Case cases[] = {
      {"value set", kSetValue, false, lastSet, true},
      {"value set, names watched", kSetValue, false, name, false},
      {"value set, attributes and security watched", kSetValue, true,
       REG_NOTIFY_CHANGE_ATTRIBUTES | REG_NOTIFY_CHANGE_SECURITY, false},
      {"value deleted", kDeleteValue, false, lastSet, true},
      {"sub-key created", kCreateSubKey, false, name, true},
      {"sub-key created, values watched", kCreateSubKey, false, lastSet, false},
      {"sub-key deleted", kDeleteSubKey, false, name, true},
      {"value below, key only", kSetValueBelow, false, lastSet, false},
      {"value below, subtree", kSetValueBelow, true, lastSet, true},
      {"key two below, key only", kCreateTwoBelow, false, name, false},
      {"key two below, subtree", kCreateTwoBelow, true, name, true},
      {"sibling with the same prefix", kSetValueOnSibling, true, name | lastSet, false},
      {"watched key deleted", kDeleteWatchedKey, false, lastSet, true},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh key for each case, so that no change or registration from one row can reach the
    // next.
    const std::wstring casePath = L"Software\\Notify\\Case" + std::to_wstring(index++);
    Key caseKey, watched, child, sibling, scratch;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, (casePath + L"\\Watch\\Child").c_str(), child), ERROR_SUCCESS);
    // Its name begins with the watched key's name, which would fool a subtree test that compares
    // paths without looking for the separator.
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, (casePath + L"\\WatchOther").c_str(), sibling), ERROR_SUCCESS);
    ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, casePath.c_str(), caseKey, KEY_ALL_ACCESS), ERROR_SUCCESS);
    ASSERT_EQ(Open(caseKey, L"Watch", watched, KEY_ALL_ACCESS), ERROR_SUCCESS);
    // Gives the delete row a value to remove. It is set before the registration, so it can't fire
    // the event.
    ASSERT_EQ(SetDword(watched, L"Existing", 1), ERROR_SUCCESS);

    Event event, sentinel;
    ASSERT_EQ(RegNotifyChangeKeyValue(watched, c.subtree, c.filter, event, TRUE), ERROR_SUCCESS);
    // The sentinel sees every change of the case, in the same pass of the
    // watcher: once it fired, the watched event's outcome is settled.
    ASSERT_EQ(RegNotifyChangeKeyValue(caseKey, TRUE, name | lastSet, sentinel, TRUE), ERROR_SUCCESS);
    // Exactly one change per case, made after both registrations.
    switch (c.change) {
      case kSetValue: ASSERT_EQ(SetDword(watched, L"New", 1), ERROR_SUCCESS); break;
      case kDeleteValue: ASSERT_EQ(RegDeleteValueW(watched, L"Existing"), ERROR_SUCCESS); break;
      case kCreateSubKey: ASSERT_EQ(Create(watched, L"Made", scratch), ERROR_SUCCESS); break;
      case kDeleteSubKey: ASSERT_EQ(RegDeleteKeyW(watched, L"Child"), ERROR_SUCCESS); break;
      case kSetValueBelow: ASSERT_EQ(SetDword(child, L"New", 1), ERROR_SUCCESS); break;
      case kCreateTwoBelow: ASSERT_EQ(Create(child, L"Grand", scratch), ERROR_SUCCESS); break;
      case kSetValueOnSibling: ASSERT_EQ(SetDword(sibling, L"New", 1), ERROR_SUCCESS); break;
      case kDeleteWatchedKey: ASSERT_EQ(RegDeleteTreeW(caseKey, L"Watch"), ERROR_SUCCESS); break;
    }
    ASSERT_TRUE(sentinel.Signalled(2000));
    // A poll without a wait is enough, because the sentinel has already fired.
    EXPECT_EQ(event.Signalled(), c.fires);
  }
}

TEST(RegistryNotify, ARegistrationFiresOnceAndClosingTheKeySignalsIt) {
  Key key;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software\\Once", key), ERROR_SUCCESS);
  Event event, sentinel;
  ASSERT_EQ(RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(key, L"v", 1), ERROR_SUCCESS);
  ASSERT_TRUE(event.Signalled(2000));
  // Must come before the second change, or the old signal would be taken for a new one.
  ASSERT_TRUE(ResetEvent(event));
  // Registered on the same key with the same filter. When it fires, the second change has been
  // handled, and a first event that is still quiet has really been used up.
  ASSERT_EQ(RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, sentinel, TRUE), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(key, L"v", 2), ERROR_SUCCESS);
  ASSERT_TRUE(sentinel.Signalled(2000));
  EXPECT_FALSE(event.Signalled()) << "the first registration was used up";

  // Closing the handle signals what still waits on it; other handles' waits stay.
  Key other;
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, L"Software\\Once", other), ERROR_SUCCESS);
  Event closed, untouched;
  ASSERT_EQ(RegNotifyChangeKeyValue(key, TRUE, REG_NOTIFY_CHANGE_NAME, closed, TRUE), ERROR_SUCCESS);
  // Same key and filter as the one before, but through another handle, so it shows that closing
  // affects just the closed handle's waits.
  ASSERT_EQ(RegNotifyChangeKeyValue(other, TRUE, REG_NOTIFY_CHANGE_NAME, untouched, TRUE), ERROR_SUCCESS);
  key.Close();
  // Polled without a wait: the signal must be there by the time Close returns.
  EXPECT_TRUE(closed.Signalled());
  EXPECT_FALSE(untouched.Signalled(200));
}

TEST(RegistryNotify, SynchronousWaitReturnsOnTheChange) {
  Key key;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software\\Sync", key), ERROR_SUCCESS);
  // Written by the waiting thread and read by this one, hence atomic. The status starts as an
  // error, so an unset result can't pass for success.
  std::atomic<bool> returned{false};
  std::atomic<LSTATUS> status{ERROR_INVALID_FUNCTION};
  std::thread waiter([&] {
    // Without an event and not asynchronous, the call blocks this thread until the key changes.
    status = RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, nullptr, FALSE);
    returned = true;
  });
  // Gives the thread time to enter the call. If it is slower than that, the check after it still
  // passes and proves less.
  Sleep(100);
  EXPECT_FALSE(returned.load()) << "the call waits for a change";
  ASSERT_EQ(SetDword(key, L"v", 1), ERROR_SUCCESS);
  // Waits at most 200 times 10 ms, about two seconds, and leaves early once the call has returned.
  for (int i = 0; i < 200 && !returned; ++i) Sleep(10);
  EXPECT_TRUE(returned.load());
  if (!returned) key.Close();  // releases the waiter, as closing the key does
  waiter.join();
  EXPECT_EQ(status.load(), ERROR_SUCCESS);
}

TEST(RegistryNotify, RefusesBadRequests) {
  Key key, queryOnly;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software\\BadNotify", key), ERROR_SUCCESS);
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, L"Software\\BadNotify", queryOnly, KEY_QUERY_VALUE), ERROR_SUCCESS);
  Event event;
  struct Case {
    const char* what;
    HKEY key;
    DWORD filter;
    HANDLE event;
    LSTATUS expected;
  };
  // The rows with a null event or a bad filter use a key with full rights, so rights can't be what
  // refuses them. The thread-agnostic flag is accepted beside a real filter bit.
  const Case cases[] = {
      {"no KEY_NOTIFY", queryOnly, REG_NOTIFY_CHANGE_NAME, event, ERROR_ACCESS_DENIED},
      {"empty filter", key, 0, event, ERROR_INVALID_PARAMETER},
      {"unknown filter bit", key, REG_NOTIFY_CHANGE_NAME | 0x20, event, ERROR_INVALID_PARAMETER},
      {"no event", key, REG_NOTIFY_CHANGE_NAME, nullptr, ERROR_INVALID_PARAMETER},
      {"thread-agnostic", key, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_THREAD_AGNOSTIC, event, ERROR_SUCCESS},
      {"HKEY_USERS itself", HKEY_USERS, REG_NOTIFY_CHANGE_NAME, event, ERROR_NOT_SUPPORTED},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RegNotifyChangeKeyValue(c.key, TRUE, c.filter, c.event, TRUE), c.expected) << c.what;
}

TEST(RegistryNotify, AChangeInThisProcessHasFiredWhenTheCallReturns) {
  Key watched, other;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software\\Own\\Watched", watched), ERROR_SUCCESS);
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software\\Own\\Other", other), ERROR_SUCCESS);
  Event onWatched, onOther;
  ASSERT_EQ(RegNotifyChangeKeyValue(watched, FALSE, REG_NOTIFY_CHANGE_LAST_SET, onWatched, TRUE), ERROR_SUCCESS);
  ASSERT_EQ(RegNotifyChangeKeyValue(other, FALSE, REG_NOTIFY_CHANGE_NAME, onOther, TRUE), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(watched, L"Value", 1), ERROR_SUCCESS);
  // Polled at once, without a wait: for a change made in this process the event must be set before
  // SetDword returns.
  EXPECT_TRUE(onWatched.Signalled()) << "a cache watching the key must not answer with the old value";
  // This key is watched for names alone, so a value set on it must not fire.
  ASSERT_EQ(SetDword(other, L"Value", 1), ERROR_SUCCESS);
  EXPECT_FALSE(onOther.Signalled()) << "the filter still picks";
}

TEST(RegistryNotify, ChangesInAnotherProcessFireWithinASecond) {
  Key deep;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software\\Cross\\Watched\\Deep", deep), ERROR_SUCCESS);
  Key cross, watched;
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, L"Software\\Cross", cross), ERROR_SUCCESS);
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, L"Software\\Cross\\Watched", watched), ERROR_SUCCESS);
  Event keyOnly, subtree, parentOnly;
  // Watches on the key, on the parent's subtree and on the parent alone. Deep lies below all of
  // them, so the first change may reach the subtree watch only.
  ASSERT_EQ(RegNotifyChangeKeyValue(watched, FALSE, REG_NOTIFY_CHANGE_LAST_SET, keyOnly, TRUE), ERROR_SUCCESS);
  ASSERT_EQ(RegNotifyChangeKeyValue(cross, TRUE, REG_NOTIFY_CHANGE_LAST_SET, subtree, TRUE), ERROR_SUCCESS);
  ASSERT_EQ(RegNotifyChangeKeyValue(cross, FALSE, REG_NOTIFY_CHANGE_LAST_SET, parentOnly, TRUE), ERROR_SUCCESS);

  // The child's change is committed when it exits; from then on the clock runs.
  ASSERT_EQ(RunChild("set-value", "Software\\Cross\\Watched\\Deep|FromChild|1"), 0);
  EXPECT_TRUE(subtree.Signalled(1000));
  // Stays registered, since nothing has used it up, and is expected to fire on the next change.
  EXPECT_FALSE(keyOnly.Signalled());
  EXPECT_FALSE(parentOnly.Signalled());

  ASSERT_EQ(RunChild("set-value", "Software\\Cross\\Watched|FromChild|2"), 0);
  EXPECT_TRUE(keyOnly.Signalled(1000));
  EXPECT_FALSE(parentOnly.Signalled());
}

// User and system time of the whole process, so the watcher thread's share is included. Children
// are not counted.
double CpuSecondsOfThisProcess() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The watcher sleeps while no hive is written, and still sees at once what
// another process writes afterwards: to the machine hive, and to a hive
// file in a folder of its own.
TEST(RegistryNotify, AnIdleWatcherSleepsAndWakesForAnotherProcessWrite) {
  const std::string dir = platform::testing::MakeTestDirectory("idle-watch");
  // The registry calls take Windows paths, so the test directory is reached as drive Q.
  ASSERT_TRUE(platform::SetDriveMapping(L'Q', dir));
  ASSERT_EQ(RegLoadKeyW(HKEY_LOCAL_MACHINE, L"IdleHive", L"Q:\\idle.hive"), ERROR_SUCCESS);
  struct Case {
    const wchar_t* key;
    const char* child;
  };
  const Case cases[] = {
      {L"Software\\Idle", "Software\\Idle|FromChild|1"},
      {L"IdleHive\\Settings", "IdleHive\\Settings|FromChild|1"},
  };
  for (const Case& c : cases) {
    Key key;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, c.key, key), ERROR_SUCCESS);
    Event changed;
    ASSERT_EQ(RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, changed, TRUE), ERROR_SUCCESS);
    // The registration's first look at the hive is over well within this.
    EXPECT_FALSE(changed.Signalled(100));

    // Reading the hives ten times a second, as a watcher that looks
    // instead of waiting does, costs a few milliseconds here.
    const double before = CpuSecondsOfThisProcess();
    // The wait does two jobs: it is the idle second being measured, and it shows that nothing
    // fires in it.
    EXPECT_FALSE(changed.Signalled(1000));
    const double used = CpuSecondsOfThisProcess() - before;
    // The bound is half a millisecond, well below the few that polling would cost.
    EXPECT_LT(used, 0.0005) << "CPU seconds of an idle second";

    ASSERT_EQ(RunChild("set-value", c.child), 0);
    EXPECT_TRUE(changed.Signalled(1000)) << "a write after the idle second";
  }
  // Works because the loop's Key is closed at the end of each round; a hive with a key open in
  // this process is not unloaded.
  ASSERT_EQ(RegUnLoadKeyW(HKEY_LOCAL_MACHINE, L"IdleHive"), ERROR_SUCCESS);
}

// ---------------------------------------------------------------------------
// Hive files

TEST(RegistryHives, LoadUnloadAndReplaceHiveFiles) {
  const std::string dir = platform::testing::MakeTestDirectory("hives");
  ASSERT_TRUE(platform::SetDriveMapping(L'Q', dir));
  // A file that exists but holds no hive, for the refusals further down.
  std::ofstream(dir + "/notahive.txt") << "this is not a database, and long enough to say so clearly\n";

  ASSERT_EQ(RegLoadKeyW(HKEY_LOCAL_MACHINE, L"AppHive", L"Q:\\app.hive"), ERROR_SUCCESS);
  EXPECT_EQ(StatOf(dir + "/app.hive").st_mode & 07777, 0600u);
  {
    // The block closes the key again, so that it can't stand in the way of the unload later.
    Key settings;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"AppHive\\Settings", settings), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(settings, L"Mode", 1), ERROR_SUCCESS);
  }
  EXPECT_TRUE(Contains(SubKeyNames(HKEY_LOCAL_MACHINE), L"AppHive"));
  // Looks into both files. The new key must be in the loaded hive, and the machine hive must not
  // even hold a key with the mount's name.
  EXPECT_EQ(CountKeysNamed(dir + "/app.hive", "SETTINGS"), 1);
  EXPECT_EQ(CountKeysNamed(platform::MachineRootFile("registry/machine.db"), "APPHIVE"), 0);
  EXPECT_EQ(RunChild("read-value", "AppHive\\Settings|Mode|1"), 0) << "another process sees the loaded hive";

  Key software;
  // Has to exist for the row that tries to load a hive under a key's name.
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software", software), ERROR_SUCCESS);
  std::wstring machineHive;
  // The machine hive's file as a Windows path, so that a load can be tried on a file already in
  // use.
  ASSERT_TRUE(platform::LinuxPathToWindows(platform::MachineRootFile("registry/machine.db"), machineHive));
  struct Case {
    const char* what;
    HKEY root;
    const wchar_t* name;
    const wchar_t* file;
    LSTATUS expected;
  };
  // A refused load must leave nothing behind: the names and files here are tried again or counted
  // on later. "apphive" differs from the loaded name in case alone.
  const Case refusals[] = {
      {"a name in use", HKEY_LOCAL_MACHINE, L"apphive", L"Q:\\other.hive", ERROR_ALREADY_EXISTS},
      {"a key's name", HKEY_LOCAL_MACHINE, L"Software", L"Q:\\other.hive", ERROR_ALREADY_EXISTS},
      {"a file in use", HKEY_LOCAL_MACHINE, L"Second", L"Q:\\app.hive", ERROR_SHARING_VIOLATION},
      {"the machine hive", HKEY_LOCAL_MACHINE, L"Machine", machineHive.c_str(), ERROR_SHARING_VIOLATION},
      {"a directory", HKEY_LOCAL_MACHINE, L"Directory", L"Q:\\", ERROR_ACCESS_DENIED},
      {"no database", HKEY_LOCAL_MACHINE, L"Text", L"Q:\\notahive.txt", ERROR_NOT_REGISTRY_FILE},
      {"another root", HKEY_CURRENT_USER, L"X", L"Q:\\x.hive", ERROR_INVALID_PARAMETER},
      {"a path for a name", HKEY_LOCAL_MACHINE, L"A\\B", L"Q:\\x.hive", ERROR_INVALID_PARAMETER},
      {"no file name", HKEY_LOCAL_MACHINE, L"X", L"", ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : refusals) EXPECT_EQ(RegLoadKeyW(c.root, c.name, c.file), c.expected) << c.what;
  // Software is a plain key and not a mount, which gives another error than a name that does not
  // exist.
  EXPECT_EQ(RegUnLoadKeyW(HKEY_LOCAL_MACHINE, L"Software"), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegUnLoadKeyW(HKEY_LOCAL_MACHINE, L"NeverLoaded"), ERROR_FILE_NOT_FOUND);

  {
    // The open key lives in this block alone, so the unload after it can succeed.
    Key open;
    ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, L"AppHive\\Settings", open), ERROR_SUCCESS);
    EXPECT_EQ(RegUnLoadKeyW(HKEY_LOCAL_MACHINE, L"AppHive"), ERROR_ACCESS_DENIED) << "a key of it is open";
  }
  ASSERT_EQ(RegUnLoadKeyW(HKEY_LOCAL_MACHINE, L"AppHive"), ERROR_SUCCESS);
  Key gone;
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, L"AppHive\\Settings", gone), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(Contains(SubKeyNames(HKEY_LOCAL_MACHINE), L"AppHive"));

  // The same file under HKU keeps its keys.
  ASSERT_EQ(RegLoadKeyW(HKEY_USERS, L"Loaded", L"Q:\\app.hive"), ERROR_SUCCESS);
  // Neither the mount's name nor its root is stored in the file, so a hive can come back in
  // another place.
  EXPECT_TRUE(Contains(SubKeyNames(HKEY_USERS), L"Loaded"));
  // Gives 0 when the key or value can't be read. The hives hold 1 and 2, so 0 always shows up as a
  // mismatch.
  const auto modeOf = [](HKEY root, const wchar_t* path) {
    Key key;
    DWORD value = 0;
    if (Open(root, path, key) != ERROR_SUCCESS || QueryDword(key, L"Mode", value) != ERROR_SUCCESS) return DWORD(0);
    return value;
  };
  EXPECT_EQ(modeOf(HKEY_USERS, L"Loaded\\Settings"), 1u);

  // A replacement hive, written through a load of its own.
  ASSERT_EQ(RegLoadKeyW(HKEY_LOCAL_MACHINE, L"Staging", L"Q:\\new.hive"), ERROR_SUCCESS);
  {
    Key settings;
    // Mode is 2 here and 1 in app.hive, which tells the two files apart after the replacement.
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"Staging\\Settings", settings), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(settings, L"Mode", 2), ERROR_SUCCESS);
  }
  ASSERT_EQ(RegUnLoadKeyW(HKEY_LOCAL_MACHINE, L"Staging"), ERROR_SUCCESS);

  // Uses the same struct, but here the last path is where the old file would go and the
  // replacement is always new.hive.
  const Case replaceRefusals[] = {
      {"the machine hive", HKEY_LOCAL_MACHINE, nullptr, L"Q:\\old.hive", ERROR_INVALID_PARAMETER},
      {"a key inside a hive", HKEY_USERS, L"Loaded\\Settings", L"Q:\\old.hive", ERROR_INVALID_PARAMETER},
      {"an old name in use", HKEY_USERS, L"Loaded", L"Q:\\notahive.txt", ERROR_ALREADY_EXISTS},
  };
  for (const Case& c : replaceRefusals)
    EXPECT_EQ(RegReplaceKeyW(c.root, c.name, L"Q:\\new.hive", c.file), c.expected) << c.what;
  EXPECT_EQ(RegReplaceKeyW(HKEY_USERS, L"Loaded", L"Q:\\notahive.txt", L"Q:\\old.hive"), ERROR_NOT_REGISTRY_FILE);
  ASSERT_EQ(RegReplaceKeyW(HKEY_USERS, L"Loaded", L"Q:\\new.hive", L"Q:\\old.hive"), ERROR_SUCCESS);
  EXPECT_EQ(modeOf(HKEY_USERS, L"Loaded\\Settings"), 1u) << "nothing changes before the next start";
  struct stat st;
  // The old file gets its new name when the replacement is applied, not when it is asked for.
  EXPECT_NE(lstat((dir + "/old.hive").c_str(), &st), 0);

  {
    Key open;
    ASSERT_EQ(Open(HKEY_USERS, L"Loaded\\Settings", open), ERROR_SUCCESS);
    // Cleared so that the error read below must come from this call.
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(platform::ApplyPendingHiveReplacements()) << "the hive is in use";
    // Being busy is not final: the replacement stays pending, and the same call succeeds once the
    // key is closed.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUSY));
  }
  EXPECT_TRUE(platform::ApplyPendingHiveReplacements());
  EXPECT_EQ(modeOf(HKEY_USERS, L"Loaded\\Settings"), 2u);
  // A rename and not a copy, so the staging name is free again.
  EXPECT_NE(lstat((dir + "/new.hive").c_str(), &st), 0) << "the new file took the hive's name";
  ASSERT_EQ(RegLoadKeyW(HKEY_LOCAL_MACHINE, L"Old", L"Q:\\old.hive"), ERROR_SUCCESS);
  EXPECT_EQ(modeOf(HKEY_LOCAL_MACHINE, L"Old\\Settings"), 1u) << "the old file keeps the old keys";
  // Having nothing to do counts as success, so the call can be repeated.
  EXPECT_TRUE(platform::ApplyPendingHiveReplacements()) << "nothing is left pending";
}

TEST(RegistryHives, AHiveUnloadedByAnotherProcessIsGoneHereToo) {
  const std::string dir = platform::testing::MakeTestDirectory("hives");
  ASSERT_TRUE(platform::SetDriveMapping(L'Q', dir));
  ASSERT_EQ(RegLoadKeyW(HKEY_LOCAL_MACHINE, L"Watched", L"Q:\\watched.hive"), ERROR_SUCCESS);
  Key inner;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"Watched\\Inner", inner), ERROR_SUCCESS);
  // Two ways to notice the unload: a watch on a key inside the hive and one on the root that loses
  // a name.
  Event innerGone, machineRoot;
  ASSERT_EQ(RegNotifyChangeKeyValue(inner, FALSE, REG_NOTIFY_CHANGE_LAST_SET, innerGone, TRUE), ERROR_SUCCESS);
  ASSERT_EQ(RegNotifyChangeKeyValue(HKEY_LOCAL_MACHINE, FALSE, REG_NOTIFY_CHANGE_NAME, machineRoot, TRUE),
            ERROR_SUCCESS);

  // The unload succeeds although this process holds a key of the hive open. The refusal seen in
  // the previous test was for a handle of the unloading process itself.
  ASSERT_EQ(RunChild("unload", "Watched"), 0);
  EXPECT_TRUE(innerGone.Signalled(1000)) << "the key went away with its hive";
  EXPECT_TRUE(machineRoot.Signalled(1000)) << "HKLM lost a sub-key";
  DWORD value = 0;
  // The old handle reports a deleted key, while opening the path anew reports a missing one.
  EXPECT_EQ(QueryDword(inner, L"v", value), ERROR_KEY_DELETED);
  EXPECT_EQ(SetDword(inner, L"v", 1), ERROR_KEY_DELETED);
  Key again;
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, L"Watched\\Inner", again), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(Contains(SubKeyNames(HKEY_LOCAL_MACHINE), L"Watched"));
}

// ---------------------------------------------------------------------------
// Machine and user SIDs

TEST(SidStrings, UsersMapOntoTheMachineSid) {
  const std::wstring prefix = platform::MachineSidPrefix();
  // rfind with position 0 looks at the start alone, so this asks whether the prefix begins with
  // that text.
  ASSERT_EQ(prefix.rfind(L"S-1-5-21-", 0), 0u);
  int dashes = 0;
  // Starts behind the nine characters checked above. Two dashes in the rest mean three numbers.
  for (size_t i = 9; i < prefix.size(); ++i) {
    if (prefix[i] == L'-')
      ++dashes;
    else
      EXPECT_TRUE(prefix[i] >= L'0' && prefix[i] <= L'9');
  }
  EXPECT_EQ(dashes, 2);
  // Asking again must give the same SID and not draw another.
  EXPECT_EQ(platform::MachineSidPrefix(), prefix);
  EXPECT_EQ(platform::UserSidString(0), L"S-1-5-18");
  EXPECT_EQ(platform::UserSidString(1000), prefix + L"-1000");
  EXPECT_EQ(platform::CurrentUserSidString(), platform::UserSidString(geteuid()));

  std::wstring lower = prefix + L"-1000";
  // A small "s" at the front must be accepted as well.
  lower[0] = L's';
  struct Case {
    std::wstring sid;
    bool ok;
    uint32_t uid;
  };
  // One uid has one spelling: leading zeros are refused, and so is a final 0, because root is
  // S-1-5-18. 4294967295 is the largest 32-bit number and is accepted; one more would wrap to 0
  // and is refused. A SID of another machine does not map to a user here.
  const Case cases[] = {
      {prefix + L"-1000", true, 1000},
      {lower, true, 1000},
      {L"S-1-5-18", true, 0},
      {prefix + L"-4294967295", true, 4294967295u},
      {prefix + L"-0", false, 0},
      {prefix + L"-01000", false, 0},
      {prefix + L"-4294967296", false, 0},
      {prefix + L"-", false, 0},
      {prefix + L"-12x", false, 0},
      {L"S-1-5-21-1-2-3-1000", false, 0},
      {L"S-1-5-32-544", false, 0},
      {L"", false, 0},
  };
  for (const Case& c : cases) {
    uint32_t uid = 12345;
    EXPECT_EQ(platform::UidFromSidString(c.sid, uid), c.ok) << Narrow(c.sid);
    // The uid is compared for accepted strings only; what a refusal leaves in it is not part of
    // the test.
    if (c.ok) {
      EXPECT_EQ(uid, c.uid) << Narrow(c.sid);
    }
  }
}

TEST(SidStrings, MachineSidIsDrawnOnceForAllProcesses) {
  const std::string dir = platform::testing::MakeTestDirectory("sids");
  std::vector<platform::testing::ChildProcess> children;
  // Four processes ask at about the same time, so that they race to be the one that draws the SID.
  for (int i = 0; i < 4; ++i) children.push_back(StartChild("machine-sid", dir + "/" + std::to_string(i)));
  for (platform::testing::ChildProcess& child : children) EXPECT_EQ(child.Wait(kChildPatience).Code(), 0);

  const std::wstring prefix = platform::MachineSidPrefix();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ReadFileBytes(dir + "/" + std::to_string(i)), Narrow(prefix)) << i;
  const std::string file = platform::MachineRootFile(platform::kMachineSidFile);
  // The file ends with a newline that the function does not return.
  EXPECT_EQ(ReadFileBytes(file), Narrow(prefix) + "\n");
  EXPECT_EQ(StatOf(file).st_mode & 07777, 0644u);
}

TEST(SidStrings, AMalformedMachineSidFileIsReportedAndKept) {
  // Makes the machine root exist, so that the bad file can be written into it before anything has
  // drawn a SID.
  ASSERT_EQ(platform::EnsureMachineRootDirectory("").empty(), false);
  const std::string file = platform::MachineRootFile(platform::kMachineSidFile);
  // One number short of the three that a machine SID has.
  std::ofstream(file) << "S-1-5-21-1-2\n";
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(platform::MachineSidPrefix(), L"");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
  // A user's SID can't be built without the machine's, so it is empty too and not a wrong one.
  EXPECT_EQ(platform::UserSidString(1000), L"");
  // The file is left as found. Drawing a new SID over it would change the SID of every ordinary
  // user.
  EXPECT_EQ(ReadFileBytes(file), "S-1-5-21-1-2\n");
}

}  // namespace
