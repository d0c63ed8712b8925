// The state database "state.dat" in the data directory: its schema and the
// routine that makes any existing file fit it.
//
//   file_states                    the backup state of every file seen
//   page_maps                      the page maps of their signatures
//   history, history_details,      the backup runs, their files and
//   history_files, history_messages  messages
//   restores, restore_files        the queued and finished file restores
//   vss_restores, vss_results      the system-state restores
//
// The schema has no version number: its form is read from the tables and
// columns that exist, and every upgrade is a step taken only when its probe
// finds the older form. Each step is one transaction whose probe is made
// again under the write lock, so a step is done whole or not at all, also
// when several processes prepare the file at once.
//
// A file is cleared (file states, history and restore queues lost; the
// system-state restores and history messages kept) only when it lacks a base
// table, the engine finds it damaged or a statement fails on what it holds (a
// schema no upgrade fits), and it is emptied and built anew only when it
// can't be cleared or made current so. A file that merely can't be read
// or changed now (locked by another process past the busy time-out, an I/O
// error, a full disk) is left as it is, and preparing it fails, so the
// caller tries again later.
//
// Each operation opens its own connection to the file and closes it before
// it returns. Log lines are at error level.
#pragma once

class SqliteDatabase;

// Checks, upgrades, clears or rebuilds the file; true when it is current and
// usable. False when the file can't be read or changed now (it is then left
// untouched) or could not be repaired.
[[nodiscard]] bool PrepareStateDatabase();

// Probes the file and applies every upgrade its probes call for; one of the
// results of state_result::StateDatabaseCheck. Every failure is logged.
[[nodiscard]] int CheckStateDatabase();

// CheckStateDatabase, then, for an empty or invalid file, the clear and a
// second check; true when the file is current.
[[nodiscard]] bool CheckOrClearStateDatabase();

// Drops and creates the six base tables (file_states, history,
// history_details, history_files, restores, restore_files) with their
// indexes, and the page maps of the file states' signatures, in one
// transaction. The other tables are kept. Throws the
// wxSQLite3Exception of the failure, nothing changed then.
void CreateStateTables();

// Opens the connection on state.dat of the data directory, creating the file
// when it is missing. Every store of the file opens it through here. A file
// made here is readable and writable by its owner and group alone (mode
// 0660, whatever the umask; the engine's journal and WAL files follow it);
// an existing file keeps its permissions. Throws the wrapper's exception
// (SQLITE_CANTOPEN when the file can't be made) when it can't be opened (or
// no data directory is known).
void OpenStateDatabase(SqliteDatabase& db);
