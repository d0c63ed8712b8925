// The machine's protected deployment settings: protected.conf in the
// machine root, checked before it is read, and completed with the
// stored-value secrets by the first caller that acts as root (see
// protected_settings.h).
#include "platform/protected_settings.h"

#include "platform/descriptors.h"
#include "platform/diagnostics.h"
#include "platform/errors.h"
#include "platform/errors_internal.h"
#include "platform/protect_internal.h"
#include "platform/root.h"
#include "platform/security.h"
#include "platform/security_internal.h"
#include "platform/unicode.h"
#include "platform/version.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using platform::FailWith;
using platform::FillRandom;
using platform::protect::PublishFile;

constexpr mode_t kProtectedConfMode = 0640;
constexpr size_t kMaxProtectedConfSize = 1 << 20;
constexpr size_t kStoredValueKeyLength = 56;
constexpr size_t kStoredValueIvLength = 8;
constexpr const char* kProgramGroupSetting = "program.group";

void Refuse(const std::string& path, const std::string& why) {
  platform::ReportDiagnostic(("protected.conf: refusing " + path + ": " + why).c_str());
}

// `count` characters drawn evenly from the alphabet: bytes that would favour
// its first characters (the top of the byte range past a whole multiple of
// its size) are drawn again.
bool DrawText(const std::string& alphabet, size_t count, std::string& out) {
  const unsigned limit = 256 - 256 % alphabet.size();
  out.clear();
  unsigned char batch[64];
  while (out.size() < count) {
    if (!FillRandom(batch, sizeof batch)) return false;
    for (unsigned char byte : batch) {
      if (byte < limit && out.size() < count) out += alphabet[byte % alphabet.size()];
    }
  }
  OPENSSL_cleanse(batch, sizeof batch);
  return true;
}

// The group that may read protected.conf besides root: system.conf's
// program.group when that names a group, else root's own.
gid_t ProgramGroup() {
  std::string name;
  gid_t gid = 0;
  if (platform::ReadSystemSetting(kProgramGroupSetting, name) && !name.empty()) {
    if (platform::FindGroupId(name, gid)) return gid;
    platform::ReportDiagnostic(
        ("system.conf: " + std::string(kProgramGroupSetting) + "=" + name + " names no group; using root's").c_str());
  }
  platform::Account root;
  return platform::FindAccountByUid(0, root) ? root.gid : 0;
}

// Whether the open file may hold secrets: ERROR_ACCESS_DENIED with a
// diagnostic line when anyone but root and the program group could read or
// change it.
DWORD CheckProtectedConf(const std::string& path, const struct stat& st) {
  char why[160];
  if (!S_ISREG(st.st_mode)) {
    Refuse(path, "it is not a regular file");
  } else if (st.st_uid != 0) {
    std::snprintf(why, sizeof why, "it is owned by uid %u, not by root", static_cast<unsigned>(st.st_uid));
    Refuse(path, why);
  } else if ((st.st_mode & 07777 & ~kProtectedConfMode) != 0) {
    std::snprintf(why, sizeof why, "its mode is %04o; it must be %04o or stricter",
                  static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned>(kProtectedConfMode));
    Refuse(path, why);
  } else if ((st.st_mode & S_IRGRP) != 0 && st.st_gid != ProgramGroup()) {
    std::snprintf(why, sizeof why, "group %u can read it and is not the program group",
                  static_cast<unsigned>(st.st_gid));
    Refuse(path, why);
  } else {
    return ERROR_SUCCESS;
  }
  return ERROR_ACCESS_DENIED;
}

// Opens protected.conf and checks it; `fd` owns the descriptor on success.
DWORD OpenProtectedConf(const std::string& path, int& fd, struct stat& st) {
  // O_NONBLOCK so that a FIFO in its place is refused rather than waited on.
  platform::UniqueFd file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.Valid()) {
    if (errno == ELOOP) {
      Refuse(path, "it is a symbolic link");
      return ERROR_ACCESS_DENIED;
    }
    return errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : platform::Win32ErrorFromErrno(errno);
  }
  if (fstat(file.Get(), &st) != 0) return platform::Win32ErrorFromErrno(errno);
  const DWORD error = CheckProtectedConf(path, st);
  if (error == ERROR_SUCCESS) fd = file.Release();
  return error;
}

// The whole file: ERROR_FILE_TOO_LARGE past kMaxProtectedConfSize (EFBIG
// maps to it), the read's error otherwise.
DWORD ReadText(int fd, std::string& text) {
  return platform::ReadAll(fd, text, kMaxProtectedConfSize) ? static_cast<DWORD>(ERROR_SUCCESS)
                                                            : platform::Win32ErrorFromErrno(errno);
}

std::string TrimSpace(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// The value of the last line that sets the name. Values are taken as they
// stand (secrets may start or end with any character they are drawn from).
bool FindSetting(const std::string& text, const std::string& name, std::string& value) {
  bool found = false;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    const std::string trimmed = TrimSpace(line);
    if (trimmed.empty() || trimmed[0] == '#') continue;
    const size_t equals = line.find('=');
    if (equals == std::string::npos || TrimSpace(line.substr(0, equals)) != name) continue;
    value = line.substr(equals + 1);
    found = true;
  }
  return found;
}

// The lines for the stored-value entries the text lacks, freshly drawn.
DWORD MissingSecretLines(const std::string& text, std::string& lines) {
  const std::string keyName = platform::EncodeUtf8(platform::kStoredValueKeySetting);
  const std::string ivName = platform::EncodeUtf8(platform::kStoredValueIvSetting);
  std::string ignored;
  lines.clear();
  if (!FindSetting(text, keyName, ignored)) {
    // Graphic ASCII without '=': no space, so that no tool that trims
    // lines can change a key.
    std::string alphabet;
    for (char c = '!'; c <= '~'; ++c) {
      if (c != '=') alphabet += c;
    }
    std::string key;
    if (!DrawText(alphabet, kStoredValueKeyLength, key)) return platform::Win32ErrorFromErrno(errno);
    lines += keyName + "=" + key + "\n";
  }
  if (!FindSetting(text, ivName, ignored)) {
    std::string iv;
    if (!DrawText("0123456789", kStoredValueIvLength, iv)) return platform::Win32ErrorFromErrno(errno);
    lines += ivName + "=" + iv + "\n";
  }
  return ERROR_SUCCESS;
}

// Replaces the file, whose lock the caller holds, with the text: a new file
// with the old one's owner, group and mode, renamed over it.
DWORD ReplaceProtectedConf(const std::string& path, const std::string& text, const struct stat& old) {
  std::string temporary = path + ".XXXXXX";
  platform::UniqueFd fd(mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd.Valid()) return platform::Win32ErrorFromErrno(errno);
  int failure = 0;
  if (fchown(fd.Get(), old.st_uid, old.st_gid) != 0 || fchmod(fd.Get(), old.st_mode & 07777) != 0 ||
      !platform::WriteAll(fd.Get(), text) || fsync(fd.Get()) != 0 || !fd.Close() ||
      rename(temporary.c_str(), path.c_str()) != 0)
    failure = errno;
  if (failure != 0) unlink(temporary.c_str());
  return failure == 0 ? ERROR_SUCCESS : platform::Win32ErrorFromErrno(failure);
}

// Makes sure protected.conf holds the stored-value key and IV; root only.
// A missing file is published whole (PublishFile: the first process wins).
// An existing one is completed under an exclusive lock on it; since the
// completion replaces the file, a process that got the lock on a file that
// has been replaced meanwhile starts over with the new one.
DWORD EnsureStoredValueSecrets() {
  const std::string path = platform::MachineRootFile(platform::kProtectedConfFile);
  constexpr int kAttempts = 16;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    int opened = -1;
    struct stat st;
    DWORD error = OpenProtectedConf(path, opened, st);
    platform::UniqueFd fd(opened);
    std::string lines;
    if (error == ERROR_FILE_NOT_FOUND) {
      if (platform::EnsureMachineRootDirectory("").empty()) return GetLastError();
      if ((error = MissingSecretLines(std::string(), lines)) != ERROR_SUCCESS) return error;
      error = PublishFile(path, lines, kProtectedConfMode, 0, ProgramGroup(), true);
      OPENSSL_cleanse(lines.data(), lines.size());
      if (error != ERROR_SUCCESS) return error;
      continue;  // check what was published, by this process or another
    }
    if (error != ERROR_SUCCESS) return error;
    if (flock(fd.Get(), LOCK_EX) != 0) return platform::Win32ErrorFromErrno(errno);
    struct stat current;
    if (lstat(path.c_str(), &current) != 0 || current.st_dev != st.st_dev || current.st_ino != st.st_ino) continue;
    std::string text;
    if ((error = ReadText(fd.Get(), text)) != ERROR_SUCCESS) return error;
    if ((error = MissingSecretLines(text, lines)) != ERROR_SUCCESS) return error;
    if (lines.empty()) return ERROR_SUCCESS;
    if (!text.empty() && text.back() != '\n') text += '\n';
    error = ReplaceProtectedConf(path, text + lines, st);
    OPENSSL_cleanse(text.data(), text.size());
    OPENSSL_cleanse(lines.data(), lines.size());
    return error;
  }
  platform::ReportDiagnostic("protected.conf: the file kept changing while the stored-value secrets were added");
  return ERROR_BUSY;
}

}  // namespace

namespace platform {

DWORD GetProgramGroupId() { return ProgramGroup(); }

BOOL ReadProtectedSetting(const wchar_t* name, std::wstring& value) {
  std::string key;
  if (!name || !*name || !EncodeUtf8(name, key, Malformed::kFail)) return FailWith(ERROR_INVALID_PARAMETER);
  if (CurrentUid() == 0) {
    const DWORD error = EnsureStoredValueSecrets();
    if (error != ERROR_SUCCESS) return FailWith(error);
  }
  const std::string path = MachineRootFile(kProtectedConfFile);
  int opened = -1;
  struct stat st;
  DWORD error = OpenProtectedConf(path, opened, st);
  UniqueFd fd(opened);
  std::string text;
  if (error == ERROR_SUCCESS) error = ReadText(fd.Get(), text);
  if (error != ERROR_SUCCESS) return FailWith(error);
  std::string found;
  const bool present = FindSetting(text, key, found);
  OPENSSL_cleanse(text.data(), text.size());
  if (!present) return FailWith(ERROR_FILE_NOT_FOUND);
  value = DecodeUtf8(found);
  OPENSSL_cleanse(found.data(), found.size());
  return TRUE;
}

}  // namespace platform
