// A seed device for tests: a small tmpfs (a file system with hard links)
// mounted in the test's machine root, mapped as a drive and holding the
// device id file. The mount and the mapping go with the object, also when
// the test failed. Make it on the test's own thread before the test starts
// threads (see ScopedTmpfsMount).
#pragma once

#include "common/foundation/VolumeTable.h"
#include "platform/paths.h"
#include "platform/testing/Files.h"
#include "platform/testing/MachineRoot.h"
#include "platform/testing/ScopedTmpfsMount.h"

#include <gtest/gtest.h>
#include <wx/string.h>

#include <memory>
#include <string>

namespace seed_testing {

class SeedDeviceDrive {
 public:
  SeedDeviceDrive(wchar_t letter, const std::string& id, const std::string& size = "4m")
      : letter_(letter),
        directory_(platform::testing::MakeTestDirectory(std::string("seed-") + static_cast<char>(letter))),
        mount_(std::make_unique<platform::testing::ScopedTmpfsMount>(directory_, size)) {
    EXPECT_TRUE(mount_->Mounted()) << mount_->Why();
    EXPECT_TRUE(platform::SetDriveMapping(letter, directory_));
    if (!id.empty()) platform::testing::WriteFileBytes(directory_ + "/seed-dev.id", id + "\n");
    RefreshVolumeTable();
  }
  ~SeedDeviceDrive() {
    if (mapped_) platform::RemoveDriveMapping(letter_);
    mount_.reset();
    RefreshVolumeTable();
  }
  SeedDeviceDrive(const SeedDeviceDrive&) = delete;
  SeedDeviceDrive& operator=(const SeedDeviceDrive&) = delete;

  bool Mounted() const { return mount_->Mounted(); }
  // "S:\".
  wxString Root() const { return wxString(letter_) + ":\\"; }
  const std::string& Directory() const { return directory_; }
  // The device leaves the machine: its drive is no longer mapped.
  void Remove() {
    platform::RemoveDriveMapping(letter_);
    mapped_ = false;
    RefreshVolumeTable();
  }

 private:
  wchar_t letter_;
  std::string directory_;
  std::unique_ptr<platform::testing::ScopedTmpfsMount> mount_;
  bool mapped_ = true;
};

}  // namespace seed_testing
