// Direct SQL access to one file in the configuration-database format (see
// ConfigurationStore.h): the local conf.dat or a configuration downloaded
// from the servers. It reads and writes the params table, deletes folder rows
// of the filesystem table, and on every open makes sure of the params table
// and writes the defaults of the key-source parameters.
//
// Parameters are named by a section, a dot and a key ("options.forcefs",
// "state.config_version"); the value keeps its SQLite storage type (integer,
// text or blob are understood); forced = 1 makes the registry value
// read-only for the user.
//
// An object lives for one task on one thread. Every operation catches the
// database's errors, logs them with the database's message and returns
// false; writes run in their own transaction and are rolled back on error.
// An object whose open failed is not usable (IsOk false), and its operations
// fail that way.
#pragma once

#include "common/database/SqliteDatabase.h"
#include "common/database/SqliteStatementTable.h"

#include <wx/arrstr.h>
#include <wx/buffer.h>
#include <wx/string.h>

#include <cstdint>

class ConfigDatabase {
 public:
  // Where a file comes from. A foreign file (a configuration the servers
  // sent) is read with the engine's trusted_schema off, so that what its own
  // schema holds (views, triggers, defaults) can't call functions with side
  // effects on this connection's behalf.
  enum Origin {
    kOwnFile,
    kForeignFile,
  };

  // SQLite's storage types, as GetParam reports them.
  enum StorageType {
    kStorageInteger = 1,
    kStorageFloat = 2,
    kStorageText = 3,
    kStorageBlob = 4,
    kStorageNull = 5,
  };

  // Opens the file (the empty path: the configuration database conf.dat),
  // creating it when missing. A file that lacks the filesystem table can't
  // be opened; a missing params table, or one without its forced column, is
  // created anew. With recreateOnError, a file whose core tables are missing
  // is rebuilt with the whole, empty schema, after a copy of it has been kept
  // beside it when any of its tables held a row. A file that is locked past
  // the busy time-out, on a full disk or unreadable is never rebuilt: the
  // object is then not usable, as after any failed open ("Unable to open
  // config store %s: %s" is logged).
  ConfigDatabase(const wxString& path, bool recreateOnError, Origin origin = kOwnFile);
  ~ConfigDatabase();
  ConfigDatabase(const ConfigDatabase&) = delete;
  ConfigDatabase& operator=(const ConfigDatabase&) = delete;

  // The open succeeded (the path is not empty).
  bool IsOk() const { return !m_path.empty(); }
  // The file; empty after a failed open.
  const wxString& GetPath() const { return m_path; }
  SqliteDatabase& GetDatabase() { return m_db; }

  // Reads a parameter. The outputs are reset first (0, empty, not forced).
  // With storageType kStorageText and a text output, any value is read as
  // SQLite's text form of it. Otherwise the value goes to the output of its
  // type (integer, bytes or text) and the result is false when that output
  // is missing or the type is another. storageType becomes the value's
  // type. False, too, when there is no such parameter.
  [[nodiscard]] bool GetParam(const wxString& name, int64_t* integer, wxMemoryBuffer* bytes, wxString* text,
                              bool& forced, int& storageType);
  // Any stored value as text.
  [[nodiscard]] bool GetParamAsText(const wxString& name, wxString& text, bool& forced);
  // A text value only.
  [[nodiscard]] bool GetStringParam(const wxString& name, wxString& text, bool& forced);
  // An integer value not above 4294967295; a negative one passes too. The
  // output keeps the value's low 32 bits.
  [[nodiscard]] bool GetIntParam(const wxString& name, int32_t& value, bool& forced);
  // An integer value; true when it is not 0.
  [[nodiscard]] bool GetBoolParam(const wxString& name, bool& value, bool& forced);

  // The names of all parameters, or of the forced ones, in name order.
  [[nodiscard]] bool ListParams(wxArrayString& names, bool forcedOnly);
  // Stores the value as text, replacing the parameter.
  [[nodiscard]] bool SetParam(const wxString& name, const wxString& value, bool forced);
  // Deletes the filesystem rows of these folders, all or none.
  [[nodiscard]] bool DeleteFilesystemFolders(const wxArrayString& folders);
  // Drops and creates the core tables (ConfigurationStore::CreateSchema).
  [[nodiscard]] bool Clear();

  // For work that attaches the file to another connection. CloseDatabase
  // finalises the statements and closes the database; ReopenDatabase opens
  // the file again (a foreign one untrusted as before) and prepares the
  // statements; PrepareStatements prepares them again on the open database,
  // after its schema changed (an attached database came or went). Both
  // throw the wrapper's exception when the file can't be opened or prepared;
  // the object's operations then fail until a later reopen succeeds.
  void CloseDatabase();
  void ReopenDatabase();
  void PrepareStatements();

 private:
  // The statements, prepared in this order on every open.
  enum Statement {
    kSelectFolderState,
    kSetFolderState,
    kDeleteFolder,
    kSelectParam,
    kListParams,
    kListForcedParams,
    kSetParam,
    kDeleteParam,
    kStatementCount,
  };

  void Open();
  void OpenFile();
  void Prepare();
  void EnsureParamsTable();
  void WriteKeySourceDefaults();
  bool MayRecreate(const wxSQLite3Exception& failure);

  wxString m_path;
  Origin m_origin;
  SqliteDatabase m_db;
  SqliteStatementTable m_statements;
};
