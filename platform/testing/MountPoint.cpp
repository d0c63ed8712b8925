/*
 * Mounts something on one directory and remembers in mounted_ whether that worked, which decides
 * if the destructor has anything to detach. Bind and MountFileSystem pass the mount call's result
 * through Mounted; MountWith goes by the shell's exit code instead.
 */
#include "platform/testing/MountPoint.h"

#include "platform/testing/ChildProcess.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace platform {
namespace testing {
namespace {

// mount(8) and its helpers are in the system's folders, which a test's
// environment need not name.
constexpr const char* kSystemPath = "PATH=/usr/sbin:/sbin:/usr/bin:/bin; ";

}  // namespace

MountPoint::MountPoint(std::string directory) : directory_(std::move(directory)) {}

MountPoint::~MountPoint() {
  if (mounted_) ::umount2(directory_.c_str(), MNT_DETACH);
}

std::string MountPoint::MountWith(const std::string& command) {
  // The path goes last, in single quotes, so a directory with spaces stays one argument.
  const ProcessResult shell = RunProcess("/bin/sh", {"-c", kSystemPath + command + " '" + directory_ + "'"});
  mounted_ = shell.code == 0;
  return mounted_ ? "" : shell.err;
}

std::string MountPoint::Bind(const std::string& folder) {
  return Mounted(::mount(folder.c_str(), directory_.c_str(), nullptr, MS_BIND, nullptr));
}

std::string MountPoint::MountFileSystem(const std::string& source, const std::string& type,
                                        const std::string& options) {
  return Mounted(::mount(source.c_str(), directory_.c_str(), type.c_str(), 0,
                         options.empty() ? nullptr : options.c_str()));
}

std::string MountPoint::Unmount() {
  // A refused unmount returns before mounted_ is cleared, so the destructor still detaches the
  // directory.
  if (::umount2(directory_.c_str(), 0) != 0) return std::strerror(errno);
  mounted_ = false;
  return "";
}

// Must directly follow the mount call, since errno is read here and another call in between could
// change it.
std::string MountPoint::Mounted(int result) {
  mounted_ = result == 0;
  return mounted_ ? "" : std::strerror(errno);
}

}  // namespace testing
}  // namespace platform
