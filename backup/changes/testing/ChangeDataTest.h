// The base of the change tests: the data directory Q:\data, the state
// section, the volume table with Q: and an empty cache of changed file ids.
#pragma once

#include "backup/changes/ChangedFileIdCache.h"
#include "common/foundation/VolumeTable.h"
#include "common/settings/AccountSettings.h"
#include "common/testing/DataDirectory.h"
#include "common/testing/Utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace testing_support {

class ChangeDataTest : public ::testing::Test {
 public:
  // A test that derives from this returns from its own SetUp when this
  // one failed (HasFatalFailure).
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MakeDataDirectory("data", &m_data));
    InitStateSettings(false);
    RefreshVolumeTable();
    m_device = Utf8Of(SplitDevicePath("Q:\\").device);
    ASSERT_FALSE(m_device.empty());
    ChangedFileIdCache::Instance().Clear();
  }
  void TearDown() override { ReleaseStateSettings(); }

  // The Linux path of a file in Q:\data.
  std::string Linux(const std::string& name) const { return m_data + "/" + name; }

 protected:
  std::string m_data;    // Linux path of Q:\data
  std::string m_device;  // Q:'s NT device name
};

}  // namespace testing_support
