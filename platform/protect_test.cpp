/*
 * Runs data protection and the protected settings against real files, users and processes, mostly
 * as root. The tests go through small wrappers that turn the Win32 calls into plain values, with
 * the last error already captured, so one line can seal, open or read a setting. Work that needs
 * another user or a race runs in forked children, which send their results back over pipes because
 * an assertion failing in a child would never reach the parent. The shared state is the machine
 * root on disk: accounts, profile folders and configuration must be in place before the first call
 * that makes a key or a secret.
 */
#include "platform/protect.h"

#include "platform/descriptors.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/messages.h"
#include "platform/root.h"
#include "platform/security.h"
#include "platform/security_internal.h"
#include "platform/testing/DiagnosticCapture.h"
#include "platform/testing/Files.h"
#include "platform/testing/FixtureAccounts.h"
#include "platform/testing/MachineRoot.h"
#include "platform/testing/RequireRoot.h"
#include "platform/unicode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using platform::testing::kAnnUid;
using platform::testing::kStaffGid;
using platform::testing::ReadFileBytes;
using platform::testing::WriteFileBytes;

// What a blob holds beyond the description and the data: the fixed header of 10 bytes (4 magic, 1
// version, 1 scope, 4 length), the nonce of 12 and the tag of 16. Empty data without a description
// still makes a blob of 38 bytes.
constexpr size_t kBlobOverhead = 10 + 12 + 16;

// A null description is stored like an empty one, so it counts as zero bytes when blob sizes are
// worked out.
std::string Utf8Text(const wchar_t* text) { return text ? platform::EncodeUtf8(text) : std::string(); }

// `error` is ERROR_SUCCESS whenever `ok` is true, so a last error left by an earlier call never
// shows in a success.
struct Sealed {
  bool ok = false;
  DWORD error = ERROR_SUCCESS;
  std::string blob;
};

struct Opened {
  bool ok = false;
  DWORD error = ERROR_SUCCESS;
  std::string data;
  std::wstring description;
};

// Borrows the bytes: the string must outlive the DATA_BLOB. The const_cast is there because
// DATA_BLOB has no const form; both calls only read their input through it.
DATA_BLOB BlobOf(const std::string& bytes) {
  return DATA_BLOB{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

Sealed Protect(const std::string& data, DWORD flags, const wchar_t* description = nullptr,
               const std::optional<std::string>& entropy = std::nullopt) {
  DATA_BLOB in = BlobOf(data);
  // No entropy goes in as a null pointer, an empty string as a blob of zero bytes. HasBytes treats
  // the two alike, so both add nothing to the authenticated data.
  DATA_BLOB salt = entropy ? BlobOf(*entropy) : DATA_BLOB{};
  DATA_BLOB out = {};
  Sealed result;
  result.ok = CryptProtectData(&in, description, entropy ? &salt : nullptr, nullptr, nullptr, flags, &out) != FALSE;
  // Read before LocalFree, so that the cleanup can't replace the error of the call under test.
  result.error = result.ok ? ERROR_SUCCESS : GetLastError();
  if (out.pbData) result.blob.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  return result;
}

// Takes no flags, as the scope is read from the blob. It asks for the description each time, so a
// successful opening also goes through the decoding and copying of that text.
Opened Unprotect(const std::string& blob, const std::optional<std::string>& entropy = std::nullopt) {
  DATA_BLOB in = BlobOf(blob);
  DATA_BLOB salt = entropy ? BlobOf(*entropy) : DATA_BLOB{};
  DATA_BLOB out = {};
  LPWSTR description = nullptr;
  Opened result;
  result.ok = CryptUnprotectData(&in, &description, entropy ? &salt : nullptr, nullptr, nullptr,
                                 CRYPTPROTECT_UI_FORBIDDEN, &out) != FALSE;
  result.error = result.ok ? ERROR_SUCCESS : GetLastError();
  // Copied whether or not the call succeeded: a refused call that left plaintext in the output
  // would show as data that isn't empty.
  if (out.pbData) result.data.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
  if (description) result.description = description;
  LocalFree(out.pbData);
  LocalFree(description);
  return result;
}

// Spelled out here because the names in protect.cpp are local to that file; a change of the key
// directory or key name there has to be made here too.
std::string MachineKeyPath() { return platform::MachineRootFile("protect/machine.key"); }
// Holds only for users whose profile folder is `users/<name>` below the machine root, which is
// where MakeProfiles puts them.
std::string UserKeyPath(const std::string& user) {
  return platform::MachineRootFile("users/" + user + "/.config/Microsoft/Protect/user.key");
}

// The fixture accounts with profile folders below the machine root for
// root and ann, ann's her own, and a root that ann can walk through.
void MakeProfiles() {
  // LocateKey looks the calling uid up among the accounts; without an entry a user-scope seal ends
  // in ERROR_NO_SUCH_USER before any key is made.
  platform::testing::WriteFixtureAccounts();
  ASSERT_EQ(chmod(platform::MachineRootPath().c_str(), 0755), 0);
  // MakeUserKeyDirectory makes only the levels below the profile folder, so the folder itself must
  // exist, or sealing fails with ERROR_PATH_NOT_FOUND.
  std::filesystem::create_directories(platform::MachineRootFile("users/root"));
  const std::string ann = platform::MachineRootFile("users/ann");
  std::filesystem::create_directories(ann);
  // The folder was made by root, but ann's key directory is made under her identity, and mkdir
  // would be refused in a folder she doesn't own. Her uid number serves as her group number too,
  // as in RunAsAnn.
  ASSERT_EQ(chown(ann.c_str(), kAnnUid, kAnnUid), 0);
}

// A missing or unreadable directory gives an empty list instead of an exception, so a comparison
// with the expected names simply fails. The order is whatever the file system gives, so exact
// comparisons suit directories with a single entry.
std::vector<std::string> DirectoryNames(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(path, ignored))
    names.push_back(entry.path().filename().string());
  return names;
}

// What a child process reports: its exit status, what it wrote for the
// parent, and what failed (empty when all its checks held).
struct Child {
  // 0 when the body's checks held, 1 when it returned a failure, 126 when the process could not
  // become the user; -1 when no child ran or a signal ended it.
  int status = -1;
  std::string output;
  std::string failure;
};

// Reads until the end of the pipe, which comes only when every copy of its write end is closed. A
// read error ends the loop as well, with what has arrived so far.
std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(got));
  return text;
}

// Runs the body in a child process that is the user, with those groups,
// for real: its uid, gid and supplementary groups are the user's. The body
// returns what failed (empty when all held) and fills `output`.
Child RunAs(uid_t uid, const std::vector<gid_t>& groups, const std::function<std::string(std::string&)>& body) {
  // Two pipes, as the output can be a sealed blob with arbitrary bytes and must not mix with the
  // failure text.
  int out[2];
  int err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return Child{};
  // Text still in the stdio buffers would be copied into the child and could be printed twice.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    close(err[0]);
    // The order matters: once the uid is no longer root's, the process may not change its groups.
    // Setting the real, effective and saved ids together leaves no way back to root. `groups[0]`
    // becomes the primary group, so the list must not be empty.
    if (setgroups(groups.size(), groups.data()) != 0 || setresgid(groups[0], groups[0], groups[0]) != 0 ||
        setresuid(uid, uid, uid) != 0)
      _exit(126);
    std::string output;
    const std::string failure = body(output);
    // The parent reads the output pipe to its end before it turns to the failures, so the output
    // is written first and its pipe closed before the failure text follows.
    platform::WriteAll(out[1], output);
    close(out[1]);
    platform::WriteAll(err[1], failure);
    // _exit skips exit handlers and static destructors, so the child doesn't run cleanup that
    // belongs to the parent.
    _exit(failure.empty() ? 0 : 1);
  }
  // The parent's own copies of the write ends must go, or ReadAll below would wait for an end that
  // never comes.
  close(out[1]);
  close(err[1]);
  Child child;
  // Read before waitpid: a child with more output than a pipe holds would block in its write while
  // the parent waited for its exit.
  child.output = ReadAll(out[0]);
  child.failure = ReadAll(err[0]);
  close(out[0]);
  close(err[0]);
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid) child.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return child;
}

// Ann with her own group and no other, so in particular not a member of staff.
Child RunAsAnn(const std::function<std::string(std::string&)>& body) { return RunAs(kAnnUid, {kAnnUid}, body); }

// Starts `count` children of this user at once (they wait behind a gate
// that opens when all exist) and returns what each wrote.
std::vector<std::string> RunTogether(int count, const std::function<std::string()>& body) {
  // Nothing is ever written to the gate. Each child blocks in read until the last write end is
  // closed, and all of them wake on that same end of file.
  int gate[2];
  if (pipe(gate) != 0) return {};
  std::vector<std::pair<pid_t, int>> children;
  std::fflush(nullptr);
  for (int i = 0; i < count; ++i) {
    int out[2];
    // Stopping early gives fewer outputs than `count`; the tests that race processes check the
    // number for this reason.
    if (pipe(out) != 0) break;
    const pid_t pid = fork();
    if (pid == 0) {
      // A child that kept its copy of the write end would hold the gate shut for itself and for
      // its siblings.
      close(gate[1]);
      close(out[0]);
      char ignored;
      // Only end of file, a read of 0, means go; a byte or an error ends the child with nothing
      // written.
      if (read(gate[0], &ignored, 1) != 0) _exit(126);
      platform::WriteAll(out[1], body());
      _exit(0);
    }
    close(out[1]);
    children.emplace_back(pid, out[0]);
  }
  close(gate[0]);
  close(gate[1]);  // all go
  std::vector<std::string> outputs;
  // The outputs come back in the order the children were started, not the order they finished, and
  // each pipe is emptied before its child is waited for.
  for (const auto& child : children) {
    outputs.push_back(ReadAll(child.second));
    close(child.second);
    int status = 0;
    // Reaps the child. Its status is not passed on, so a child that failed shows only as an empty
    // output.
    waitpid(child.first, &status, 0);
  }
  return outputs;
}

// ---------------------------------------------------------------------------
// CryptProtectData and CryptUnprotectData

TEST(Protect, RoundTripsInBothScopes) {
  REQUIRE_ROOT();
  MakeProfiles();
  std::string large(1 << 20, '\0');
  // i * 7 alone repeats every 256 bytes, so every 4096-byte block would look the same. Adding i /
  // 4096 shifts each block: byte 0 is 0 and byte 4096 is 1 (28672 is a multiple of 256, plus 1). A
  // block lost or swapped on the way therefore changes the data.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + i / 4096);
  // The binary case gives its lengths, 4 and 7, because its strings contain NUL bytes that would
  // end a plain literal early. Across the cases the description is plain, null, empty and
  // non-ASCII, and entropy is both given and left out.
  const struct {
    const char* what;
    DWORD flags;
    std::string data;
    const wchar_t* description;
    std::optional<std::string> entropy;
  } cases[] = {
      {"user", 0, "correct horse battery staple", L"Password", std::nullopt},
      {"user, binary, entropy", CRYPTPROTECT_UI_FORBIDDEN, std::string("\0\x01\xff\0", 4), nullptr,
       std::string("salt\0ed", 7)},
      {"machine, empty", CRYPTPROTECT_LOCAL_MACHINE, "", L"", std::nullopt},
      {"machine, large", CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, large, L"Gro\u00dfe Daten \u2713",
       std::string("pepper")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Sealed first = Protect(c.data, c.flags, c.description, c.entropy);
    ASSERT_TRUE(first.ok) << first.error;
    // For the first case 38 + 8 + 28 = 74 bytes. The description counts in UTF-8 bytes, so the 13
    // characters of the last case add 16. Entropy is authenticated but not stored and adds
    // nothing.
    EXPECT_EQ(first.blob.size(), kBlobOverhead + Utf8Text(c.description).size() + c.data.size());
    // An empty search text is found in any blob, and a very short one could turn up in the
    // ciphertext by chance, so only data of 8 bytes or more is looked for.
    if (c.data.size() >= 8) {
      EXPECT_EQ(first.blob.find(c.data.substr(0, 8)), std::string::npos);
    }
    const Opened opened = Unprotect(first.blob, c.entropy);
    ASSERT_TRUE(opened.ok) << opened.error;
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print a megabyte of binary data.
    EXPECT_TRUE(opened.data == c.data);
    // The blob records only a length of 0, so a null description can't be told from an empty one
    // and comes back as empty text.
    EXPECT_EQ(opened.description, c.description ? c.description : L"");
    // Each blob has its own nonce.
    const Sealed second = Protect(c.data, c.flags, c.description, c.entropy);
    ASSERT_TRUE(second.ok);
    EXPECT_NE(second.blob, first.blob);
    EXPECT_TRUE(Unprotect(second.blob, c.entropy).data == c.data);
  }
}

TEST(Protect, KeysAreMadeOnceAndBelongToTheirUser) {
  REQUIRE_ROOT();
  MakeProfiles();
  // Sealing has to come first: these two calls make the keys inspected below, which opening a blob
  // never does.
  ASSERT_TRUE(Protect("machine", CRYPTPROTECT_LOCAL_MACHINE).ok);
  ASSERT_TRUE(Protect("root", 0).ok);
  const struct {
    std::string path;
    uid_t owner;
  } keys[] = {{MachineKeyPath(), 0}, {UserKeyPath("root"), 0}};
  for (const auto& key : keys) {
    SCOPED_TRACE(key.path);
    struct stat st;
    ASSERT_EQ(stat(key.path.c_str(), &st), 0);
    // The mask drops the file type from st_mode and keeps the permission, set-id and sticky bits,
    // so a stray special bit would fail the check too.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, key.owner);
    EXPECT_EQ(st.st_size, 32);
    struct stat directory;
    ASSERT_EQ(stat(std::filesystem::path(key.path).parent_path().c_str(), &directory), 0);
    EXPECT_EQ(directory.st_mode & 07777, 0700u);
  }
  // Kept so that the second round of sealing can be shown to reuse the keys: a key made anew would
  // make every earlier blob unreadable.
  const std::string machineKey = ReadFileBytes(MachineKeyPath());
  const std::string rootKey = ReadFileBytes(UserKeyPath("root"));
  ASSERT_TRUE(Protect("again", CRYPTPROTECT_LOCAL_MACHINE).ok);
  ASSERT_TRUE(Protect("again", 0).ok);
  EXPECT_EQ(ReadFileBytes(MachineKeyPath()), machineKey);
  EXPECT_EQ(ReadFileBytes(UserKeyPath("root")), rootKey);
  EXPECT_NE(machineKey, rootKey);
  // Nothing but the keys: the temporary files are gone.
  EXPECT_EQ(DirectoryNames(platform::MachineRootFile("protect")), std::vector<std::string>{"machine.key"});

  // A thread impersonating ann seals for ann: her key, hers alone.
  HANDLE ann = platform::CreateUserToken(kAnnUid, kAnnUid);
  ASSERT_NE(ann, nullptr);
  ASSERT_TRUE(ImpersonateLoggedOnUser(ann));
  const Sealed forAnn = Protect("ann's", 0);
  // Back to root before anything is asserted: a failing ASSERT leaves the test at once and would
  // leave the thread impersonating ann.
  RevertToSelf();
  ASSERT_TRUE(forAnn.ok) << forAnn.error;
  struct stat st;
  ASSERT_EQ(stat(UserKeyPath("ann").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kAnnUid);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The blob names the user scope but no user, so root's own key is loaded, and the mismatch
  // appears only when the tag is checked.
  EXPECT_EQ(Unprotect(forAnn.blob).error, static_cast<DWORD>(ERROR_INVALID_DATA));
  ASSERT_TRUE(ImpersonateLoggedOnUser(ann));
  EXPECT_TRUE(Unprotect(forAnn.blob).data == "ann's");
  RevertToSelf();
  CloseHandle(ann);
  // And a process of ann's own opens it.
  const Child child = RunAsAnn([&](std::string&) -> std::string {
    // Shows that a key made by an impersonating thread is the very file a real process of ann's
    // finds and may read.
    const Opened opened = Unprotect(forAnn.blob);
    return opened.ok && opened.data == "ann's" ? "" : "ann's blob does not open: " + std::to_string(opened.error);
  });
  EXPECT_EQ(child.status, 0) << child.failure;
}

TEST(Protect, DamagedBlobsAreInvalidData) {
  REQUIRE_ROOT();
  MakeProfiles();
  const std::string entropy = "pepper";
  // With a description and entropy every part of the layout is in use. The blob has 38 + 4 + 19 =
  // 61 bytes.
  const Sealed sealed = Protect("the quick brown fox", CRYPTPROTECT_LOCAL_MACHINE, L"note", entropy);
  ASSERT_TRUE(sealed.ok);
  const std::string& blob = sealed.blob;

  struct Case {
    std::string what;
    std::string blob;
    std::optional<std::string> entropy;
  };
  std::vector<Case> cases;
  // The cuts are caught at different points. Below 38 bytes ParseBlob refuses the size; from 38 to
  // 41 the description length of 4 exceeds what is left; from 42 on the blob parses and only the
  // tag check fails.
  for (size_t length = 0; length < blob.size(); ++length)
    cases.push_back({"cut to " + std::to_string(length), blob.substr(0, length), entropy});
  for (size_t i = 0; i < blob.size(); ++i) {
    // The lowest and the highest bit take different ways through ParseBlob. The scope byte 2
    // becomes 3 or 0x82, and neither is a scope. The length byte 4 becomes 5, which parses and
    // then fails the tag, or 132, which is more than the 23 bytes available.
    for (const char bit : {'\x01', '\x80'}) {
      std::string changed = blob;
      changed[i] ^= bit;
      cases.push_back({"byte " + std::to_string(i) + " changed", changed, entropy});
    }
  }
  // The extra byte moves the tag along by one, so the ciphertext appears to be 20 bytes long and
  // the tag no longer fits.
  cases.push_back({"a byte more", blob + '\0', entropy});
  cases.push_back({"other entropy", blob, std::string("salt")});
  cases.push_back({"no entropy", blob, std::nullopt});
  // The other scope's key: the scope byte says user.
  std::string otherScope = blob;
  otherScope[5] = 1;
  // Makes sure root's user key exists. Without it LoadKey would report the missing key with the
  // same ERROR_INVALID_DATA, and the case would pass without the tag being checked.
  ASSERT_TRUE(Protect("for the user key", 0).ok);
  cases.push_back({"the user scope", otherScope, entropy});
  const Sealed plain = Protect("no entropy", 0);
  cases.push_back({"entropy where there was none", plain.blob, entropy});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Opened opened = Unprotect(c.blob, c.entropy);
    EXPECT_FALSE(opened.ok);
    EXPECT_EQ(opened.error, static_cast<DWORD>(ERROR_INVALID_DATA));
    // GCM gives out plaintext before the tag is checked; Open wipes and frees it on a mismatch,
    // and none of it may reach the caller.
    EXPECT_TRUE(opened.data.empty());
  }
}

TEST(Protect, AnotherUsersBlobDoesNotOpen) {
  REQUIRE_ROOT();
  MakeProfiles();
  // Sealed in a process that really is ann, not by an impersonating thread; the blob comes back to
  // the parent as the child's output.
  const Child sealer = RunAsAnn([](std::string& output) -> std::string {
    const Sealed sealed = Protect("ann's secret", 0);
    output = sealed.blob;
    return sealed.ok ? "" : "sealing failed: " + std::to_string(sealed.error);
  });
  ASSERT_EQ(sealer.status, 0) << sealer.failure;
  const std::string annBlob = sealer.output;
  // Root gets this error whether it has no user key yet or one that doesn't match, as LoadKey
  // turns a missing key into ERROR_INVALID_DATA when opening.
  EXPECT_EQ(Unprotect(annBlob).error, static_cast<DWORD>(ERROR_INVALID_DATA));

  const Sealed rootBlob = Protect("root's secret", 0);
  ASSERT_TRUE(rootBlob.ok);
  const Child opener = RunAsAnn([&](std::string&) -> std::string {
    const Opened root = Unprotect(rootBlob.blob);
    if (root.ok || root.error != ERROR_INVALID_DATA) return "root's blob: " + std::to_string(root.error);
    // The key that has just refused root's blob still opens her own, so the refusal was not caused
    // by a missing or damaged key.
    const Opened own = Unprotect(annBlob);
    return own.ok && own.data == "ann's secret" ? "" : "her own blob: " + std::to_string(own.error);
  });
  EXPECT_EQ(opener.status, 0) << opener.failure;

  // The machine scope is root's: ann can neither make its key nor use it.
  auto machineScope = [](std::string&) -> std::string {
    const Sealed sealed = Protect("x", CRYPTPROTECT_LOCAL_MACHINE);
    return !sealed.ok && sealed.error == ERROR_ACCESS_DENIED ? "" : "sealing: " + std::to_string(sealed.error);
  };
  // The same check runs before and after root makes the key: here ann must be refused the making
  // of one, further down the use of the one that exists.
  Child child = RunAsAnn(machineScope);
  EXPECT_EQ(child.status, 0) << child.failure;
  EXPECT_FALSE(std::filesystem::exists(MachineKeyPath()));
  const Sealed machineBlob = Protect("machine", CRYPTPROTECT_LOCAL_MACHINE);
  ASSERT_TRUE(machineBlob.ok);
  child = RunAsAnn(machineScope);
  EXPECT_EQ(child.status, 0) << child.failure;
  child = RunAsAnn([&](std::string&) -> std::string {
    const Opened opened = Unprotect(machineBlob.blob);
    // Not ERROR_INVALID_DATA: LoadKey replaces only the errors for a missing file or path and
    // passes a refused open on as it is.
    return !opened.ok && opened.error == ERROR_ACCESS_DENIED ? "" : "opening: " + std::to_string(opened.error);
  });
  EXPECT_EQ(child.status, 0) << child.failure;
}

TEST(Protect, ProcessesMakingAKeyAtOnceAgree) {
  REQUIRE_ROOT();
  MakeProfiles();
  constexpr int kProcesses = 8;
  const struct {
    const char* what;
    DWORD flags;
    std::string key;
  } scopes[] = {{"machine", CRYPTPROTECT_LOCAL_MACHINE, MachineKeyPath()}, {"user", 0, UserKeyPath("root")}};
  for (const auto& scope : scopes) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(testing::Message() << scope.what << " round " << round);
      // Without the key all processes of the round start out needing to make one; from the second
      // round on the directory is already there and only the file is contended for.
      std::filesystem::remove(scope.key);
      const std::vector<std::string> blobs =
          RunTogether(kProcesses, [&] { return Protect("together", scope.flags).blob; });
      ASSERT_EQ(blobs.size(), static_cast<size_t>(kProcesses));
      // A process that had sealed with the key it drew itself, instead of reading the published
      // one back, would leave a blob that doesn't open here.
      for (const std::string& blob : blobs) {
        const Opened opened = Unprotect(blob);
        EXPECT_TRUE(opened.ok) << opened.error;
        EXPECT_EQ(opened.data, "together");
      }
      // One key, and no temporary file left beside it.
      const std::filesystem::path key(scope.key);
      EXPECT_EQ(DirectoryNames(key.parent_path()), std::vector<std::string>{key.filename().string()});
    }
  }
}

TEST(Protect, DamagedKeyFileIsLeftAlone) {
  REQUIRE_ROOT();
  ASSERT_FALSE(platform::EnsureMachineRootDirectory("protect", 0700).empty());
  // One byte short of a key, so ReadKey reads the whole file and refuses it for its length.
  const std::string damaged(31, 'K');
  WriteFileBytes(MachineKeyPath(), damaged);
  platform::testing::DiagnosticCapture diagnostics;
  const Sealed sealed = Protect("data", CRYPTPROTECT_LOCAL_MACHINE);
  EXPECT_FALSE(sealed.ok);
  EXPECT_EQ(sealed.error, static_cast<DWORD>(ERROR_INVALID_DATA));
  EXPECT_EQ(ReadFileBytes(MachineKeyPath()), damaged);
  const std::vector<std::string> lines = diagnostics.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(MachineKeyPath()), std::string::npos) << lines[0];
  // The message may name the file and its size but must not show any of the key's bytes.
  EXPECT_EQ(lines[0].find("KKKK"), std::string::npos) << lines[0];
}

// Needs neither root nor accounts, since AcceptCall refuses each of these calls before a key is
// looked for.
TEST(Protect, RefusesWhatItCannotDo) {
  platform::testing::DiagnosticCapture diagnostics;
  std::string bytes = "data";
  DATA_BLOB in = BlobOf(bytes);
  DATA_BLOB out = {};
  CRYPTPROTECT_PROMPTSTRUCT prompt = {sizeof prompt, 0, nullptr, nullptr};
  int reserved = 0;
  const struct {
    const char* what;
    DATA_BLOB* in;
    PVOID reserved;
    CRYPTPROTECT_PROMPTSTRUCT* prompt;
    DWORD flags;
    DWORD error;
  } cases[] = {
      {"no data", nullptr, nullptr, nullptr, 0, ERROR_INVALID_PARAMETER},
      {"a reserved pointer", &in, &reserved, nullptr, 0, ERROR_INVALID_PARAMETER},
      {"a prompt", &in, nullptr, &prompt, CRYPTPROTECT_UI_FORBIDDEN, ERROR_NOT_SUPPORTED},
      {"an audit flag", &in, nullptr, nullptr, 0x10, ERROR_NOT_SUPPORTED},
  };
  // One table serves both calls because they share AcceptCall. The input is no valid blob, yet
  // CryptUnprotectData reports the error of the arguments: they are checked before the blob is
  // parsed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(CryptProtectData(c.in, nullptr, nullptr, c.reserved, c.prompt, c.flags, &out));
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(out.pbData, nullptr);
    EXPECT_FALSE(CryptUnprotectData(c.in, nullptr, nullptr, c.reserved, c.prompt, c.flags, &out));
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(out.pbData, nullptr);
  }
  // Apart from the table, whose calls all pass an output.
  EXPECT_FALSE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// ---------------------------------------------------------------------------
// protected.conf

std::string ConfPath() { return platform::MachineRootFile(platform::kProtectedConfFile); }

struct Setting {
  bool ok = false;
  DWORD error = ERROR_SUCCESS;
  std::string value;
};

// Returns the value in UTF-8, so that it can be compared directly with the bytes of the file.
Setting Read(const wchar_t* name) {
  std::wstring value;
  Setting setting;
  setting.ok = platform::ReadProtectedSetting(name, value) != FALSE;
  setting.error = setting.ok ? ERROR_SUCCESS : GetLastError();
  setting.value = platform::EncodeUtf8(value);
  return setting;
}

// Exactly 56 characters from '!' to '~'. A space lies just below '!', so blanks, control
// characters and bytes outside ASCII are all refused, and so is '='.
bool IsStoredValueKey(const std::string& key) {
  if (key.size() != 56) return false;
  for (char c : key) {
    if (c < '!' || c > '~' || c == '=') return false;
  }
  return true;
}

bool IsStoredValueIv(const std::string& iv) {
  return iv.size() == 8 && iv.find_first_not_of("0123456789") == std::string::npos;
}

// A protected.conf of the given text, owner, group and mode.
void WriteConf(const std::string& text, uid_t owner, gid_t group, mode_t mode) {
  WriteFileBytes(ConfPath(), text);
  ASSERT_EQ(chown(ConfPath().c_str(), owner, group), 0);
  // Set after the file exists, so the umask can't take bits from the mode a case asks for.
  ASSERT_EQ(chmod(ConfPath().c_str(), mode), 0);
}

// Has both entries, so reading a setting has nothing to add and a test can expect the file to stay
// unchanged byte for byte.
const std::string kCompleteConf =
    "storedvalue.key=" + std::string(56, 'k') + "\nstoredvalue.iv=12345678\n";

TEST(ProtectedSettings, SecretsAreMadeOnceWithTheProgramGroup) {
  REQUIRE_ROOT();
  platform::testing::WriteFixtureAccounts();
  // The group of the new file follows program.group; a name that matches no group falls back to
  // group 0 and is reported.
  const struct {
    const char* systemConf;
    gid_t group;
    bool diagnostic;
  } cases[] = {
      {"", 0, false},
      {"program.group=staff\n", kStaffGid, false},
      {"program.group=nosuchgroup\n", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.systemConf);
    // The configuration is written and the old file removed before the first read, because the
    // group is chosen when the file is made.
    platform::testing::WriteSystemConf(c.systemConf);
    std::filesystem::remove(ConfPath());
    platform::testing::DiagnosticCapture diagnostics;
    const Setting key = Read(platform::kStoredValueKeySetting);
    const Setting iv = Read(platform::kStoredValueIvSetting);
    ASSERT_TRUE(key.ok && iv.ok) << key.error << " " << iv.error;
    EXPECT_TRUE(IsStoredValueKey(key.value)) << key.value;
    EXPECT_TRUE(IsStoredValueIv(iv.value)) << iv.value;
    EXPECT_EQ(!diagnostics.Lines().empty(), c.diagnostic);

    struct stat st;
    ASSERT_EQ(stat(ConfPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, c.group);
    const std::string text = ReadFileBytes(ConfPath());
    // The whole file is compared, so an extra line, another order or a value that differs from the
    // one returned would fail.
    EXPECT_EQ(text, "storedvalue.key=" + key.value + "\nstoredvalue.iv=" + iv.value + "\n");

    // Stable: read again here and in other processes, the file unchanged.
    EXPECT_EQ(Read(platform::kStoredValueKeySetting).value, key.value);
    const std::vector<std::string> others = RunTogether(2, [] {
      return Read(platform::kStoredValueKeySetting).value + "\n" + Read(platform::kStoredValueIvSetting).value;
    });
    for (const std::string& other : others) EXPECT_EQ(other, key.value + "\n" + iv.value);
    EXPECT_EQ(ReadFileBytes(ConfPath()), text);
  }
  // Each round drew its own secrets; no temporary file stayed behind.
  for (const std::string& name : DirectoryNames(platform::MachineRootPath()))
    EXPECT_EQ(name.find("protected.conf."), std::string::npos) << name;
}

TEST(ProtectedSettings, MissingEntriesAreAddedToAnExistingFile) {
  REQUIRE_ROOT();
  // The last line has no newline, so one must be put in before the added entry, or the key would
  // run on into the value 87654321. The comment and the blank at the end of the other setting must
  // survive as they are.
  const std::string before = "# deployment\nother.setting = kept value \nstoredvalue.iv=87654321";
  WriteConf(before, 0, 0, 0600);
  const Setting key = Read(platform::kStoredValueKeySetting);
  ASSERT_TRUE(key.ok) << key.error;
  EXPECT_TRUE(IsStoredValueKey(key.value));
  EXPECT_EQ(Read(platform::kStoredValueIvSetting).value, "87654321");
  EXPECT_EQ(ReadFileBytes(ConfPath()), before + "\nstoredvalue.key=" + key.value + "\n");
  struct stat st;
  ASSERT_EQ(stat(ConfPath().c_str(), &st), 0);
  // An existing file keeps its mode; 0640 is for one made from nothing.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(ProtectedSettings, LinesAreNamesAndValues) {
  REQUIRE_ROOT();
  // The name is trimmed and ends at the first '='; everything after that is the value, blanks
  // included. The spaced line thus gives the name `spaced.name` and the value ` v=w `. Of repeated
  // names the last one counts.
  WriteConf(kCompleteConf + "# commented=1\n\n  spaced.name\t= v=w \nrepeated=1\nrepeated=2\nno equals sign\nempty=\n",
            0, 0, 0600);
  const struct {
    const wchar_t* name;
    bool found;
    const char* value;
  } cases[] = {
      {L"spaced.name", true, " v=w "},
      {L"repeated", true, "2"},
      {L"empty", true, ""},
      {L"storedvalue.iv", true, "12345678"},
      {L"# commented", false, ""},
      {L"no equals sign", false, ""},
      {L"absent", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf8Text(c.name));
    const Setting setting = Read(c.name);
    EXPECT_EQ(setting.ok, c.found);
    if (c.found) {
      EXPECT_EQ(setting.value, c.value);
    } else {
      // A commented line and a line without '=' are no entries at all, so asking for them gives
      // the same error as a name that appears nowhere.
      EXPECT_EQ(setting.error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    }
  }
}

TEST(ProtectedSettings, LooseFilesAreRefused) {
  REQUIRE_ROOT();
  platform::testing::WriteFixtureAccounts();
  // Each refused case breaks one rule. The group matters only if it may read: staff at 0640 is
  // refused unless it is the program group, while staff at 0600 is accepted without being named.
  const struct {
    const char* what;
    uid_t owner;
    gid_t group;
    mode_t mode;
    const char* systemConf;
    bool accepted;
  } cases[] = {
      {"others may read", 0, 0, 0644, "", false},
      {"the group may write", 0, 0, 0660, "", false},
      {"an execute bit", 0, 0, 0740, "", false},
      {"owned by ann", kAnnUid, 0, 0600, "", false},
      {"read by a group that is not the program group", 0, kStaffGid, 0640, "", false},
      {"read by the program group", 0, kStaffGid, 0640, "program.group=staff\n", true},
      {"another group that may not read", 0, kStaffGid, 0600, "", true},
      {"read-only", 0, 0, 0400, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::testing::WriteSystemConf(c.systemConf);
    WriteConf(kCompleteConf, c.owner, c.group, c.mode);
    platform::testing::DiagnosticCapture diagnostics;
    const Setting setting = Read(platform::kStoredValueIvSetting);
    EXPECT_EQ(setting.ok, c.accepted);
    if (c.accepted) {
      EXPECT_EQ(setting.value, "12345678");
      EXPECT_TRUE(diagnostics.Lines().empty());
    } else {
      EXPECT_EQ(setting.error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
      const std::vector<std::string> lines = diagnostics.Lines();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(ConfPath()), std::string::npos) << lines[0];
    }
    // Refused or accepted, the file is neither repaired nor rewritten.
    EXPECT_EQ(ReadFileBytes(ConfPath()), kCompleteConf);
  }

  // A link in its place, even to a proper file, is not the file.
  const std::string proper = platform::MachineRootFile("proper.conf");
  // The target gets root as owner and mode 0600, which would do for the file itself, so the
  // refusal can only come from the link.
  ASSERT_EQ(rename(ConfPath().c_str(), proper.c_str()), 0);
  ASSERT_EQ(chmod(proper.c_str(), 0600), 0);
  ASSERT_EQ(symlink(proper.c_str(), ConfPath().c_str()), 0);
  platform::testing::DiagnosticCapture diagnostics;
  EXPECT_EQ(Read(platform::kStoredValueIvSetting).error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(diagnostics.Lines().size(), 1u);
}

TEST(ProtectedSettings, OtherUsersReadOnlyThroughTheProgramGroup) {
  REQUIRE_ROOT();
  platform::testing::WriteFixtureAccounts();
  ASSERT_EQ(chmod(platform::MachineRootPath().c_str(), 0755), 0);
  // Has to precede the first read, in which root makes the file and gives it the program group.
  platform::testing::WriteSystemConf("program.group=staff\n");
  const Setting key = Read(platform::kStoredValueKeySetting);
  ASSERT_TRUE(key.ok);

  auto readsKey = [](DWORD expected, const std::string& value) {
    // Captured by value, as the parameters are gone by the time RunAs calls the body.
    return [expected, value](std::string&) -> std::string {
      const Setting setting = Read(platform::kStoredValueKeySetting);
      if (expected == ERROR_SUCCESS) return setting.ok && setting.value == value ? "" : "no key";
      return !setting.ok && setting.error == expected ? "" : "error " + std::to_string(setting.error);
    };
  };
  Child child = RunAs(kAnnUid, {kAnnUid}, readsKey(ERROR_ACCESS_DENIED, ""));
  EXPECT_EQ(child.status, 0) << "ann outside staff: " << child.failure;
  // Staff is only a supplementary group here and ann's own group stays the primary one; membership
  // alone has to be enough.
  child = RunAs(kAnnUid, {kAnnUid, kStaffGid}, readsKey(ERROR_SUCCESS, key.value));
  EXPECT_EQ(child.status, 0) << "ann in staff: " << child.failure;

  // Only root makes the secrets: another user finds none.
  WriteConf("other=1\n", 0, kStaffGid, 0640);
  child = RunAs(kAnnUid, {kAnnUid, kStaffGid}, readsKey(ERROR_FILE_NOT_FOUND, ""));
  EXPECT_EQ(child.status, 0) << "entries missing: " << child.failure;
  EXPECT_EQ(ReadFileBytes(ConfPath()), "other=1\n");
  // The second way to find no secrets: with no file at all, ann must get the same error and must
  // not leave a new file behind.
  std::filesystem::remove(ConfPath());
  child = RunAs(kAnnUid, {kAnnUid, kStaffGid}, readsKey(ERROR_FILE_NOT_FOUND, ""));
  EXPECT_EQ(child.status, 0) << "file missing: " << child.failure;
  EXPECT_FALSE(std::filesystem::exists(ConfPath()));
}

TEST(ProtectedSettings, ProcessesMakingTheSecretsAtOnceAgree) {
  REQUIRE_ROOT();
  constexpr int kProcesses = 8;
  // Null starts with no file, so the processes race to create one; the text starts with a file
  // that lacks both secrets, so they race to complete it.
  const char* const starts[] = {nullptr, "other=1\n"};
  for (const char* start : starts) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(testing::Message() << (start ? "completing" : "creating") << " round " << round);
      std::filesystem::remove(ConfPath());
      if (start) WriteConf(start, 0, 0, 0640);
      const std::vector<std::string> seen = RunTogether(kProcesses, [] {
        return Read(platform::kStoredValueKeySetting).value + "\n" + Read(platform::kStoredValueIvSetting).value;
      });
      ASSERT_EQ(seen.size(), static_cast<size_t>(kProcesses));
      const std::string expected =
          Read(platform::kStoredValueKeySetting).value + "\n" + Read(platform::kStoredValueIvSetting).value;
      // If every read failed, all the values would be equal and the comparison below would pass;
      // this makes sure a real key was read.
      EXPECT_TRUE(IsStoredValueKey(expected.substr(0, expected.find('\n'))));
      for (const std::string& value : seen) EXPECT_EQ(value, expected);
      const std::string text = ReadFileBytes(ConfPath());
      // What was there before must still open the file. Without a start this compares zero
      // characters with an empty text, which holds.
      EXPECT_EQ(text.compare(0, start ? std::strlen(start) : 0, start ? start : ""), 0);
      // Two lines for the secrets, and a third for the one that was there; a process adding its
      // own entries after another had done so would raise the count.
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), start ? 3 : 2) << text;
    }
  }
}

}  // namespace
