/*
 * Builds a real btrfs volume for tests: it makes an image file, formats it, attaches it to a loop
 * device, mounts that and maps a drive letter to the mount point. The constructor runs these steps
 * in order and stops at the first that fails, leaving the reason in why_. The destructor undoes
 * them in reverse, going by which of mounted_, device_ and image_ are set.
 */
#include "platform/testing/BtrfsLoopVolume.h"

#include "platform/paths.h"
#include "platform/testing/RequireRoot.h"
#include "platform/testing/ScopedTmpfsMount.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// btrfs wants a little over 100 MiB for its default layout; the file is
// sparse, so this costs only what the file system writes.
constexpr off_t kImageBytes = 160ll * 1024 * 1024;
// Full paths, because posix_spawn doesn't search PATH; the first one that can be executed is used.
const char* const kMkfsPrograms[] = {"/usr/sbin/mkfs.btrfs", "/sbin/mkfs.btrfs", "/usr/bin/mkfs.btrfs"};
// Another test process may take the free loop device between asking for it
// and attaching to it.
constexpr int kAttachAttempts = 8;

const char* MkfsProgram() {
  for (const char* program : kMkfsPrograms)
    if (access(program, X_OK) == 0) return program;
  return nullptr;
}

// Exit status of the program, its output dropped; -1 when it didn't run.
int Run(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  // The argument list must end with a null pointer. The other pointers lead into arguments, which
  // outlives the spawn.
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char* envp[] = {path, nullptr};
  pid_t child = 0;
  const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  // A signal can interrupt the wait; giving up then would leave the child unreaped.
  while (waitpid(child, &status, 0) < 0)
    if (errno != EINTR) return -1;
  // A program ended by a signal has no exit status and gives -1 as well.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

namespace platform {
namespace testing {

BtrfsLoopVolume::BtrfsLoopVolume(const std::string& directory, wchar_t driveLetter) : letter_(driveLetter) {
  if (!RunsAsRoot()) {
    why_ = "a btrfs loop volume needs to run as root";
    return;
  }
  if (access("/dev/loop-control", R_OK | W_OK) != 0) {
    why_ = "no loop devices here (/dev/loop-control is missing)";
    return;
  }
  const char* mkfs = MkfsProgram();
  if (!mkfs) {
    why_ = "mkfs.btrfs is not installed (btrfs-progs)";
    return;
  }
  std::string ignored;
  EnterPrivateMountNamespace(ignored);
  // The result isn't looked at: the directory may exist already, and if it can't be made, opening
  // the image below fails and says why.
  mkdir(directory.c_str(), 0755);
  image_ = directory + "/btrfs.img";
  mountPoint_ = directory + "/btrfs";
  const int image = open(image_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (image < 0 || ftruncate(image, kImageBytes) != 0) {
    // The message is built before close, which could change errno.
    why_ = "cannot make the image " + image_ + ": " + std::strerror(errno);
    if (image >= 0) close(image);
    return;
  }
  close(image);
  if (Run({mkfs, "-q", "-f", image_}) != 0) {
    why_ = "mkfs.btrfs failed on " + image_;
    return;
  }
  if (!Attach()) return;
  mkdir(mountPoint_.c_str(), 0755);
  if (mount(device_.c_str(), mountPoint_.c_str(), "btrfs", 0, nullptr) != 0) {
    why_ = "cannot mount " + device_ + " (btrfs): " + std::strerror(errno);
    // Also clears device_, so the destructor doesn't try to unmount what was never mounted.
    Detach();
    return;
  }
  mounted_ = true;
  if (!SetDriveMapping(letter_, mountPoint_)) why_ = "cannot map the drive";
  // After a failed mapping this turns false although the file system is mounted; device_ is still
  // set, and by it the destructor knows to unmount.
  mounted_ = why_.empty();
}

BtrfsLoopVolume::~BtrfsLoopVolume() {
  if (mounted_ || !device_.empty()) {
    // A plain unmount fails while files are open on the volume; MNT_DETACH then takes it out of
    // the tree at once and finishes when the last user is gone.
    if (umount2(mountPoint_.c_str(), 0) != 0) umount2(mountPoint_.c_str(), MNT_DETACH);
    rmdir(mountPoint_.c_str());
  }
  // Comes after the unmount, which uses the device, and before the image behind the device is
  // deleted.
  Detach();
  if (!image_.empty()) unlink(image_.c_str());
}

bool BtrfsLoopVolume::Attach() {
  const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) {
    why_ = std::string("cannot open /dev/loop-control: ") + std::strerror(errno);
    return false;
  }
  const int image = open(image_.c_str(), O_RDWR | O_CLOEXEC);
  for (int attempt = 0; image >= 0 && attempt < kAttachAttempts; ++attempt) {
    // Only names a free device and doesn't reserve it, so each attempt has to ask anew.
    const int number = ioctl(control, LOOP_CTL_GET_FREE);
    if (number < 0) break;
    const std::string device = "/dev/loop" + std::to_string(number);
    const int loop = open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (loop < 0) {
      why_ = "cannot open " + device + ": " + std::strerror(errno);
      break;
    }
    if (ioctl(loop, LOOP_SET_FD, image) != 0) {
      close(loop);
      if (errno == EBUSY) continue;
      break;
    }
    // Detached by the kernel with the last user, even when this process dies.
    loop_info64 info{};
    info.lo_flags = LO_FLAGS_AUTOCLEAR;
    ioctl(loop, LOOP_SET_STATUS64, &info);
    device_ = device;
    // Kept open on purpose: with autoclear set, closing the last descriptor before the mount would
    // detach the device again.
    loopFd_ = loop;
    close(image);
    close(control);
    return true;
  }
  // Keeps the more exact message when a device could not be opened.
  if (why_.empty()) why_ = std::string("cannot attach a loop device: ") + std::strerror(errno);
  if (image >= 0) close(image);
  close(control);
  return false;
}

void BtrfsLoopVolume::Detach() {
  // Makes a second call harmless: the constructor may have detached already when the destructor
  // runs.
  if (loopFd_ < 0) return;
  ioctl(loopFd_, LOOP_CLR_FD, 0);
  close(loopFd_);
  loopFd_ = -1;
  device_.clear();
}

}  // namespace testing
}  // namespace platform
