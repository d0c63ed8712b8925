// The history view of the state database: the backup runs of the history
// table with their per-file details and messages, and the finished file
// restores of the restores table, shown together as one list of entries.
//
// The service's backup run saves one record at its end (which also purges
// the history older than two weeks), then loads the records not yet reported
// to the servers and flags them once sent. The configurator's and the status
// program's history views page through the same list, sorted by any column,
// open the details of an entry, and poll a cheap change check to know when
// to reload.
//
// Paging fills a caller's array of slots: slot i holds the entry of row i of
// the sorted list, and a slot that already holds one is not loaded again, so
// the array is a cache of the rows seen. A view that wants fresh data clears
// its slots first (after HasHistoryChanged answers true).
//
// Each store object belongs to one thread and has its own connection, opened
// on its first operation; an open that fails is logged and tried again by
// the next operation. SaveHistory and ClearHistory open a connection of
// their own for the call. Every database failure is caught and logged at
// error level, except that a busy database (another process holding its
// lock past the busy time-out) ends a list load or a count silently: the
// view shows what it has and tries again on its next refresh.
#pragma once

#include "common/database/SqliteDatabase.h"
#include "common/database/SqliteStatementTable.h"
#include "common/foundation/PathStorage.h"

#include <wx/datetime.h>
#include <wx/string.h>
#include <wx/wxsqlite3.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

// One file of a backup run: what its history row holds besides its name.
struct HistoryDetail {
  int32_t flags = 0;  // bits of the file's outcome
  int64_t patchSize = 0;
  int64_t fileSize = 0;
  int64_t prepareTime = 0;
  int64_t sendTime = 0;
  int64_t modificationTime = 0;
};

// A detail with its file's name, as the history views page through them.
struct NamedHistoryDetail : HistoryDetail {
  wxString fileName;
};

// The bits of a detail's flags: set by the prepare stage (prepared, whole
// or patch, selected, locked, not counted, encrypted, read from a snapshot)
// and by the upload (sent, already held, failed to send, duplicate
// content); either may mark the file refused.
namespace history_detail {
constexpr int32_t kPrepared = 0x1;
constexpr int32_t kSent = 0x2;
constexpr int32_t kWhole = 0x4;
constexpr int32_t kPatch = 0x8;
constexpr int32_t kSelected = 0x10;
constexpr int32_t kAlreadyHeld = 0x20;
constexpr int32_t kRefused = 0x40;
constexpr int32_t kFailedToSend = 0x80;
constexpr int32_t kLocked = 0x100;
constexpr int32_t kNotCounted = 0x200;
constexpr int32_t kDuplicateContent = 0x400;
constexpr int32_t kEncrypted = 0x1000;
constexpr int32_t kSnapshotRead = 0x4000;
}  // namespace history_detail

// A run's details, by file name, visited in path order. A run may hand a
// million files on, so a detail keeps no name of its own: it refers to its
// name in a path set, the run's file set (UseNames) or the map's own. The
// details lie in blocks in the order added and stay where they are until
// the map is cleared, so the stages may hold pointers to them while they
// run; beside them, their names' indexes in path order, searched by the
// names' bytes. Removing a detail only marks it.
class HistoryDetailMap {
 public:
  // With names of its own, added as details are.
  HistoryDetailMap();
  HistoryDetailMap(const HistoryDetailMap& other);
  HistoryDetailMap& operator=(const HistoryDetailMap& other);
  HistoryDetailMap(HistoryDetailMap&& other) noexcept;
  HistoryDetailMap& operator=(HistoryDetailMap&& other) noexcept;
  void swap(HistoryDetailMap& other) noexcept;

  // From now on the names are those of the set, which outlives the map's
  // use and keeps its indexes meanwhile; only while the map is empty.
  void UseNames(const CompactPathSet& names);

  // The detail of the name at this index of the names, added (all zero)
  // when the name has none. A name after every detail's is added at the end
  // at once: a run adds its files in path order.
  HistoryDetail& AddAt(size_t nameIndex);
  // The path's detail, added when it has none; the path joins the map's
  // own names, and with another set's must be one of them.
  HistoryDetail& operator[](const wxString& path);

  // The path's detail, null when it has none.
  HistoryDetail* Find(const wxString& path);
  const HistoryDetail* Find(const wxString& path) const;
  size_t count(const wxString& path) const { return Find(path) ? 1 : 0; }
  // 1 when the path had a detail.
  size_t erase(const wxString& path);

  size_t size() const { return m_count; }
  bool empty() const { return m_count == 0; }
  // Keeps the names the map uses.
  void clear();

  // Every detail with its file's name, in path order (wxString's <).
  void ForEachInPathOrder(const std::function<void(const wxString& name, const HistoryDetail& detail)>& visit) const;

 private:
  // The details of a block: large enough that the blocks' table stays
  // small, small enough that a few details don't take much room.
  static constexpr size_t kBlockShift = 10;
  static constexpr size_t kBlockDetails = size_t{1} << kBlockShift;

  // A detail's name and where the detail lies.
  struct Named {
    uint32_t name;
    uint32_t slot;
  };

  HistoryDetail& Slot(size_t slot) const { return m_blocks[slot >> kBlockShift][slot & (kBlockDetails - 1)]; }
  // The place in path order of the first detail whose name does not order
  // before the bytes; whether it is theirs.
  std::pair<size_t, bool> Place(std::string_view bytes) const;
  // The place in path order of the path's detail; kNoPlace when it has
  // none or it was removed.
  static constexpr size_t kNoPlace = static_cast<size_t>(-1);
  size_t PlaceOf(const wxString& path) const;
  HistoryDetail& AddAtPlace(size_t place, size_t nameIndex);

  std::unique_ptr<CompactPathSet> m_ownNames;  // null while another set's are used
  const CompactPathSet* m_names = nullptr;
  std::vector<std::unique_ptr<HistoryDetail[]>> m_blocks;
  size_t m_slots = 0;              // the slots used, in the order added
  std::vector<bool> m_removed;     // by slot
  std::vector<Named> m_pathOrder;  // every slot's, in path order
  size_t m_count = 0;
};

// One message of a backup run: its number with an integer and a text
// argument.
struct HistoryMessage {
  int64_t messageId = 0;
  int64_t intParam = 0;
  wxString stringParam;
};

typedef std::vector<HistoryMessage> HistoryMessageList;

// One column of a sort: the name of a column of the query (for the list the
// aliases id, start, end_date, result, files, size, type and duration; for
// details the columns of the detail queries) and its direction. A sort is an
// ordered list of them.
struct HistorySortKey {
  wxString column;
  bool ascending = true;
};

typedef std::vector<HistorySortKey> HistorySort;

// The sort keys of the detail lists that are expressions rather than column
// names: a file's name part (from its last backslash on) and its transfer
// rate. OrderByClause lets exactly these through besides plain names.
namespace history_sort {
constexpr const char* kDetailNameKey = "SUBSTR(filename, FindLastSlash(filename))";
constexpr const char* kDetailRateKey = "COALESCE(file_size/send_time, 0)";
constexpr const char* kRestoreNameKey = "SUBSTR(manifest_path, FindLastSlash(manifest_path))";
constexpr const char* kRestoreRateKey = "COALESCE(file_size/restore_time, 0)";
}  // namespace history_sort

// One entry of the history list: a backup run, or a finished restore (type
// kRestoreType).
class HistoryEntry {
 public:
  // The type of the entries that are restores.
  static constexpr int32_t kRestoreType = 4;
  // The detail flag of the files that don't count towards a run's totals.
  static constexpr int32_t kUncountedFlag = 0x200;

  // Id 0, start and end the current local time, every other field 0.
  HistoryEntry();

  // countedFiles and countedBytes: the run's files and size less the
  // details flagged kUncountedFlag.
  void ExcludeFlaggedDetails(const HistoryDetailMap& details);

  int64_t id = 0;  // history.backup_id, or restores.restore_id for a restore
  wxDateTime start;
  wxDateTime end;
  int32_t result = 0;
  int64_t files = 0;  // for a restore: its files
  int64_t size = 0;   // for a restore: the sum of its files' sizes
  // Details whose flags have bit value 1 (2): their count and the sum of
  // their patch sizes. For a restore, flag2 is its restored files and their
  // sizes.
  int64_t flag1Files = 0;
  int64_t flag1Bytes = 0;
  int64_t flag2Files = 0;
  int64_t flag2Bytes = 0;
  // files and size less the details flagged kUncountedFlag.
  int64_t countedFiles = 0;
  int64_t countedBytes = 0;
  int32_t type = 0;  // the reason the run was started with; kRestoreType for a restore
  // The run's statistics, as the backup run measured them; loaded only with
  // the unreported records.
  int64_t rateAvg = 0;
  int64_t rateMin = 0;
  int64_t rateMax = 0;
  int32_t scanningTime = 0;
  int32_t busServiceLatency = 0;
  int32_t busNetworkLatency = 0;
  int32_t kestraServiceLatency = 0;
  int32_t kestraNetworkLatency = 0;
  int32_t bandwidth = 0;
  int64_t filesDeleted = 0;
  int64_t firstFileAckAvg = 0;
  int64_t lastFileAckAvg = 0;
  int64_t sendSleepTime = 0;
  int64_t receiveSleepTime = 0;
  // Details whose flags have bit value 4, and those with both 32 and 4.
  int64_t flag4Files = 0;
  int64_t flag4Bytes = 0;
  int64_t flag32And4Files = 0;
  int64_t flag32And4Bytes = 0;
  // Sums of the details' prepare and send times.
  int32_t prepareTimeSum = 0;
  int32_t sendTimeSum = 0;
};

// One file of a restore.
struct RestoreHistoryDetail {
  // restoreTime of a file not restored.
  static constexpr int64_t kNotRestored = -1;

  int64_t restoreTime = kNotRestored;  // milliseconds the file's restore took
  wxString manifestPath;               // its name in the backup
  int64_t fileSize = 0;
  wxString targetPath;  // where it was written
};

// Slot arrays: an empty slot is null; the caller owns the entries.
typedef std::vector<std::unique_ptr<HistoryEntry>> HistoryEntrySlots;
typedef std::vector<std::unique_ptr<NamedHistoryDetail>> HistoryDetailSlots;
typedef std::vector<std::unique_ptr<RestoreHistoryDetail>> RestoreHistoryDetailSlots;

// (type, id) of the entries to flag as reported.
typedef std::vector<std::pair<int32_t, int64_t>> HistoryEntryIds;

class HistoryStore {
 public:
  // LoadHistory's offset for the records not yet reported, and the count
  // for all rows.
  static constexpr int64_t kUnreported = -1;
  static constexpr int64_t kAll = -1;

  // Reads the option showinternalrestores; opens nothing.
  HistoryStore();
  ~HistoryStore();
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  // Opens the connection and prepares the statements when it is not open.
  void Open();
  // Finalises every statement and closes the connection.
  void Close();

  // Fills the empty slots of the list's rows offset .. offset + count - 1
  // (every row from offset on with kAll), sorted as given. With kUnreported
  // the rows are the records not yet reported (the restores without bit
  // value 1 in internal, whatever the option), from slot 0, with their
  // statistics.
  void LoadHistory(int64_t offset, int64_t count, const HistorySort& sort, HistoryEntrySlots& slots);

  // Flags the entries as reported, in one transaction.
  void FlagReported(const HistoryEntryIds& entries);

  // Stores a run with its details and messages after purging the history
  // older than two weeks, in one transaction; the entry's id is then the new
  // row's. False (nothing changed) on a failure.
  [[nodiscard]] static bool SaveHistory(HistoryEntry& entry, const HistoryDetailMap& details,
                                        const HistoryMessageList& messages);

  // True when the history or the restores changed since the last call (a
  // change in the sums of their end times); the first call answers true.
  bool HasHistoryChanged();

  // The number of entries LoadHistory lists: the runs, and the finished
  // restores the option lets through.
  int64_t CountHistory();
  // 0 on a failure.
  int64_t CountBackupDetails(int64_t backupId);
  int64_t CountRestoreFiles(int64_t restoreId);

  // A run's messages in the order they were stored; a NULL text reads as
  // empty. A database failure ends the list silently with the messages
  // read before it: the details window shows what it could read.
  HistoryMessageList GetHistoryMessages(int64_t backupId);

  // Paging of a run's details and of a restore's files, as LoadHistory.
  void LoadBackupDetails(int64_t backupId, int64_t offset, int64_t count, const HistorySort& sort,
                         HistoryDetailSlots& slots);
  void LoadRestoreDetails(int64_t restoreId, int64_t offset, int64_t count, const HistorySort& sort,
                          RestoreHistoryDetailSlots& slots);

  // Deletes every run and every finished restore, in one transaction.
  static void ClearHistory();

  // " ORDER BY key COLLATE LOCALE[ DESC], ..." for the sort; empty for an
  // empty one. The names go into the SQL text, so a name that is not a plain
  // identifier (letters, digits and underscores) or one of the expressions
  // of history_sort is left out.
  static wxString OrderByClause(const HistorySort& sort);

  // The SQL function FindLastSlash(text): the 1-based position of the last
  // backslash, 0 when there is none or the text is NULL.
  class wxSQLite3FindLastSlashFunction : public wxSQLite3ScalarFunction {
   public:
    void Execute(wxSQLite3FunctionContext& ctx) override;
  };

  // The collation LOCALE: the texts compared by the user's locale, case
  // ignored.
  class wxSQLite3LocaleCollation : public wxSQLite3Collation {
   public:
    int Compare(const wxString& text1, const wxString& text2) override;
  };

 private:
  // The statements Open prepares, in this order.
  enum Statement {
    kChangeCheck,
    kLatestRun,
    kLatestSuccessfulRun,
    kLatestRestore,
    kRestoreTotals,
    kHistoryCount,
    kDetailsByFlag,
    kDetailsByTwoFlags,
    kRestoredTotals,
    kDetailCount,
    kRestoreFileCount,
    kDetailsWithoutFlag,
    kMessages,
    kTimeSums,
    kStatementCount,
  };
  // The statements prepared when first used: the queries whose text depends
  // on the sort, the paging form and the filter (prepared again only when
  // the text changes), and the flagging of reported entries.
  enum QueryOnDemand {
    kListQuery,
    kBackupDetailsQuery,
    kRestoreDetailsQuery,
    kFlagRestoreQuery,
    kFlagRunQuery,
    kQueryOnDemandCount,
  };

  bool IsOpen() { return m_db.IsOpen(); }
  wxString ListQueryText(bool unreported, const HistorySort& sort, bool limited) const;
  // One page of a detail query (its text, then the sort and the limit), for
  // the id, into the slots; a failure is logged with the text given.
  template <typename Slot, typename Make>
  void LoadDetailPage(QueryOnDemand query, const char* text, int64_t id, int64_t offset, int64_t count,
                      const HistorySort& sort, std::vector<std::unique_ptr<Slot>>& slots, const char* failure,
                      Make make);
  // The two aggregate values of a prepared statement, with the id bound to
  // ?1 and the flags from ?2 on.
  std::pair<int64_t, int64_t> Totals(Statement statement, int64_t id, std::initializer_list<int32_t> flags = {});
  std::unique_ptr<HistoryEntry> EntryOfRow(wxSQLite3ResultSet& row, bool withStatistics);
  void FillRestoreTotals(HistoryEntry& entry);
  void FillBackupTotals(HistoryEntry& entry);
  int64_t SingleCount(Statement statement, int64_t id);

  bool m_showInternal;
  bool m_checked = false;  // HasHistoryChanged has run
  int64_t m_lastChangeValue = -1;

  SqliteStatementTable m_statements;
  SqliteStatementTable m_queriesOnDemand;

  // Registered on the connection, so they outlive it (members end in
  // reverse order).
  wxSQLite3FindLastSlashFunction m_findLastSlash;
  wxSQLite3LocaleCollation m_collation;
  SqliteDatabase m_db;
};
