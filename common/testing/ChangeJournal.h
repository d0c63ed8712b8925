// A change journal for tests: changes.dat made with the change-monitor
// client's own schema texts, byte for byte, and rows added to it the way
// that writer adds them (one files row per device path, one ops row per
// operation).
#pragma once

#include "common/foundation/VolumeTable.h"
#include "common/database/SqliteDatabase.h"
#include "common/settings/FileLocations.h"

#include <wx/string.h>
#include <wx/wxsqlite3.h>

#include <cstdint>

namespace testing_support {

// The writer's CREATE statements, as they stand in the file's schema.
constexpr const char* kChangeJournalFilesTable =
    "CREATE TABLE files (\nid INTEGER PRIMARY KEY,\ndevice TEXT NOT NULL,\nfilename TEXT NOT NULL\n)";
constexpr const char* kChangeJournalFilesIndex = "CREATE INDEX files_filename_idx ON files(device,filename)";
constexpr const char* kChangeJournalOpsTable =
    "CREATE TABLE ops (\nfilename_id INTEGER NOT NULL,\ntimestamp INTEGER NOT NULL,\ntype INTEGER NOT "
    "NULL,\nstart INTEGER NOT NULL,\nend INTEGER NOT NULL\n)";
constexpr const char* kChangeJournalOpsIndex = "CREATE INDEX ops_filename_timestamp_idx ON ops(filename_id, timestamp)";

class ChangeJournal {
 public:
  // Opens the journal at the path (by default changes.dat of the data
  // directory, which must be known), making the file when it is missing
  // (with the engine's default page size, as the writer leaves it), and
  // creates the tables and indexes that it lacks, in the writer's order, in
  // one transaction.
  explicit ChangeJournal(const wxString& path = GetDataFilePath(kDataChangeJournal)) {
    m_db.Open(path);
    SqliteTransaction transaction(m_db);
    if (!m_db.TableExists("files")) {
      m_db.ExecuteUpdate(kChangeJournalFilesTable);
      m_db.ExecuteUpdate(kChangeJournalFilesIndex);
    }
    if (!m_db.TableExists("ops")) {
      m_db.ExecuteUpdate(kChangeJournalOpsTable);
      m_db.ExecuteUpdate(kChangeJournalOpsIndex);
    }
    transaction.Commit();
  }
  ChangeJournal(const ChangeJournal&) = delete;
  ChangeJournal& operator=(const ChangeJournal&) = delete;

  // The id of the file's row, made when there is none.
  int64_t AddFile(const DevicePath& file) {
    {
      wxSQLite3Statement select = m_db.PrepareStatement("SELECT id FROM files WHERE device=? AND filename=?");
      select.Bind(1, file.device);
      select.Bind(2, file.path);
      wxSQLite3ResultSet rows = select.ExecuteQuery();
      if (rows.NextRow()) return rows.GetInt64(0).GetValue();
    }
    wxSQLite3Statement insert = m_db.PrepareStatement("INSERT INTO files (device, filename) VALUES (?, ?)");
    insert.Bind(1, file.device);
    insert.Bind(2, file.path);
    insert.ExecuteUpdate();
    return m_db.GetLastRowId().GetValue();
  }

  // One operation of the file with that id; start and end as the writer
  // stores them for the type (0 and 0 where the type has none). The type is
  // 64 bits wide so that a test can store what a damaged file may hold.
  void AddOperation(int64_t fileId, int64_t timestamp, int64_t type, int64_t start = 0, int64_t end = 0) {
    wxSQLite3Statement insert =
        m_db.PrepareStatement("INSERT INTO ops (filename_id, timestamp, type, start, end) VALUES (?, ?, ?, ?, ?)");
    insert.Bind(1, wxLongLong(fileId));
    insert.Bind(2, wxLongLong(timestamp));
    insert.Bind(3, wxLongLong(type));
    insert.Bind(4, wxLongLong(start));
    insert.Bind(5, wxLongLong(end));
    insert.ExecuteUpdate();
  }

  // The connection, for what a test does beyond these (a transaction around
  // many rows, a lock held against the reader).
  SqliteDatabase& Database() { return m_db; }

 private:
  SqliteDatabase m_db;
};

}  // namespace testing_support
