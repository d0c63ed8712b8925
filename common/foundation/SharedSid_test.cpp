/*
 * Exercises SID handles, the conversion of SID texts, the lookup of the calling thread's user and
 * the edits of object access lists. TextOf turns a handle back into text, so results can be
 * compared as strings. The thread-user test and both access-list tests call REQUIRE_ROOT first.
 * The access-list tests share a fixture that maps drive Q: to a test directory: a call names a
 * file by its Windows path, and the outcome is read back as the mode of the same file under its
 * host path.
 */
#include "common/foundation/SharedSid.h"

#include "common/foundation/CompatApi.h"
#include "common/testing/ScopedEntryPoint.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/messages.h"
#include "platform/paths.h"
#include "platform/root.h"
#include "platform/scoped.h"
#include "platform/testing/Files.h"
#include "platform/testing/FixtureAccounts.h"
#include "platform/testing/MachineRoot.h"
#include "platform/testing/RequireRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using testing_support::ScopedEntryPoint;
namespace fs = std::filesystem;

std::wstring TextOf(const SharedSid& sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid.Get(), &text)) return L"<none>";
  std::wstring result = text;
  LocalFree(text);
  return result;
}

std::string Narrow(const std::wstring& text) { return wxString(text).ToStdString(); }

// ---------------------------------------------------------------------------
// Handles

TEST(SharedSid, TextAndBinaryFormsRoundTrip) {
  // The texts differ in their number of subauthorities: S-1-5-18 and S-1-1-0 have one,
  // S-1-5-32-544 has two and the last has five.
  const wchar_t* const kTexts[] = {L"S-1-5-18", L"S-1-5-32-544", L"S-1-1-0", L"S-1-5-21-11-22-33-1001"};
  for (const wchar_t* text : kTexts) {
    SCOPED_TRACE(Narrow(text));
    const SharedSid fromText{wxString(text)};
    ASSERT_FALSE(fromText.IsNull());
    EXPECT_EQ(TextOf(fromText), text);
    // The binary form gives a copy of its own that compares equal.
    const SharedSid fromBytes(fromText.Get());
    ASSERT_FALSE(fromBytes.IsNull());
    EXPECT_NE(fromBytes.Get(), fromText.Get());
    // The pointers differ, so this equality can only come from comparing the contents of the SIDs.
    EXPECT_TRUE(fromBytes == fromText);
    EXPECT_EQ(TextOf(fromBytes), text);
    // Two handles made from the same text hold two equal SIDs.
    const SharedSid again{wxString(text)};
    EXPECT_NE(again.Get(), fromText.Get());
    EXPECT_TRUE(again == fromText);
    EXPECT_FALSE(again != fromText);
  }
  // Same length, different bytes; different lengths.
  EXPECT_TRUE(SharedSid(wxString("S-1-5-19")) != SharedSid(wxString("S-1-5-18")));
  // S-1-5-32 has one subauthority and takes 12 bytes; S-1-5-32-544 has two and takes 16.
  EXPECT_TRUE(SharedSid(wxString("S-1-5-32-544")) != SharedSid(wxString("S-1-5-32")));
}

TEST(SharedSid, ANullHandleEqualsOnlyAnotherNullOne) {
  // A pointer that isn't null may still point at no valid SID; the handle built from these bytes
  // must end up null like the others.
  BYTE garbage[12] = {7, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};  // revision 7 is no SID
  const SharedSid nulls[] = {
      SharedSid(),
      SharedSid(wxString("not a SID")),
      SharedSid(wxString()),
      SharedSid(wxString("S-1-5-18-")),
      SharedSid(static_cast<PSID>(nullptr)),
      SharedSid(static_cast<PSID>(garbage)),
  };
  const SharedSid system{wxString("S-1-5-18")};
  for (size_t i = 0; i < sizeof nulls / sizeof nulls[0]; ++i) {
    SCOPED_TRACE(testing::Message() << "null handle " << i);
    EXPECT_TRUE(nulls[i].IsNull());
    EXPECT_EQ(nulls[i].Get(), nullptr);
    EXPECT_TRUE(nulls[i] == SharedSid());
    // Compared in both orders, because operator== must cope with a null on its left as well as on
    // its right.
    EXPECT_FALSE(nulls[i] == system);
    EXPECT_FALSE(system == nulls[i]);
    EXPECT_TRUE(nulls[i] != system);
  }
}

TEST(SharedSid, CopiesShareOneSidThatOutlivesTheOriginal) {
  SharedSid copy;
  {
    const SharedSid original{wxString("S-1-5-32-545")};
    // copy was null until now; from here it shares the SID, hence the same address.
    copy = original;
    EXPECT_EQ(copy.Get(), original.Get());
    SharedSid assigned(original);
    assigned = assigned;  // self-assignment keeps the SID
    EXPECT_EQ(assigned.Get(), original.Get());
    // Assigning a null handle gives up this handle's share only; original and copy still hold the
    // SID.
    assigned = SharedSid();
    EXPECT_TRUE(assigned.IsNull());
  }
  // By now copy is the sole holder. Reading the whole SID shows that it is still intact after the
  // other handles have gone.
  EXPECT_EQ(TextOf(copy), L"S-1-5-32-545");
}

TEST(SharedSid, CopiesAreMadeAndDroppedOnManyThreads) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  SharedSid original{wxString("S-1-5-32-551")};
  // Made apart from the shared SID, so the comparison in the threads looks at contents, and this
  // one stays valid after the shared one is freed.
  const SharedSid expected{wxString("S-1-5-32-551")};
  // Serves as two gates. Each thread adds one and then waits for kThreads + 1 = 9; the main thread
  // waits for 8, drops the original and adds the ninth.
  std::atomic<int> ready{0};
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The capture copies the handle while the closure is built on the main thread, so each thread
    // owns a share before the original is dropped. The lambda is mutable so that it can reset that
    // copy at its end.
    threads.emplace_back([&, copy = original]() mutable {
      ++ready;
      while (ready.load() < kThreads + 1) std::this_thread::yield();
      for (int round = 0; round < kRounds; ++round) {
        // Each round takes two more shares, one by construction and one by assignment, and drops
        // both when the body ends.
        SharedSid another(copy);
        SharedSid assigned;
        assigned = another;
        if (assigned != expected) ++mismatches;
      }
      // The last of these drops frees the SID, on whichever thread it is.
      copy = SharedSid();
    });
  }
  // Let go of the original while the threads still work on their copies.
  while (ready.load() < kThreads) std::this_thread::yield();
  original = SharedSid();
  // Opens the gate. From here on only the threads' handles keep the SID alive.
  ++ready;
  // The threads use ready, mismatches and expected by reference, so they must finish before these
  // go out of scope. After the joins the number of mismatches is final.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// ---------------------------------------------------------------------------
// Well-known SIDs and SID texts

TEST(SharedSid, WellKnownSidsWithAndWithoutTheSystemFunction) {
  const struct {
    WELL_KNOWN_SID_TYPE type;
    const char* text;
  } cases[] = {
      {WinInteractiveSid, "S-1-5-4"},           {WinLocalSystemSid, "S-1-5-18"},
      {WinLocalServiceSid, "S-1-5-19"},         {WinNetworkServiceSid, "S-1-5-20"},
      {WinBuiltinAdministratorsSid, "S-1-5-32-544"}, {WinBuiltinUsersSid, "S-1-5-32-545"},
      {WinBuiltinBackupOperatorsSid, "S-1-5-32-551"},
  };
  // The table runs twice, once with the entry point in place and once with it null, where
  // CreateWellKnown has to manage without the system function. Both runs must give the same SIDs.
  for (const bool withSystemFunction : {true, false}) {
    ScopedEntryPoint entry("CreateWellKnownSid",
                           withSystemFunction ? testing_support::AsFarProc(&CreateWellKnownSid) : nullptr);
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.text << (withSystemFunction ? "" : " (fallback)"));
      const SharedSid sid = SharedSid::CreateWellKnown(c.type);
      ASSERT_FALSE(sid.IsNull());
      EXPECT_TRUE(sid == SharedSid(wxString(c.text)));
    }
    // Type 12 is none of the types in the table; it must give a null handle in both runs.
    EXPECT_TRUE(SharedSid::CreateWellKnown(static_cast<WELL_KNOWN_SID_TYPE>(12)).IsNull());
  }
  // Runs after the last override has gone out of scope.
  EXPECT_TRUE(SharedSid::CreateWellKnown(WinLocalSystemSid) == SharedSid(wxString("S-1-5-18")));
}

TEST(SharedSid, CopySidFromStringFillsTheCallersBuffer) {
  BYTE buffer[SECURITY_MAX_SID_SIZE];
  // A SID takes 8 bytes plus 4 for each subauthority: S-1-5-32-544 needs 8 + 2 * 4 = 16 and
  // S-1-5-21-1-2-3-1001 needs 8 + 5 * 4 = 28. The sizes 15 and 16 sit on either side of the exact
  // fit.
  const struct {
    const wchar_t* text;
    DWORD size;  // the buffer size given
    BOOL result;
    DWORD error;
    DWORD sizeAfter;
  } cases[] = {
      {L"S-1-5-32-544", 0, FALSE, ERROR_INSUFFICIENT_BUFFER, 16},
      {L"S-1-5-32-544", 15, FALSE, ERROR_INSUFFICIENT_BUFFER, 16},
      {L"S-1-5-32-544", 16, TRUE, ERROR_SUCCESS, 16},
      {L"S-1-5-18", sizeof buffer, TRUE, ERROR_SUCCESS, 12},
      {L"S-1-5-21-1-2-3-1001", sizeof buffer, TRUE, ERROR_SUCCESS, 28},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << Narrow(c.text) << " into " << c.size << " bytes");
    // The filler shows which bytes the call wrote. A SID begins with its revision, 1, so even a
    // single copied byte would be noticed.
    std::fill(std::begin(buffer), std::end(buffer), BYTE{0xCC});
    DWORD size = c.size;
    // A marker that no case expects: the call must set the last error itself, to ERROR_SUCCESS
    // when it succeeds.
    SetLastError(0xDEAD);
    EXPECT_EQ(CopySidFromString(buffer, &size, c.text), c.result);
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(size, c.sizeAfter);
    if (c.result) {
      EXPECT_TRUE(SharedSid(static_cast<PSID>(buffer)) == SharedSid(wxString(c.text)));
      if (c.size > size) {
        EXPECT_EQ(buffer[size], 0xCC);  // nothing written behind the SID
      }
    } else {
      EXPECT_EQ(buffer[0], 0xCC);
    }
  }

  // A text that is no SID fails with the conversion's own error.
  PSID unused = nullptr;
  // The direct call supplies the expected error, so the test isn't tied to one particular code.
  EXPECT_FALSE(ConvertStringSidToSidW(L"S-x", &unused));
  const DWORD conversionError = GetLastError();
  DWORD size = sizeof buffer;
  // Cleared so that the error compared below can't be left over from the direct call.
  SetLastError(0);
  EXPECT_FALSE(CopySidFromString(buffer, &size, L"S-x"));
  EXPECT_EQ(GetLastError(), conversionError);
  // If both errors were 0, the comparison above would prove nothing.
  EXPECT_NE(conversionError, static_cast<DWORD>(ERROR_SUCCESS));
}

// ---------------------------------------------------------------------------
// The calling thread's user

// The thread acts as the user while the object lives.
class ScopedImpersonation {
 public:
  // Without a valid token no impersonation is tried. A constructor can't return a result, so
  // callers must check Ok before relying on the new identity.
  explicit ScopedImpersonation(uid_t uid) : token_(platform::testing::CreateUserToken(uid, uid)) {
    ok_ = token_.Valid() && ImpersonateLoggedOnUser(token_.Get());
  }
  // Reverts before the member closes the token.
  ~ScopedImpersonation() {
    // Impersonation belongs to the calling thread, so the object must be destroyed on the thread
    // that created it.
    if (ok_) RevertToSelf();
  }
  // A copy would end the impersonation while the other object still counted on it.
  ScopedImpersonation(const ScopedImpersonation&) = delete;
  ScopedImpersonation& operator=(const ScopedImpersonation&) = delete;
  bool Ok() const { return ok_; }

 private:
  platform::ScopedHandle token_;
  bool ok_ = false;
};

TEST(SharedSidThreadUser, FollowsTheImpersonatedUser) {
  REQUIRE_ROOT();
  platform::testing::WriteFixtureAccounts();
  // The account files are read as the impersonated user.
  fs::permissions(platform::MachineRootPath(), fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::add);
  // Without impersonation there is no thread token, so no user.
  EXPECT_TRUE(GetThreadUserSid().IsNull());
  EXPECT_TRUE(IsUserAdmin());  // the system account is an administrator

  const struct {
    uid_t uid;
    bool administrator;
  } cases[] = {{platform::testing::kAnnUid, true}, {platform::testing::kBobUid, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "uid " << c.uid);
    const SharedSid expected{wxString(platform::UserSidString(c.uid))};
    // Two null handles compare equal, so without this check a failed lookup could match a failed
    // expectation.
    ASSERT_FALSE(expected.IsNull());
    {
      ScopedImpersonation user(c.uid);
      ASSERT_TRUE(user.Ok());
      EXPECT_TRUE(GetThreadUserSid() == expected);
      EXPECT_EQ(IsUserAdmin(), c.administrator);
      // Another thread still acts as the process.
      bool otherHasNoUser = false;
      bool otherIsAdmin = false;
      // Joined at once, so both flags are written before this thread reads them.
      std::thread([&] {
        otherHasNoUser = GetThreadUserSid().IsNull();
        otherIsAdmin = IsUserAdmin();
      }).join();
      EXPECT_TRUE(otherHasNoUser);
      EXPECT_TRUE(otherIsAdmin);
    }
    // The scope has ended the impersonation, so the next case starts from the process's own
    // identity again.
    EXPECT_TRUE(GetThreadUserSid().IsNull());
    EXPECT_TRUE(IsUserAdmin());
  }
}

// ---------------------------------------------------------------------------
// Object access lists

class SharedSidObjectAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = platform::testing::MakeTestDirectory("acl");
    ASSERT_TRUE(platform::SetDriveMapping(L'Q', directory_));
  }

  // A file on the test drive with the mode; its Windows path.
  std::wstring MakeFile(const std::string& name, fs::perms mode) {
    // The mode is set after the file is written, so it is exact whatever the umask gave the new
    // file.
    const std::string path = directory_ + "/" + name;
    platform::testing::WriteFileBytes(path, "data");
    fs::permissions(path, mode);
    return L"Q:\\" + wxString(name).ToStdWstring();
  }

  // The mask also keeps the set-id and sticky bits, so an unexpected one makes a comparison fail.
  fs::perms ModeOf(const std::string& name) const {
    return fs::status(directory_ + "/" + name).permissions() & fs::perms::mask;
  }

  std::string directory_;
};

TEST_F(SharedSidObjectAccess, GrantAddsWhatTheFileCanHold) {
  REQUIRE_ROOT();
  // The table below stores raw pointers into these two handles, so both must live until the last
  // call that uses it.
  const SharedSid users = SharedSid::CreateWellKnown(WinBuiltinUsersSid);
  const SharedSid owner{wxString(platform::UserSidString(0))};
  ASSERT_FALSE(users.IsNull());
  using P = fs::perms;
  // The files start at mode 0600, and the last field is the whole mode expected. Granting read to
  // Users adds a bit and gives 0604; setting read for the owner replaces the owner's entry and
  // gives 0400. Refused requests must leave 0600 untouched. A SID trustee travels through the
  // string pointer parameter, and the form tells which of the two it is.
  const struct {
    const char* what;
    LPWSTR trustee;
    TRUSTEE_FORM form;
    DWORD rights;
    ACCESS_MODE mode;
    DWORD inheritance;
    DWORD result;
    P after;
  } cases[] = {
      {"Users may read", static_cast<LPWSTR>(users.Get()), TRUSTEE_IS_SID, GENERIC_READ, GRANT_ACCESS, NO_INHERITANCE,
       ERROR_SUCCESS, P::owner_read | P::owner_write | P::others_read},
      {"Everyone by name", const_cast<LPWSTR>(L"Everyone"), TRUSTEE_IS_NAME, GENERIC_READ | GENERIC_EXECUTE,
       GRANT_ACCESS, NO_INHERITANCE, ERROR_SUCCESS, P::owner_read | P::owner_write | P::others_read | P::others_exec},
      {"the owner reads only", static_cast<LPWSTR>(owner.Get()), TRUSTEE_IS_SID, GENERIC_READ, SET_ACCESS,
       NO_INHERITANCE, ERROR_SUCCESS, P::owner_read},
      {"a denying entry", static_cast<LPWSTR>(users.Get()), TRUSTEE_IS_SID, GENERIC_WRITE, DENY_ACCESS, NO_INHERITANCE,
       ERROR_NOT_SUPPORTED, P::owner_read | P::owner_write},
      {"an inherited entry", static_cast<LPWSTR>(users.Get()), TRUSTEE_IS_SID, GENERIC_READ, GRANT_ACCESS,
       SUB_CONTAINERS_AND_OBJECTS_INHERIT, ERROR_NOT_SUPPORTED, P::owner_read | P::owner_write},
      {"an unknown account", const_cast<LPWSTR>(L"nosuchaccount"), TRUSTEE_IS_NAME, GENERIC_READ, GRANT_ACCESS,
       NO_INHERITANCE, ERROR_NONE_MAPPED, P::owner_read | P::owner_write},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new file for each case, so no case sees what an earlier one granted.
    const std::string name = "file" + std::to_string(n++);
    const std::wstring path = MakeFile(name, P::owner_read | P::owner_write);
    EXPECT_EQ(GrantObjectAccess(path.c_str(), SE_FILE_OBJECT, c.trustee, c.form, c.rights, c.mode, c.inheritance),
              c.result);
    EXPECT_EQ(ModeOf(name), c.after);
  }

  EXPECT_EQ(GrantObjectAccess(L"Q:\\missing", SE_FILE_OBJECT, static_cast<LPWSTR>(users.Get()), TRUSTEE_IS_SID,
                              GENERIC_READ, GRANT_ACCESS, NO_INHERITANCE),
            static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // The code is the return value alone: refusing a null name must leave the last error at the 0
  // set here.
  SetLastError(0);
  EXPECT_EQ(GrantObjectAccess(nullptr, SE_FILE_OBJECT, static_cast<LPWSTR>(users.Get()), TRUSTEE_IS_SID, GENERIC_READ,
                              GRANT_ACCESS, NO_INHERITANCE),
            static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
}

TEST_F(SharedSidObjectAccess, ResetLeavesWhatTheParentGives) {
  REQUIRE_ROOT();
  using P = fs::perms;
  // The parent has mode 0750. The file starts at 0400 and the folder at 0700, both tighter than
  // what they should inherit, so the reset has to add bits.
  fs::permissions(directory_, P::owner_all | P::group_read | P::group_exec);
  const std::wstring file = MakeFile("restored", P::owner_read);
  fs::create_directory(directory_ + "/folder");
  fs::permissions(directory_ + "/folder", P::owner_all);

  EXPECT_TRUE(ResetObjectDacl(file.c_str(), SE_FILE_OBJECT));
  // 0750 without its execute bits is 0640; the folder below keeps them and gets the full 0750.
  EXPECT_EQ(ModeOf("restored"), P::owner_read | P::owner_write | P::group_read);
  EXPECT_TRUE(ResetObjectDacl(L"Q:\\folder", SE_FILE_OBJECT));
  EXPECT_EQ(ModeOf("folder"), P::owner_all | P::group_read | P::group_exec);

  EXPECT_FALSE(ResetObjectDacl(L"Q:\\missing", SE_FILE_OBJECT));
  EXPECT_FALSE(ResetObjectDacl(nullptr, SE_FILE_OBJECT));
}

}  // namespace
