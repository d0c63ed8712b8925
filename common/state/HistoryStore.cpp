// The history of backup runs and finished restores in the state database.
//
// The list is one compound query over history and restores; its text depends
// on the sort, on the paging form (a LIMIT or none, the unreported records or
// all) and on the option showinternalrestores, and it is prepared again only
// when that text changes, so that paging through one sort reuses one
// statement. Per-entry totals come from aggregate statements prepared once
// per open over the indexed backup_id and restore_id columns.
//
// Times are stored as whole seconds since 1970 and held as wxDateTime.
#include "common/state/HistoryStore.h"

#include "common/database/SqlFailureLog.h"
#include "common/settings/OptionsSettings.h"
#include "common/state/StateDatabase.h"
#include "common/state/StateLogTexts.h"
#include "platform/invariants.h"
#include "platform/locale.h"

#include <sqlite3.h>
#include <wx/log.h>

#include <algorithm>
#include <map>
#include <string>
#include <tuple>

namespace {

// The names the connection knows the function and the collation by.
constexpr const char* kFindLastSlashName = "FindLastSlash";
constexpr const char* kLocaleCollationName = "LOCALE";

// The pieces of the list queries. A restore row has files 0, size 0 and the
// type of restores.
constexpr const char* kHistorySelection =
    "SELECT backup_id id,start_date start,end_date,h.result result,files,size,type,end_date-start_date duration ";
constexpr const char* kRestoreSelection = "SELECT restore_id,start_time,end_time,r.result,0,0,4,end_time-start_time ";
constexpr const char* kFromHistory = "FROM history h";
constexpr const char* kFromRestores = "FROM restores r";
constexpr const char* kFinished = " WHERE end_time IS NOT NULL";
constexpr const char* kUnion = " UNION ";
constexpr const char* kLimit = " LIMIT ?";
// The filters of the internal restores: the list and the count show only
// restores whose internal is 0; the latest restore and the records to report
// leave out those with bit value 1.
constexpr const char* kListedFilter = " AND internal=0";
constexpr const char* kReportedFilter = " AND internal & 1 == 0";
// The statistics of the unreported records, columns 9 to 22 of their query.
constexpr const char* kHistoryStatistics =
    ",reported, rate_over_time_min, rate_over_time_max,rate_over_time_avg,kestra_network_latency, "
    "kestra_service_latency, bus_service_latency, bus_network_latency, bandwidth, scanning_time, files_deleted, "
    "first_file_ack_avg, last_file_ack_avg, send_sleep_time, receive_sleep_time ";
constexpr const char* kRestoreStatistics =
    ",reported, rate_over_time_min, rate_over_time_max,rate_over_time_avg,kestra_network_latency,0,0,0,0,0,0,0,0,0,0 ";
constexpr const char* kNotReportedRuns = " WHERE reported=0";
constexpr const char* kNotReported = " AND reported=0";

// The pieces of the latest-entry statements.
constexpr const char* kLatestRunOrder = " ORDER BY start DESC LIMIT 1";
constexpr const char* kLatestSuccessfulRunOrder = " WHERE result=0 ORDER BY start_date DESC LIMIT 1";
constexpr const char* kLatestRestoreOrder = " ORDER BY start_time DESC LIMIT 1";

// The detail queries, followed by the order-by clause and the limit.
constexpr const char* kBackupDetails =
    "SELECT filename,flags,patch_size,file_size,prepare_time,send_time,mtime FROM history_details INNER JOIN "
    "history_files ON history_details.file_id=history_files.file_id WHERE backup_id=?";
constexpr const char* kRestoreDetails =
    "SELECT restore_time,manifest_path,file_size,target_path FROM restore_files WHERE restore_id=?";

// Flagging.
constexpr const char* kFlagRestoreReported = "UPDATE restores SET reported=1 WHERE restore_id=?";
constexpr const char* kFlagRunReported = "UPDATE history SET reported=1 WHERE backup_id=?";

// Saving a run.
constexpr const char* kPurgeRuns = "DELETE FROM history WHERE start_date<?";
constexpr const char* kPurgeDetails =
    "DELETE FROM history_details WHERE NOT EXISTS (SELECT NULL FROM history WHERE "
    "history_details.backup_id=history.backup_id)";
constexpr const char* kPurgeMessages =
    "DELETE FROM history_messages WHERE NOT EXISTS (SELECT NULL FROM history WHERE "
    "history_messages.backup_id=history.backup_id)";
constexpr const char* kPurgeFiles =
    "DELETE FROM history_files WHERE NOT EXISTS (SELECT NULL FROM history_details WHERE "
    "history_files.file_id=history_details.file_id)";
constexpr const char* kPurgeRestores = "DELETE FROM restores WHERE start_time<? AND end_time IS NOT NULL";
constexpr const char* kPurgeRestoreFiles =
    "DELETE FROM restore_files WHERE NOT EXISTS (SELECT NULL FROM restores WHERE "
    "restore_files.restore_id=restores.restore_id)";
constexpr const char* kInsertRun =
    "INSERT INTO history(start_date,end_date,result,files,size,type,rate_over_time_min,rate_over_time_max,"
    "rate_over_time_avg,kestra_network_latency,kestra_service_latency, bus_service_latency, bus_network_latency, "
    "bandwidth,scanning_time,files_deleted, first_file_ack_avg, last_file_ack_avg, send_sleep_time, "
    "receive_sleep_time) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
constexpr const char* kSelectFileNames = "SELECT filename, file_id FROM history_files";
constexpr const char* kInsertFileName = "INSERT INTO history_files(filename) VALUES (?)";
constexpr const char* kInsertDetail =
    "INSERT INTO history_details(backup_id,file_id,flags,patch_size,file_size,prepare_time,send_time,mtime) "
    "VALUES(?,?,?,?,?,?,?,?)";
constexpr const char* kInsertMessage =
    "INSERT INTO history_messages(backup_id,message_id,int_param,string_param) VALUES (?,?,?,?)";

// Clearing.
constexpr const char* kClearStatements[] = {
    "DELETE FROM history",
    "DELETE FROM history_details",
    "DELETE FROM history_messages",
    "DELETE FROM history_files",
    "DELETE FROM restores WHERE end_time IS NOT NULL",
    kPurgeRestoreFiles,
};

// The detail flags the list's totals count.
constexpr int32_t kFlag1 = 1;
constexpr int32_t kFlag2 = 2;
constexpr int32_t kFlag4 = 4;
constexpr int32_t kFlag32 = 32;

// History older than this many weeks goes when a run is saved.
constexpr int kKeptWeeks = 2;

// A time that the table's seconds can't hold (negative, or past 32 bits) is
// stored as this.
constexpr int64_t kUnstorableTime = -1;
constexpr int64_t kFirstUnstorableSecond = 2147483647;

bool IsStorableSecond(int64_t seconds) { return seconds >= 0 && seconds < kFirstUnstorableSecond; }

int64_t StoredSeconds(const wxDateTime& time) {
  if (!time.IsValid()) return kUnstorableTime;
  const int64_t milliseconds = time.GetValue().GetValue();
  const int64_t seconds = milliseconds >= 0 ? milliseconds / 1000 : -((-milliseconds + 999) / 1000);
  return IsStorableSecond(seconds) ? seconds : kUnstorableTime;
}

// A stored time as wxDateTime. A value the table would not have been given
// (a damaged or foreign row, possibly one whose milliseconds don't fit in 64
// bits) reads as the unknown time, as it would be stored.
wxDateTime TimeOfSeconds(int64_t seconds) {
  const int64_t known = IsStorableSecond(seconds) ? seconds : kUnstorableTime;
  return wxDateTime(wxLongLong(known * 1000));
}

int64_t Int64(wxSQLite3ResultSet& row, int column) { return row.GetInt64(column, 0).GetValue(); }

// A column name that can go into the SQL text as it is.
bool IsPlainIdentifier(const wxString& name) {
  if (name.empty()) return false;
  for (const wxUniChar c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!plain) return false;
  }
  return true;
}

// A key of history_sort: the detail lists' expressions, fixed texts of our
// own, so they may go into the SQL text as they are.
bool IsKnownSortExpression(const wxString& key) {
  for (const char* known : {history_sort::kDetailNameKey, history_sort::kDetailRateKey,
                            history_sort::kRestoreNameKey, history_sort::kRestoreRateKey}) {
    if (key == known) return true;
  }
  return false;
}

// The limit a page binds: offset + count, or -1 (no limit) for all rows.
int64_t PageLimit(int64_t offset, int64_t count) { return count < 0 ? -1 : offset + count; }

int64_t FirstRow(int64_t offset) { return offset < 0 ? 0 : offset; }

// Steps over the rows before `first`, then fills every empty slot from
// there with make(row); slots that hold something are left as they are.
template <typename Slot, typename Make>
void FillSlots(wxSQLite3ResultSet& rows, int64_t first, std::vector<std::unique_ptr<Slot>>& slots, Make make) {
  int64_t index = 0;
  while (index < first && rows.NextRow()) ++index;
  if (index < first) return;
  for (; rows.NextRow(); ++index) {
    const size_t slot = static_cast<size_t>(index);
    if (slots.size() <= slot) slots.resize(slot + 1);
    if (!slots[slot]) slots[slot] = make(rows);
  }
}

// The texts of HistoryStore::Statement, in its order: the statements Open
// prepares. The change check adds both sums whatever their values: a
// compound that merged equal rows would miss a change. Unless the internal
// restores are shown, the latest restore leaves out those the reports skip,
// and the count uses the list's filter, so that it is the number of rows the
// list gives.
std::vector<wxString> StatementTexts(bool showInternal) {
  const char* internalFilter = showInternal ? "" : kReportedFilter;
  const char* listedFilter = showInternal ? "" : kListedFilter;
  return {
      "SELECT SUM(end_date) FROM history UNION ALL SELECT SUM(end_time) FROM restores",
      wxString(kHistorySelection) + kFromHistory + kLatestRunOrder,
      wxString(kHistorySelection) + kFromHistory + kLatestSuccessfulRunOrder,
      wxString(kRestoreSelection) + kFromRestores + kFinished + internalFilter + kLatestRestoreOrder,
      "SELECT COUNT(*), SUM(file_size) FROM restore_files WHERE restore_id = ?1",
      wxString("SELECT COUNT(*) FROM history UNION ALL SELECT COUNT(*) FROM restores WHERE end_time IS NOT NULL") +
          listedFilter,
      "SELECT COUNT(*), SUM(patch_size) FROM history_details WHERE backup_id = ?1 AND flags & ?2",
      "SELECT COUNT(*), SUM(patch_size) FROM history_details WHERE backup_id = ?1 AND flags & ?2 AND flags & ?3",
      "SELECT COUNT(*), SUM(file_size) FROM restore_files WHERE restore_id = ?1 AND restore_time IS NOT NULL",
      "SELECT COUNT(*) FROM history_details WHERE backup_id=?",
      "SELECT COUNT(*) from restore_files WHERE restore_id=?",
      "SELECT COUNT(*), SUM(patch_size) FROM history_details WHERE backup_id = ?1 AND flags & ?2 = 0",
      "SELECT message_id, int_param, string_param FROM history_messages WHERE backup_id = ? ORDER BY rowid",
      "SELECT SUM(prepare_time), SUM(send_time) FROM history_details WHERE backup_id = ?1",
  };
}

void ExecuteWithTime(SqliteDatabase& db, const char* sql, int64_t seconds) {
  wxSQLite3Statement statement = db.PrepareStatement(sql);
  statement.Bind(1, wxLongLong(seconds));
  statement.ExecuteUpdate();
}

// Removes the history older than the cut-off with the rows that only it
// used, and the finished restores started before it with their files.
void PurgeOldHistory(SqliteDatabase& db, int64_t cutOff) {
  ExecuteWithTime(db, kPurgeRuns, cutOff);
  db.ExecuteUpdate(kPurgeDetails);
  db.ExecuteUpdate(kPurgeMessages);
  db.ExecuteUpdate(kPurgeFiles);
  ExecuteWithTime(db, kPurgeRestores, cutOff);
  db.ExecuteUpdate(kPurgeRestoreFiles);
}

int64_t InsertRun(SqliteDatabase& db, const HistoryEntry& entry) {
  wxSQLite3Statement insert = db.PrepareStatement(kInsertRun);
  // In the order of the statement's columns.
  const int64_t values[] = {
      StoredSeconds(entry.start), StoredSeconds(entry.end),
      entry.result,               entry.files,
      entry.size,                 entry.type,
      entry.rateMin,              entry.rateMax,
      entry.rateAvg,              entry.kestraNetworkLatency,
      entry.kestraServiceLatency, entry.busServiceLatency,
      entry.busNetworkLatency,    entry.bandwidth,
      entry.scanningTime,         entry.filesDeleted,
      entry.firstFileAckAvg,      entry.lastFileAckAvg,
      entry.sendSleepTime,        entry.receiveSleepTime,
  };
  int parameter = 1;
  for (const int64_t value : values) insert.Bind(parameter++, wxLongLong(value));
  insert.ExecuteUpdate();
  return db.GetLastRowId().GetValue();
}

// The ids of the details' names, in the details' order: those the table
// has, and new rows for the others. Names are keys compared exactly. The
// known names, sorted as the details are, are walked beside them: a run of
// many files would otherwise look each one up twice in a tree of all the
// names.
std::vector<int64_t> FileIds(SqliteDatabase& db, const HistoryDetailMap& details) {
  std::map<wxString, int64_t> known;
  {
    wxSQLite3Statement select = db.PrepareStatement(kSelectFileNames);
    wxSQLite3ResultSet rows = select.ExecuteQuery();
    while (rows.NextRow()) known.emplace(rows.GetString(0), Int64(rows, 1));
  }
  std::vector<int64_t> ids;
  ids.reserve(details.size());
  wxSQLite3Statement insert = db.PrepareStatement(kInsertFileName);
  auto next = known.begin();
  details.ForEachInPathOrder([&](const wxString& name, const HistoryDetail&) {
    while (next != known.end() && next->first < name) ++next;
    if (next != known.end() && !(name < next->first)) {
      ids.push_back(next->second);
      return;
    }
    const SqliteStatementReset reset(insert);
    insert.Bind(1, name);
    insert.ExecuteUpdate();
    ids.push_back(db.GetLastRowId().GetValue());
  });
  return ids;
}

void InsertDetails(SqliteDatabase& db, int64_t backupId, const HistoryDetailMap& details) {
  const std::vector<int64_t> fileIds = FileIds(db, details);
  wxSQLite3Statement insert = db.PrepareStatement(kInsertDetail);
  size_t index = 0;
  details.ForEachInPathOrder([&](const wxString&, const HistoryDetail& detail) {
    const SqliteStatementReset reset(insert);
    insert.Bind(1, wxLongLong(backupId));
    insert.Bind(2, wxLongLong(fileIds[index++]));
    insert.Bind(3, detail.flags);
    insert.Bind(4, wxLongLong(detail.patchSize));
    insert.Bind(5, wxLongLong(detail.fileSize));
    insert.Bind(6, wxLongLong(detail.prepareTime));
    insert.Bind(7, wxLongLong(detail.sendTime));
    insert.Bind(8, wxLongLong(detail.modificationTime));
    insert.ExecuteUpdate();
  });
}

void InsertMessages(SqliteDatabase& db, int64_t backupId, const HistoryMessageList& messages) {
  wxSQLite3Statement insert = db.PrepareStatement(kInsertMessage);
  for (const HistoryMessage& message : messages) {
    const SqliteStatementReset reset(insert);
    insert.Bind(1, wxLongLong(backupId));
    insert.Bind(2, wxLongLong(message.messageId));
    insert.Bind(3, wxLongLong(message.intParam));
    insert.Bind(4, message.stringParam);
    insert.ExecuteUpdate();
  }
}

}  // namespace

// --- Entries -------------------------------------------------------------------

HistoryEntry::HistoryEntry() : start(wxDateTime::Now()), end(start) {}

void HistoryEntry::ExcludeFlaggedDetails(const HistoryDetailMap& details) {
  countedFiles = files;
  countedBytes = size;
  details.ForEachInPathOrder([this](const wxString&, const HistoryDetail& detail) {
    if ((detail.flags & kUncountedFlag) == 0) return;
    --countedFiles;
    countedBytes -= detail.patchSize;
  });
}

// --- A run's details ---------------------------------------------------------------

HistoryDetailMap::HistoryDetailMap() : m_ownNames(std::make_unique<CompactPathSet>()), m_names(m_ownNames.get()) {}

HistoryDetailMap::HistoryDetailMap(const HistoryDetailMap& other)
    : m_ownNames(other.m_ownNames ? std::make_unique<CompactPathSet>(*other.m_ownNames) : nullptr),
      m_names(m_ownNames ? m_ownNames.get() : other.m_names),
      m_slots(other.m_slots),
      m_removed(other.m_removed),
      m_pathOrder(other.m_pathOrder),
      m_count(other.m_count) {
  m_blocks.reserve(other.m_blocks.size());
  for (const auto& block : other.m_blocks) {
    m_blocks.push_back(std::make_unique<HistoryDetail[]>(kBlockDetails));
    std::copy(block.get(), block.get() + kBlockDetails, m_blocks.back().get());
  }
}

HistoryDetailMap& HistoryDetailMap::operator=(const HistoryDetailMap& other) {
  if (this == &other) return *this;
  HistoryDetailMap copy(other);
  swap(copy);
  return *this;
}

HistoryDetailMap::HistoryDetailMap(HistoryDetailMap&& other) noexcept : m_names(nullptr) { swap(other); }

HistoryDetailMap& HistoryDetailMap::operator=(HistoryDetailMap&& other) noexcept {
  swap(other);
  return *this;
}

void HistoryDetailMap::swap(HistoryDetailMap& other) noexcept {
  // An own set moves with its pointer, so the names' pointers stay right.
  std::swap(m_ownNames, other.m_ownNames);
  std::swap(m_names, other.m_names);
  m_blocks.swap(other.m_blocks);
  std::swap(m_slots, other.m_slots);
  m_removed.swap(other.m_removed);
  m_pathOrder.swap(other.m_pathOrder);
  std::swap(m_count, other.m_count);
}

void HistoryDetailMap::UseNames(const CompactPathSet& names) {
  if (m_names == &names) return;
  NB_INVARIANT(m_slots == 0, "a map's details keep the names they were added with");
  m_ownNames.reset();
  m_names = &names;
}

std::pair<size_t, bool> HistoryDetailMap::Place(std::string_view bytes) const {
  const auto place = std::lower_bound(m_pathOrder.begin(), m_pathOrder.end(), bytes,
                                      [this](const Named& named, std::string_view value) {
                                        return m_names->BytesAt(named.name) < value;
                                      });
  const size_t at = static_cast<size_t>(place - m_pathOrder.begin());
  return {at, place != m_pathOrder.end() && m_names->BytesAt(place->name) == bytes};
}

HistoryDetail& HistoryDetailMap::AddAtPlace(size_t place, size_t nameIndex) {
  if ((m_slots >> kBlockShift) == m_blocks.size()) m_blocks.push_back(std::make_unique<HistoryDetail[]>(kBlockDetails));
  const size_t slot = m_slots++;
  m_removed.push_back(false);
  m_pathOrder.insert(m_pathOrder.begin() + static_cast<std::ptrdiff_t>(place),
                     Named{static_cast<uint32_t>(nameIndex), static_cast<uint32_t>(slot)});
  ++m_count;
  return Slot(slot);
}

HistoryDetail& HistoryDetailMap::AddAt(size_t nameIndex) {
  const std::string_view bytes = m_names->BytesAt(nameIndex);
  // A run's files come in path order: each goes last, with no search.
  if (m_pathOrder.empty() || m_names->BytesAt(m_pathOrder.back().name) < bytes)
    return AddAtPlace(m_pathOrder.size(), nameIndex);
  const auto [place, found] = Place(bytes);
  if (!found) return AddAtPlace(place, nameIndex);
  const size_t slot = m_pathOrder[place].slot;
  if (m_removed[slot]) {
    m_removed[slot] = false;
    Slot(slot) = HistoryDetail();
    ++m_count;
  }
  return Slot(slot);
}

HistoryDetail& HistoryDetailMap::operator[](const wxString& path) {
  size_t index = m_names->Find(path);
  if (index == CompactPathSet::npos) {
    NB_INVARIANT(m_ownNames != nullptr, "a detail's name is one of the names the map uses");
    index = m_ownNames->Insert(path).first;
  }
  return AddAt(index);
}

size_t HistoryDetailMap::PlaceOf(const wxString& path) const {
  if (m_count == 0) return kNoPlace;
  std::string bytes;
  AppendPathBytes(path, bytes);
  const auto [place, found] = Place(bytes);
  return found && !m_removed[m_pathOrder[place].slot] ? place : kNoPlace;
}

HistoryDetail* HistoryDetailMap::Find(const wxString& path) {
  const size_t place = PlaceOf(path);
  return place == kNoPlace ? nullptr : &Slot(m_pathOrder[place].slot);
}

const HistoryDetail* HistoryDetailMap::Find(const wxString& path) const {
  const size_t place = PlaceOf(path);
  return place == kNoPlace ? nullptr : &Slot(m_pathOrder[place].slot);
}

size_t HistoryDetailMap::erase(const wxString& path) {
  const size_t place = PlaceOf(path);
  if (place == kNoPlace) return 0;
  m_removed[m_pathOrder[place].slot] = true;
  --m_count;
  return 1;
}

void HistoryDetailMap::clear() {
  std::vector<std::unique_ptr<HistoryDetail[]>>().swap(m_blocks);
  m_slots = 0;
  std::vector<bool>().swap(m_removed);
  std::vector<Named>().swap(m_pathOrder);
  m_count = 0;
}

void HistoryDetailMap::ForEachInPathOrder(
    const std::function<void(const wxString& name, const HistoryDetail& detail)>& visit) const {
  for (const Named& named : m_pathOrder) {
    if (!m_removed[named.slot]) visit(m_names->At(named.name), Slot(named.slot));
  }
}

// --- SQL function and collation --------------------------------------------------

void HistoryStore::wxSQLite3FindLastSlashFunction::Execute(wxSQLite3FunctionContext& ctx) {
  if (ctx.GetArgCount() < 1 || ctx.IsNull(0)) {
    ctx.SetResult(0);
    return;
  }
  const wxString text = ctx.GetString(0);
  const size_t at = text.rfind('\\');
  ctx.SetResult(wxLongLong(at == wxString::npos ? 0 : static_cast<int64_t>(at) + 1));
}

int HistoryStore::wxSQLite3LocaleCollation::Compare(const wxString& text1, const wxString& text2) {
  const std::wstring first = text1.ToStdWstring();
  const std::wstring second = text2.ToStdWstring();
  const int order = CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, first.data(), static_cast<int>(first.size()),
                                   second.data(), static_cast<int>(second.size()));
  // CSTR_LESS_THAN, CSTR_EQUAL and CSTR_GREATER_THAN less 2 are the
  // collation's -1, 0 and 1. The comparison fails only for arguments it
  // does not take; the code order then still keeps the sort consistent.
  if (order == 0) return text1.Cmp(text2);
  return order - CSTR_EQUAL;
}

// --- Store -----------------------------------------------------------------------

HistoryStore::HistoryStore()
    : m_showInternal(GetShowInternalRestores()),
      m_statements(kStatementCount),
      m_queriesOnDemand(kQueryOnDemandCount) {}

HistoryStore::~HistoryStore() { Close(); }

void HistoryStore::Open() {
  if (IsOpen()) return;
  Close();
  try {
    OpenStateDatabase(m_db);
    if (!m_db.CreateFunction(kFindLastSlashName, 1, m_findLastSlash, true))
      throw wxSQLite3Exception(SQLITE_ERROR, state_text::kHistoryRegisterFailed);
    m_db.SetCollation(kLocaleCollationName, &m_collation);
    m_statements.Prepare(m_db, StatementTexts(m_showInternal));
  } catch (const wxSQLite3Exception& e) {
    LogSqlMessage(state_text::kHistoryOpenFailed, e);
    Close();
  }
}

void HistoryStore::Close() {
  m_statements.FinalizeAll();
  m_queriesOnDemand.FinalizeAll();
  m_db.CloseQuietly();
}

wxString HistoryStore::OrderByClause(const HistorySort& sort) {
  wxString clause;
  for (const HistorySortKey& key : sort) {
    if (!IsPlainIdentifier(key.column) && !IsKnownSortExpression(key.column)) continue;
    clause += clause.empty() ? " ORDER BY " : ", ";
    clause += key.column + " COLLATE " + kLocaleCollationName;
    if (!key.ascending) clause += " DESC";
  }
  return clause;
}

wxString HistoryStore::ListQueryText(bool unreported, const HistorySort& sort, bool limited) const {
  wxString text = kHistorySelection;
  if (unreported) {
    text << kHistoryStatistics << kFromHistory << kNotReportedRuns << kUnion << kRestoreSelection
         << kRestoreStatistics << kFromRestores << kFinished << kReportedFilter << kNotReported;
  } else {
    text << kFromHistory << kUnion << kRestoreSelection << kFromRestores << kFinished
         << (m_showInternal ? "" : kListedFilter);
  }
  text << OrderByClause(sort);
  if (limited) text << kLimit;
  return text;
}

std::pair<int64_t, int64_t> HistoryStore::Totals(Statement statement, int64_t id, std::initializer_list<int32_t> flags) {
  const SqliteStatementInUse query = m_statements.Use(statement);
  query->Bind(1, wxLongLong(id));
  int parameter = 2;
  for (const int32_t flag : flags) query->Bind(parameter++, flag);
  wxSQLite3ResultSet rows = query->ExecuteQuery();
  if (!rows.NextRow()) return {0, 0};
  return {Int64(rows, 0), Int64(rows, 1)};
}

void HistoryStore::FillRestoreTotals(HistoryEntry& entry) {
  std::tie(entry.files, entry.size) = Totals(kRestoreTotals, entry.id);
  std::tie(entry.flag2Files, entry.flag2Bytes) = Totals(kRestoredTotals, entry.id);
}

void HistoryStore::FillBackupTotals(HistoryEntry& entry) {
  const auto uncounted = Totals(kDetailsByFlag, entry.id, {HistoryEntry::kUncountedFlag});
  entry.countedFiles = entry.files - uncounted.first;
  entry.countedBytes = entry.size - uncounted.second;
  std::tie(entry.flag1Files, entry.flag1Bytes) = Totals(kDetailsByFlag, entry.id, {kFlag1});
  std::tie(entry.flag2Files, entry.flag2Bytes) = Totals(kDetailsByFlag, entry.id, {kFlag2});
  std::tie(entry.flag4Files, entry.flag4Bytes) = Totals(kDetailsByFlag, entry.id, {kFlag4});
  std::tie(entry.flag32And4Files, entry.flag32And4Bytes) = Totals(kDetailsByTwoFlags, entry.id, {kFlag32, kFlag4});
  const auto times = Totals(kTimeSums, entry.id);
  entry.prepareTimeSum = static_cast<int32_t>(times.first);
  entry.sendTimeSum = static_cast<int32_t>(times.second);
}

std::unique_ptr<HistoryEntry> HistoryStore::EntryOfRow(wxSQLite3ResultSet& row, bool withStatistics) {
  auto entry = std::make_unique<HistoryEntry>();
  entry->id = Int64(row, 0);
  entry->start = TimeOfSeconds(Int64(row, 1));
  entry->end = TimeOfSeconds(Int64(row, 2));
  entry->result = row.GetInt(3);
  entry->files = Int64(row, 4);
  entry->size = Int64(row, 5);
  entry->type = row.GetInt(6);
  if (withStatistics) {
    entry->rateMin = Int64(row, 9);
    entry->rateMax = Int64(row, 10);
    entry->rateAvg = Int64(row, 11);
    entry->kestraNetworkLatency = row.GetInt(12);
    entry->kestraServiceLatency = row.GetInt(13);
    entry->busServiceLatency = row.GetInt(14);
    entry->busNetworkLatency = row.GetInt(15);
    entry->bandwidth = row.GetInt(16);
    entry->scanningTime = row.GetInt(17);
    entry->filesDeleted = Int64(row, 18);
    entry->firstFileAckAvg = Int64(row, 19);
    entry->lastFileAckAvg = Int64(row, 20);
    entry->sendSleepTime = Int64(row, 21);
    entry->receiveSleepTime = Int64(row, 22);
  }
  if (entry->type == HistoryEntry::kRestoreType)
    FillRestoreTotals(*entry);
  else
    FillBackupTotals(*entry);
  return entry;
}

void HistoryStore::LoadHistory(int64_t offset, int64_t count, const HistorySort& sort, HistoryEntrySlots& slots) {
  Open();
  if (!IsOpen()) return;
  const bool unreported = offset == kUnreported;
  const bool limited = count >= 0;
  try {
    const SqliteStatementInUse query =
        m_queriesOnDemand.UseText(kListQuery, m_db, ListQueryText(unreported, sort, limited));
    if (limited) query->Bind(1, wxLongLong(unreported ? count : FirstRow(offset) + count));
    wxSQLite3ResultSet rows = query->ExecuteQuery();
    FillSlots(rows, unreported ? 0 : FirstRow(offset), slots,
              [this, unreported](wxSQLite3ResultSet& row) { return EntryOfRow(row, unreported); });
  } catch (const wxSQLite3Exception& e) {
    if (e.GetErrorCode() == SQLITE_BUSY) return;
    LogSqlMessage(state_text::kHistoryLoadFailed, e);
  }
}

void HistoryStore::FlagReported(const HistoryEntryIds& entries) {
  Open();
  if (!IsOpen()) return;
  try {
    SqliteTransaction transaction(m_db);
    for (const auto& entry : entries) {
      const bool restore = entry.first == HistoryEntry::kRestoreType;
      const SqliteStatementInUse update =
          restore ? m_queriesOnDemand.UseText(kFlagRestoreQuery, m_db, kFlagRestoreReported)
                  : m_queriesOnDemand.UseText(kFlagRunQuery, m_db, kFlagRunReported);
      update->Bind(1, wxLongLong(entry.second));
      update->ExecuteUpdate();
    }
    transaction.Commit();
  } catch (const wxSQLite3Exception& e) {
    // The transaction has rolled back as it ended.
    LogSqlFailure(state_text::kHistoryFlagFailed, e);
  }
}

bool HistoryStore::SaveHistory(HistoryEntry& entry, const HistoryDetailMap& details,
                               const HistoryMessageList& messages) {
  // Two calendar weeks back in local time, so that a change to or from
  // summer time between keeps the same local hour.
  const int64_t cutOff = (wxDateTime::Now() - wxDateSpan::Weeks(kKeptWeeks)).GetTicks();
  try {
    SqliteDatabase db;
    OpenStateDatabase(db);
    SqliteTransaction transaction(db);
    PurgeOldHistory(db, cutOff);
    const int64_t id = InsertRun(db, entry);
    InsertDetails(db, id, details);
    InsertMessages(db, id, messages);
    transaction.Commit();
    entry.id = id;
    return true;
  } catch (const wxSQLite3Exception& e) {
    LogSqlFailure(state_text::kHistorySaveFailed, e);
    return false;
  }
}

bool HistoryStore::HasHistoryChanged() {
  Open();
  int64_t sum = 0;
  if (IsOpen()) {
    try {
      const SqliteStatementInUse query = m_statements.Use(kChangeCheck);
      wxSQLite3ResultSet rows = query->ExecuteQuery();
      // The sum only tells a change apart: it wraps rather than overflow on
      // extreme rows.
      while (rows.NextRow()) sum = static_cast<int64_t>(static_cast<uint64_t>(sum) + static_cast<uint64_t>(Int64(rows, 0)));
    } catch (const wxSQLite3Exception&) {
      // What was added up before the failure counts.
    }
  }
  const bool changed = !m_checked || sum != m_lastChangeValue;
  m_checked = true;
  m_lastChangeValue = sum;
  return changed;
}

int64_t HistoryStore::CountHistory() {
  Open();
  if (!IsOpen()) return 0;
  int64_t total = 0;
  try {
    const SqliteStatementInUse query = m_statements.Use(kHistoryCount);
    wxSQLite3ResultSet rows = query->ExecuteQuery();
    while (rows.NextRow()) total += Int64(rows, 0);
  } catch (const wxSQLite3Exception& e) {
    if (e.GetErrorCode() != SQLITE_BUSY) LogSqlMessage(state_text::kHistoryCountFailed, e);
  }
  return total;
}

int64_t HistoryStore::SingleCount(Statement statement, int64_t id) {
  Open();
  if (!IsOpen()) return 0;
  try {
    const SqliteStatementInUse query = m_statements.Use(statement);
    query->Bind(1, wxLongLong(id));
    wxSQLite3ResultSet rows = query->ExecuteQuery();
    return rows.NextRow() ? Int64(rows, 0) : 0;
  } catch (const wxSQLite3Exception&) {
    return 0;
  }
}

int64_t HistoryStore::CountBackupDetails(int64_t backupId) {
  return SingleCount(kDetailCount, backupId);
}

int64_t HistoryStore::CountRestoreFiles(int64_t restoreId) {
  return SingleCount(kRestoreFileCount, restoreId);
}

HistoryMessageList HistoryStore::GetHistoryMessages(int64_t backupId) {
  HistoryMessageList messages;
  Open();
  if (!IsOpen()) return messages;
  try {
    const SqliteStatementInUse query = m_statements.Use(kMessages);
    query->Bind(1, wxLongLong(backupId));
    wxSQLite3ResultSet rows = query->ExecuteQuery();
    while (rows.NextRow()) messages.push_back({Int64(rows, 0), Int64(rows, 1), rows.GetString(2)});
  } catch (const wxSQLite3Exception&) {
  }
  return messages;
}

template <typename Slot, typename Make>
void HistoryStore::LoadDetailPage(QueryOnDemand query, const char* text, int64_t id, int64_t offset, int64_t count,
                                  const HistorySort& sort, std::vector<std::unique_ptr<Slot>>& slots,
                                  const char* failure, Make make) {
  Open();
  if (!IsOpen()) return;
  try {
    const SqliteStatementInUse statement = m_queriesOnDemand.UseText(query, m_db, text + OrderByClause(sort) + kLimit);
    statement->Bind(1, wxLongLong(id));
    statement->Bind(2, wxLongLong(PageLimit(FirstRow(offset), count)));
    wxSQLite3ResultSet rows = statement->ExecuteQuery();
    FillSlots(rows, FirstRow(offset), slots, make);
  } catch (const wxSQLite3Exception& e) {
    LogSqlMessage(failure, e);
  }
}

void HistoryStore::LoadBackupDetails(int64_t backupId, int64_t offset, int64_t count, const HistorySort& sort,
                                     HistoryDetailSlots& slots) {
  LoadDetailPage(kBackupDetailsQuery, kBackupDetails, backupId, offset, count, sort, slots,
                 state_text::kHistoryBackupDetailsFailed, [](wxSQLite3ResultSet& row) {
                   auto detail = std::make_unique<NamedHistoryDetail>();
                   detail->fileName = row.GetString(0);
                   detail->flags = row.GetInt(1);
                   detail->patchSize = Int64(row, 2);
                   detail->fileSize = Int64(row, 3);
                   detail->prepareTime = Int64(row, 4);
                   detail->sendTime = Int64(row, 5);
                   detail->modificationTime = Int64(row, 6);
                   return detail;
                 });
}

void HistoryStore::LoadRestoreDetails(int64_t restoreId, int64_t offset, int64_t count, const HistorySort& sort,
                                      RestoreHistoryDetailSlots& slots) {
  LoadDetailPage(kRestoreDetailsQuery, kRestoreDetails, restoreId, offset, count, sort, slots,
                 state_text::kHistoryRestoreDetailsFailed, [](wxSQLite3ResultSet& row) {
                   auto detail = std::make_unique<RestoreHistoryDetail>();
                   detail->restoreTime = row.IsNull(0) ? RestoreHistoryDetail::kNotRestored : Int64(row, 0);
                   detail->manifestPath = row.GetString(1);
                   detail->fileSize = Int64(row, 2);
                   detail->targetPath = row.GetString(3);
                   return detail;
                 });
}

void HistoryStore::ClearHistory() {
  try {
    SqliteDatabase db;
    OpenStateDatabase(db);
    SqliteTransaction transaction(db);
    for (const char* statement : kClearStatements) db.ExecuteUpdate(statement);
    transaction.Commit();
  } catch (const wxSQLite3Exception& e) {
    LogSqlFailure(state_text::kHistoryClearFailed, e);
  }
}
