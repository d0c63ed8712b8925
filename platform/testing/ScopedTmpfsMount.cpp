// Real mounts for tests, in a private mount namespace (see ScopedTmpfsMount.h).
#include "platform/testing/ScopedTmpfsMount.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>

namespace platform {
namespace testing {

namespace {

std::string Reason(const std::string& what) { return what + ": " + std::strerror(errno); }

// Enters the private namespace when it can, makes the directory and mounts;
// the reason on failure, empty once mounted.
std::string MountFileSystem(const std::string& directory, const char* source, const std::string& type,
                            const std::string& options) {
  std::string ignored;
  EnterPrivateMountNamespace(ignored);
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (::mount(source, directory.c_str(), type.c_str(), 0, options.empty() ? nullptr : options.c_str()) != 0)
    return Reason("cannot mount a " + type);
  return std::string();
}

}  // namespace

bool EnterPrivateMountNamespace(std::string& why) {
  // Tried once per process: a second unshare would only nest namespaces.
  static std::mutex lock;
  static bool tried = false;
  static bool entered = false;
  static std::string failure;
  std::lock_guard<std::mutex> guard(lock);
  if (!tried) {
    // unshare moves only the calling thread; /proc/self/mountinfo, which
    // the layer reads, shows the main thread's namespace.
    if (::syscall(SYS_gettid) != ::getpid()) {
      why = "not the main thread";
      return false;
    }
    tried = true;
    if (::unshare(CLONE_NEWNS) != 0) {
      failure = Reason("cannot enter a mount namespace");
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      // The copy of the tree may still share propagation with the host's:
      // without this, mounts made here would show there too.
      failure = Reason("cannot make the mounts private");
    } else {
      entered = true;
    }
  }
  if (!entered) why = failure;
  return entered;
}

ScopedFileSystemMount::ScopedFileSystemMount(const std::string& directory, const std::string& type,
                                             const std::string& options)
    : directory_(directory) {
  why_ = MountFileSystem(directory_, ("test-" + type).c_str(), type, options);
  mounted_ = why_.empty();
}

bool ScopedFileSystemMount::RemountReadOnly() {
  if (!mounted_) return false;
  if (::mount(nullptr, directory_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0) return true;
  why_ = Reason("cannot remount read-only");
  return false;
}

ScopedFileSystemMount::~ScopedFileSystemMount() {
  // Lazily, so that a handle the test left open can't keep it.
  if (mounted_) ::umount2(directory_.c_str(), MNT_DETACH);
}

}  // namespace testing
}  // namespace platform
