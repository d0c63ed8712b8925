// Database files for tests: a file in a directory of its own in the test's
// machine root, what its tables and its directory hold, bytes that are no
// database, connections that never wait for a lock, and child processes of
// the test program that work on the file while the test holds it.
#pragma once

#include "common/database/SqliteDatabase.h"
#include "platform/root.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/Files.h"
#include "platform/testing/MachineRoot.h"
#include "platform/testing/ScopedEnvironment.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

// A database file in the directory: its Linux paths for the test's own checks
// and its Windows path for the system.
struct DatabaseFile {
  DatabaseFile(const std::string& directory, const std::string& name)
      : directoryPath(directory),
        linuxPath(directory + "/" + name),
        windowsPath(platform::testing::WindowsPathOf(linuxPath)) {}
  std::string directoryPath;
  std::string linuxPath;
  wxString windowsPath;
};

// A conf.dat in a directory of its own in the test's machine root.
struct ConfFile : DatabaseFile {
  explicit ConfFile(const std::string& directory = platform::testing::MakeTestDirectory("conf"))
      : DatabaseFile(directory, "conf.dat") {}
};

// Runs the statements on the file, making it when it is missing.
inline void MakeDatabase(const DatabaseFile& file, const char* sql) {
  SqliteDatabase db;
  db.Open(file.windowsPath);
  db.ExecuteUpdate(sql);
}

// Every row of the query, its columns as SQLite's text forms joined by '|'.
inline std::vector<std::string> Rows(SqliteDatabase& db, const wxString& sql) {
  std::vector<std::string> rows;
  wxSQLite3ResultSet result = db.ExecuteQuery(sql);
  while (result.NextRow()) {
    std::string row;
    for (int i = 0; i < result.GetColumnCount(); ++i) {
      if (i > 0) row += "|";
      row += result.IsNull(i) ? std::string("NULL") : std::string(result.GetAsString(i).utf8_str());
    }
    rows.push_back(row);
  }
  return rows;
}

inline std::vector<std::string> Rows(const DatabaseFile& file, const wxString& sql) {
  SqliteDatabase db;
  db.Open(file.windowsPath);
  return Rows(db, sql);
}

// Bytes that are no database: the same every run.
inline std::string Garbage(size_t size) {
  std::string bytes(size, '\0');
  uint32_t state = 12345;
  for (char& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(state >> 16);
  }
  return bytes;
}

// Connections opened while the object lives give up on a lock at once.
class NoBusyWait {
 public:
  NoBusyWait() { sqlite_database_testing::SetBusyTimeout(0); }
  ~NoBusyWait() { sqlite_database_testing::SetBusyTimeout(-1); }
  NoBusyWait(const NoBusyWait&) = delete;
  NoBusyWait& operator=(const NoBusyWait&) = delete;
};

// The names in the directory, sorted.
inline std::vector<std::string> FilesIn(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

constexpr const char* kDatabaseChildRoleVariable = "DATABASE_TEST_CHILD_ROLE";
constexpr const char* kDatabaseChildRootVariable = "DATABASE_TEST_CHILD_ROOT";
constexpr const char* kDatabaseChildFileVariable = "DATABASE_TEST_CHILD_FILE";

// Runs the test program's disabled test, the body of a child, in a child
// process that learns the role, the file and the test's machine root through
// DatabaseChild. True when the role ran and its checks held; otherwise a
// failure of the calling test with the child's output.
inline bool RunDatabaseChild(const std::string& test, const std::string& role, const DatabaseFile& file) {
  platform::testing::ProcessOptions options;
  options.environment = {{kDatabaseChildRoleVariable, role},
                         {kDatabaseChildRootVariable, platform::MachineRootPath()},
                         {kDatabaseChildFileVariable, std::string(file.windowsPath.utf8_str())}};
  return platform::testing::RunChildTest(test, options, "child role " + role);
}

// RunDatabaseChild while the test holds an exclusive lock on the file, rolled
// back once the child has ended.
inline bool RunDatabaseChildOnLockedFile(const std::string& test, const std::string& role, const DatabaseFile& file) {
  SqliteDatabase writer;
  writer.Open(file.windowsPath);
  writer.ExecuteUpdate("BEGIN EXCLUSIVE");
  const bool passed = RunDatabaseChild(test, role, file);
  writer.SafeRollback();
  return passed;
}

// In a child from RunDatabaseChild: its role and the Windows path of its
// file, with the parent's machine root made the child's own while the object
// lives. Anywhere else IsChild() is false and nothing changes.
class DatabaseChild {
 public:
  DatabaseChild()
      : m_role(std::getenv(kDatabaseChildRoleVariable)),
        m_root(std::getenv(kDatabaseChildRootVariable)),
        m_path(std::getenv(kDatabaseChildFileVariable)) {
    if (IsChild()) m_parentsRoot.Set(platform::kMachineRootVariable, m_root);
  }
  DatabaseChild(const DatabaseChild&) = delete;
  DatabaseChild& operator=(const DatabaseChild&) = delete;

  bool IsChild() const { return m_role && m_root && m_path; }
  const char* Role() const { return m_role; }
  wxString Path() const { return wxString::FromUTF8(m_path); }

 private:
  const char* m_role;
  const char* m_root;
  const char* m_path;
  platform::testing::ScopedEnvironment m_parentsRoot;
};

}  // namespace testing_support
