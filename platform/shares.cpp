/*
 * Connects a network share by running a mount program on a directory derived from the share's
 * name, and disconnects it by unmounting that directory. No table of connections is kept: the path
 * is computed afresh in each call, and whether a share is connected is asked of the file system.
 * Connecting checks the arguments first, then the machine's abilities, then makes the mount
 * directory and a short-lived credentials file, runs the program and waits for it. The only state
 * shared between calls is the program's path, which a lock guards.
 */
#include "platform/shares.h"

#include "platform/diagnostics.h"
#include "platform/errors.h"
#include "platform/errors_internal.h"
#include "platform/paths.h"
#include "platform/root.h"
#include "platform/unicode.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using platform::FailWithCode;

std::mutex g_programLock;
std::string g_program;  // empty: kShareMountProgram

// Returns a copy made under the lock, so a caller goes on with one path even if another thread
// sets a new one meanwhile.
std::string MountProgram() {
  std::lock_guard<std::mutex> guard(g_programLock);
  return g_program.empty() ? std::string(platform::kShareMountProgram) : g_program;
}

// Overwrites a text that held a secret before it is freed.
void Wipe(std::string& text) {
  // Writes through a volatile pointer must be carried out; plain stores to a string about to be
  // cleared could be optimised away.
  volatile char* bytes = &text[0];
  for (size_t i = 0; i < text.size(); ++i) bytes[i] = 0;
  text.clear();
}

// The server and share of \\server\share: both non-empty, neither "." nor
// "..", nothing after the share but one optional backslash.
bool SplitShare(const std::wstring& share, std::wstring& server, std::wstring& name) {
  // Five characters is the shortest possible form, \\a\b. For \\server\share the search from index
  // 2 finds the backslash at 8, so the server is the 6 characters from 2 and the name starts at 9.
  if (share.size() < 5 || share[0] != L'\\' || share[1] != L'\\') return false;
  const size_t slash = share.find(L'\\', 2);
  if (slash == std::wstring::npos) return false;
  server = share.substr(2, slash - 2);
  name = share.substr(slash + 1);
  // Only one trailing backslash is dropped; a further one stays in the name and is refused by the
  // character check below.
  if (!name.empty() && name.back() == L'\\') name.pop_back();
  for (const std::wstring* part : {&server, &name}) {
    // Both parts become directory names below the shares directory, so a ".." or a slash would
    // lead to a path outside the two levels meant for it.
    if (part->empty() || *part == L"." || *part == L"..") return false;
    for (const wchar_t c : *part) {
      if (c == L'\\' || c == L'/' || c < 32 || c == L'*' || c == L'?' || c == L'"' || c == L'<' || c == L'>' ||
          c == L'|' || c == L':')
        return false;
    }
  }
  return true;
}

// The credentials file holds one key=value pair a line, so a line end inside a value would begin a
// pair of its own.
bool HasLineEnd(const std::wstring& text) { return text.find_first_of(L"\r\n", 0, 2) != std::wstring::npos; }

// A mounted file system has a device number other than that of the directory above it, so
// differing st_dev values mean a mount. A directory that does not exist counts as not mounted.
bool IsMounted(const std::string& directory) {
  struct stat self, parent;
  if (stat(directory.c_str(), &self) != 0) return false;
  const std::string up = directory.substr(0, directory.rfind('/'));
  if (stat(up.c_str(), &parent) != 0) return false;
  return self.st_dev != parent.st_dev;
}

// Writes the credentials into a new file of mode 0600 in the private
// directory; its Linux path in `path`. The password is wiped from memory.
DWORD WriteCredentials(const std::wstring& user, const std::wstring& password, std::string& path) {
  const std::string directory = platform::EnsureMachineRootDirectory(platform::kShareCredentialsDirectory, 0700);
  if (directory.empty()) return GetLastError();
  // The directory may have been made earlier with other permissions.
  if (chmod(directory.c_str(), 0700) != 0) return platform::SetLastErrorFromErrno();
  // The file's path is passed inside the -o option, whose entries are separated by commas; a comma
  // in the path would cut it in two.
  if (directory.find(',') != std::string::npos) {
    platform::FailUnsupported("WNetAddConnection2W", "a machine root whose path holds a comma", ERROR_NOT_SUPPORTED);
    return ERROR_NOT_SUPPORTED;
  }
  std::string name = directory + "/credentials.XXXXXX";
  const int fd = mkostemp(&name[0], O_CLOEXEC);  // mode 0600
  if (fd < 0) return platform::SetLastErrorFromErrno();
  // Set as soon as the file exists, so that the caller can remove it even when a later step here
  // fails. It stays untouched on the earlier returns.
  path = name;

  std::string text;
  // The domain comes before the first backslash: corp\ann gives username=ann and domain=corp. An
  // empty user writes neither line, only the password.
  const size_t backslash = user.find(L'\\');
  if (backslash != std::wstring::npos) {
    text += "username=" + platform::EncodeUtf8(user.substr(backslash + 1)) + "\n";
    text += "domain=" + platform::EncodeUtf8(user.substr(0, backslash)) + "\n";
  } else if (!user.empty()) {
    text += "username=" + platform::EncodeUtf8(user) + "\n";
  }
  std::string secret = platform::EncodeUtf8(password);
  text += "password=" + secret + "\n";
  Wipe(secret);
  size_t done = 0;
  int failure = 0;
  // A write may take only part of the text or be interrupted by a signal, so the loop goes on from
  // the bytes already written.
  while (done < text.size()) {
    const ssize_t written = write(fd, text.data() + done, text.size() - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      failure = errno;
      break;
    }
    done += static_cast<size_t>(written);
  }
  Wipe(text);
  // An error may show up only on closing, so it counts too, but the first failure is the one kept.
  if (close(fd) != 0 && failure == 0) failure = errno;
  if (failure != 0) return platform::SetLastErrorFromErrno(failure);
  return NO_ERROR;
}

// Runs the mount program without a shell and with a fixed environment;
// its exit status, or -1 when it could not be started.
int RunMount(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  // The pointers refer to the caller's strings, which must stay unchanged until the spawn has
  // returned.
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char* envp[] = {path, nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), envp) != 0) return -1;
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child ended by a signal has no exit status and gives -1 as well.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

namespace platform {

bool ShareMountPoint(const std::wstring& share, std::string& directory) {
  std::wstring server, name;
  if (!SplitShare(share, server, name)) {
    SetLastError(ERROR_BAD_NET_NAME);
    return false;
  }
  directory = MachineRootFile(std::string(kSharesDirectory) + "/" + WindowsNameToLinux(server) + "/" +
                              WindowsNameToLinux(name));
  return true;
}

void SetShareMountProgram(const std::string& program) {
  std::lock_guard<std::mutex> guard(g_programLock);
  g_program = program;
}

}  // namespace platform

DWORD WNetAddConnection2W(LPNETRESOURCEW netResource, LPCWSTR password, LPCWSTR userName, DWORD flags) {
  // The argument checks come before the look at the machine, so a bad argument gives the same
  // error whether or not mounting is possible.
  if (!netResource || !netResource->lpRemoteName) return FailWithCode(ERROR_INVALID_PARAMETER);
  if (netResource->dwType != RESOURCETYPE_DISK && netResource->dwType != RESOURCETYPE_ANY)
    return FailWithCode(ERROR_BAD_DEV_TYPE);
  if (netResource->lpProvider && *netResource->lpProvider) return FailWithCode(ERROR_BAD_PROVIDER);
  if (netResource->lpLocalName && *netResource->lpLocalName) {
    platform::FailUnsupported("WNetAddConnection2W", "a local device name", ERROR_NOT_SUPPORTED);
    return ERROR_NOT_SUPPORTED;
  }
  if (flags != 0) {
    platform::FailUnsupported("WNetAddConnection2W", "connection flags", ERROR_NOT_SUPPORTED);
    return ERROR_NOT_SUPPORTED;
  }
  const std::wstring share = netResource->lpRemoteName;
  std::wstring server, name;
  if (!SplitShare(share, server, name)) return FailWithCode(ERROR_BAD_NET_NAME);
  const std::wstring user = userName ? userName : L"";
  const std::wstring secret = password ? password : L"";
  if (HasLineEnd(user) || HasLineEnd(secret)) return FailWithCode(ERROR_INVALID_PARAMETER);

  const std::string program = MountProgram();
  if (geteuid() != 0 || access(program.c_str(), X_OK) != 0) {
    platform::FailUnsupported("WNetAddConnection2W", "mounting a share (needs root and /sbin/mount.cifs)",
                              ERROR_NOT_SUPPORTED);
    return ERROR_NOT_SUPPORTED;
  }

  std::string directory;
  // The result needs no check, because SplitShare has already accepted the same name.
  platform::ShareMountPoint(share, directory);
  // Checked before any directory or credentials file is made, so a conflict leaves the existing
  // mount untouched.
  if (IsMounted(directory)) return FailWithCode(ERROR_SESSION_CREDENTIAL_CONFLICT);
  // EnsureMachineRootDirectory is given a path relative to the root, so the root and the slash
  // after it are cut off, leaving run/shares/server/share.
  const std::string relative = directory.substr(platform::MachineRootPath().size() + 1);
  if (platform::EnsureMachineRootDirectory(relative, 0755).empty()) return GetLastError();

  std::string credentials;
  const DWORD written = WriteCredentials(user, secret, credentials);
  if (written != NO_ERROR) {
    if (!credentials.empty()) unlink(credentials.c_str());
    return FailWithCode(written);
  }
  const std::string unc = "//" + platform::EncodeUtf8(server) + "/" + platform::EncodeUtf8(name);
  const int status = RunMount(program, {program, unc, directory, "-o", "credentials=" + credentials});
  // RunMount has waited for the program to end, so nothing needs the file any more, whatever the
  // outcome.
  unlink(credentials.c_str());
  if (status == 0) return FailWithCode(NO_ERROR);
  const std::string line = "WNetAddConnection2W: mounting " + unc + " failed (" +
                           (status < 0 ? std::string("not run") : "exit status " + std::to_string(status)) + ")";
  platform::ReportDiagnostic(line.c_str());
  // rmdir removes only an empty directory; the server's directory above it stays.
  rmdir(directory.c_str());
  return FailWithCode(ERROR_UNEXP_NET_ERR);
}

DWORD WNetCancelConnection2W(LPCWSTR name, DWORD flags, BOOL force) {
  if (!name) return FailWithCode(ERROR_INVALID_PARAMETER);
  if (flags != 0) {
    platform::FailUnsupported("WNetCancelConnection2W", "connection flags", ERROR_NOT_SUPPORTED);
    return ERROR_NOT_SUPPORTED;
  }
  const std::wstring share = name;
  // Tested before the share name is parsed, since "Z:" would otherwise be reported as a bad
  // network name instead of as unsupported.
  if (share.size() == 2 && share[1] == L':') {
    platform::FailUnsupported("WNetCancelConnection2W", "a local device name", ERROR_NOT_SUPPORTED);
    return ERROR_NOT_SUPPORTED;
  }
  std::string directory;
  if (!platform::ShareMountPoint(share, directory)) return FailWithCode(ERROR_BAD_NET_NAME);
  if (!IsMounted(directory)) return FailWithCode(ERROR_NOT_CONNECTED);
  if (umount2(directory.c_str(), force ? MNT_FORCE : 0) != 0) {
    // Saved at once, because later calls may change errno.
    const int error = errno;
    // Only a busy share without force gets this code; with force, EBUSY is translated like the
    // other errors.
    if (error == EBUSY && !force) return FailWithCode(ERROR_OPEN_FILES);
    return platform::SetLastErrorFromErrno(error);
  }
  rmdir(directory.c_str());
  return FailWithCode(NO_ERROR);
}
