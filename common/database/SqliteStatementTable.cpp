/*
 * A slot is refilled by way of FinalizeAt, so its old statement is released before a new one takes
 * its place. Prepare fills the whole table or leaves all of it unprepared, while UseText refills a
 * single slot on demand and hands it out for one use.
 */
#include "common/database/SqliteStatementTable.h"

#include <sqlite3.h>

SqliteStatementTable::SqliteStatementTable(size_t count) : m_slots(count) {}

SqliteStatementTable::~SqliteStatementTable() { FinalizeAll(); }

void SqliteStatementTable::Prepare(SqliteDatabase& db, const std::vector<wxString>& texts) {
  FinalizeAll();
  // A wrong number of texts is found only after everything was finalized, so this throw also
  // leaves an unprepared table.
  if (texts.size() != m_slots.size()) throw wxSQLite3Exception(SQLITE_MISUSE, "one text per statement");
  try {
    for (size_t index = 0; index < texts.size(); ++index) PrepareAt(index, db, texts[index]);
  } catch (const wxSQLite3Exception&) {
    FinalizeAll();
    throw;
  }
}

void SqliteStatementTable::PrepareAt(size_t index, SqliteDatabase& db, const wxString& text) {
  FinalizeAt(index);
  Slot& slot = m_slots[index];
  slot.statement = db.PrepareStatement(text);
  // Recorded only once the preparation has succeeded; after a throw the text stays empty.
  slot.text = text;
}

void SqliteStatementTable::FinalizeAt(size_t index) {
  Slot& slot = m_slots[index];
  FinalizeQuietly(slot.statement);
  slot.statement = wxSQLite3Statement();
  slot.text.clear();
}

void SqliteStatementTable::FinalizeAll() {
  for (size_t index = 0; index < m_slots.size(); ++index) FinalizeAt(index);
}

SqliteStatementInUse SqliteStatementTable::UseText(size_t index, SqliteDatabase& db, const wxString& text) {
  Slot& slot = m_slots[index];
  if (!slot.statement.IsOk() || slot.text != text) PrepareAt(index, db, text);
  return SqliteStatementInUse(slot.statement);
}
