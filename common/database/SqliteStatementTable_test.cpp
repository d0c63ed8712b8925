/*
 * Runs the table against an in-memory database and checks it from the connection's side. The
 * fixture walks SQLite's own list of live statements, either to count them or to find one that is
 * still part way through its rows. The tests use it to show that statements are reset, replaced
 * and finalized when they should be.
 */
#include "common/database/SqliteStatementTable.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <vector>

namespace {

// The values index kStatementSql as well as the table, so both keep one order; the last value is
// the size of the table.
enum Statement { kInsert, kCount, kStatementCount };

constexpr const char* kStatementSql[] = {
    "INSERT INTO t(a) VALUES(?)",
    "SELECT COUNT(*) FROM t",
};

class SqliteStatementTableTest : public testing::Test {
 protected:
  // The statements the connection holds prepared.
  int PreparedCount() {
    int count = 0;
    // A null statement asks for the first in the connection's list, and the list ends with null.
    for (sqlite3_stmt* s = sqlite3_next_stmt(db.Handle(), nullptr); s != nullptr; s = sqlite3_next_stmt(db.Handle(), s))
      ++count;
    return count;
  }
  // Whether a statement of the connection is part way through its rows.
  bool Busy() {
    for (sqlite3_stmt* s = sqlite3_next_stmt(db.Handle(), nullptr); s != nullptr; s = sqlite3_next_stmt(db.Handle(), s))
      if (sqlite3_stmt_busy(s)) return true;
    return false;
  }

  void SetUp() override {
    db.Open(":memory:");
    db.ExecuteUpdate("CREATE TABLE t(a)");
  }

  SqliteDatabase db;
};

TEST_F(SqliteStatementTableTest, PreparesEachTextInItsPlace) {
  SqliteStatementTable statements(kStatementCount);
  statements.Prepare(db, kStatementSql);
  for (int value : {1, 2}) {
    auto insert = statements.Use(kInsert);
    insert->Bind(1, value);
    insert->ExecuteUpdate();
  }
  EXPECT_EQ(statements.Use(kCount)->ExecuteScalar(), 2);
}

TEST_F(SqliteStatementTableTest, AUseResetsTheStatementWhenItEnds) {
  SqliteStatementTable statements(kStatementCount);
  statements.Prepare(db, kStatementSql);
  {
    auto count = statements.Use(kCount);
    // One row is fetched and the query is not stepped to its end, so it stays busy until the block
    // closes.
    wxSQLite3ResultSet rows = count->ExecuteQuery();
    ASSERT_TRUE(rows.NextRow());
    EXPECT_TRUE(Busy());
  }
  EXPECT_FALSE(Busy());
}

TEST_F(SqliteStatementTableTest, AFailedPrepareLeavesNoStatementPrepared) {
  SqliteStatementTable statements(3);
  // The bad text stands in the middle: statement 0 is already prepared when it fails, and
  // statement 2 is not reached.
  const std::vector<wxString> texts = {"SELECT 1", "SELECT * FROM missing", "SELECT 2"};
  try {
    statements.Prepare(db, texts);
    FAIL() << "prepared a statement on a missing table";
  } catch (const wxSQLite3Exception& e) {
    EXPECT_TRUE(e.GetMessage().Contains("no such table: missing")) << e.GetMessage();
  }
  for (size_t index = 0; index < 3; ++index) EXPECT_FALSE(statements.Get(index).IsOk()) << index;
  // The connection holds nothing that would keep it from closing.
  EXPECT_EQ(PreparedCount(), 0);
}

TEST_F(SqliteStatementTableTest, AnUnpreparedStatementFailsItsUse) {
  SqliteStatementTable statements(kStatementCount);
  EXPECT_THROW(statements.Use(kCount)->ExecuteScalar(), wxSQLite3Exception);
}

TEST_F(SqliteStatementTableTest, ATextIsPreparedAgainOnlyWhenItChanges) {
  SqliteStatementTable queries(1);
  EXPECT_EQ(queries.UseText(0, db, "SELECT 1")->ExecuteScalar(), 1);
  // The table holds one statement, so the first in the connection's list is that one, and an equal
  // pointer later means it was kept.
  const sqlite3_stmt* first = sqlite3_next_stmt(db.Handle(), nullptr);
  EXPECT_EQ(queries.UseText(0, db, "SELECT 1")->ExecuteScalar(), 1);
  EXPECT_EQ(sqlite3_next_stmt(db.Handle(), nullptr), first);
  EXPECT_EQ(queries.UseText(0, db, "SELECT 2")->ExecuteScalar(), 2);
  // A count of 1 shows that the statement of the old text was finalized when the new one replaced
  // it.
  EXPECT_EQ(PreparedCount(), 1);
}

TEST_F(SqliteStatementTableTest, FinalizeAllLetsTheConnectionClose) {
  SqliteStatementTable statements(kStatementCount);
  statements.Prepare(db, kStatementSql);
  // Done before Close; when the table itself ends, after Close, it finds only empty slots.
  statements.FinalizeAll();
  EXPECT_EQ(PreparedCount(), 0);
  EXPECT_NO_THROW(db.Close());
}

}  // namespace
