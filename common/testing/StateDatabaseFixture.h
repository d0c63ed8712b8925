// The fixture of the tests of the state database's stores: the data
// directory Q:\data with a prepared state.dat, and the file's rows straight
// from SQL.
#pragma once

#include "common/settings/FileLocations.h"
#include "common/state/StateDatabase.h"
#include "common/testing/DataDirectory.h"
#include "common/testing/DatabaseFiles.h"
#include "common/testing/Utf8.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace testing_support {

class StateDatabaseFixture : public ::testing::Test {
 public:
  static constexpr const char* kStatePath = "Q:\\data\\state.dat";

  // Derived fixtures call this first and stop when it failed
  // (HasFatalFailure).
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MakeDataDirectory("data", &m_data));
    ASSERT_EQ(GetDataFilePath(kDataStateDatabase), kStatePath);
    m_file = std::make_unique<DatabaseFile>(m_data, "state.dat");
    ASSERT_TRUE(PrepareStateDatabase());
  }

  // The data directory's Linux path.
  const std::string& DataDirectory() const { return m_data; }
  const DatabaseFile& File() const { return *m_file; }

  // SQL in UTF-8, run on a connection of its own.
  void Run(const std::string& sql) const { MakeDatabase(*m_file, sql.c_str()); }
  std::vector<std::string> Query(const std::string& sql) const { return Rows(*m_file, Utf8(sql)); }

 private:
  std::string m_data;
  std::unique_ptr<DatabaseFile> m_file;
};

}  // namespace testing_support
