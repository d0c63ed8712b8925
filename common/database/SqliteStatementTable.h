// The prepared statements a store keeps on its connection, held in one table
// indexed by the store's own enum, so that every store prepares, hands out
// and finalizes them the same way.
//
// A store lists its SQL texts in the order of its enum and prepares them all
// when it opens (Prepare, in that order, so that a failure part-way names
// the same statement every time). An operation takes a statement with Use,
// which resets it when the operation's scope ends: a query gives up its read
// lock only when reset, and one left half done would fail its next use. A
// statement whose text depends on the call (a sort order, a page form) is
// prepared again only when its text changes (UseText). The store finalizes
// the table before it closes the connection; the table finalizes what is
// left when it ends. Finalizing never throws.
#pragma once

#include "common/database/SqliteDatabase.h"

#include <wx/string.h>
#include <wx/wxsqlite3.h>

#include <cstddef>
#include <vector>

// A statement taken from a table for one use; reset when the use ends.
class SqliteStatementInUse {
 public:
  explicit SqliteStatementInUse(wxSQLite3Statement& statement) : m_statement(statement), m_reset(statement) {}
  SqliteStatementInUse(const SqliteStatementInUse&) = delete;
  SqliteStatementInUse& operator=(const SqliteStatementInUse&) = delete;

  wxSQLite3Statement& operator*() const { return m_statement; }
  wxSQLite3Statement* operator->() const { return &m_statement; }

 private:
  wxSQLite3Statement& m_statement;
  SqliteStatementReset m_reset;
};

class SqliteStatementTable {
 public:
  // A table of this many statements, none prepared yet. An unprepared
  // statement fails every use with the wrapper's own error, as after a
  // failed open.
  explicit SqliteStatementTable(size_t count);
  ~SqliteStatementTable();
  SqliteStatementTable(const SqliteStatementTable&) = delete;
  SqliteStatementTable& operator=(const SqliteStatementTable&) = delete;

  // Finalizes what the table holds, then prepares statement i from texts[i],
  // first to last; one text per statement of the table. Throws the engine's
  // error at the first text that fails, the statements before it finalized.
  void Prepare(SqliteDatabase& db, const std::vector<wxString>& texts);
  // The same for a store's constant texts, which are UTF-8 whatever the
  // process's locale.
  template <size_t N>
  void Prepare(SqliteDatabase& db, const char* const (&texts)[N]) {
    std::vector<wxString> converted;
    for (const char* text : texts) converted.push_back(wxString::FromUTF8(text));
    Prepare(db, converted);
  }

  // Prepares one statement from the text in place of what it held, for a
  // store that prepares its statements one by one (another text, or none, on
  // some files). Throws the engine's error, the statement then unprepared.
  void PrepareAt(size_t index, SqliteDatabase& db, const wxString& text);
  void PrepareAt(size_t index, SqliteDatabase& db, const char* text) {
    PrepareAt(index, db, wxString::FromUTF8(text));
  }
  // Finalizes one statement; it is unprepared afterwards.
  void FinalizeAt(size_t index);
  // Finalizes every statement.
  void FinalizeAll();

  // The statement itself, for a step that resets it on its own.
  wxSQLite3Statement& Get(size_t index) { return m_slots[index].statement; }
  // The statement for one use.
  SqliteStatementInUse Use(size_t index) { return SqliteStatementInUse(Get(index)); }
  // The statement of this text for one use: the one held when it was
  // prepared from the same text, else prepared anew in its place (throws
  // as PrepareAt).
  SqliteStatementInUse UseText(size_t index, SqliteDatabase& db, const wxString& text);

 private:
  struct Slot {
    wxSQLite3Statement statement;
    wxString text;  // what the statement was prepared from; empty while unprepared
  };

  std::vector<Slot> m_slots;
};
