// A real btrfs volume for tests of the shadow-copy providers: a sparse
// image file made into a btrfs file system, attached to a free loop device
// and mounted in the test process's private mount namespace
// (ScopedTmpfsMount.h), then mapped to a drive letter. It needs root, loop
// devices and mkfs.btrfs (btrfs-progs); where one is missing the volume is
// not ready and Why() says which, for the test's GTEST_SKIP. The
// destructor unmounts, detaches the loop device and removes the image,
// also after a failed test.
#pragma once

#include <string>

namespace platform {
namespace testing {

class BtrfsLoopVolume {
 public:
  // The image and the mount point go into the directory (made when
  // missing); the volume is mapped to the drive letter.
  BtrfsLoopVolume(const std::string& directory, wchar_t driveLetter);
  ~BtrfsLoopVolume();
  BtrfsLoopVolume(const BtrfsLoopVolume&) = delete;
  BtrfsLoopVolume& operator=(const BtrfsLoopVolume&) = delete;

  bool Ready() const { return mounted_; }
  // Why the volume is not ready; empty when it is.
  const std::string& Why() const { return why_; }
  // The Linux path of the mounted file system's top.
  const std::string& MountPoint() const { return mountPoint_; }

 private:
  bool Attach();
  void Detach();

  std::string image_;
  std::string mountPoint_;
  std::string device_;
  std::string why_;
  int loopFd_ = -1;
  bool mounted_ = false;
  wchar_t letter_ = 0;
};

}  // namespace testing
}  // namespace platform
