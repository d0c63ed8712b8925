// The history lists. The framework's report list on this platform draws its
// rows in a child window of its own (the header is another), so the mouse
// events of the rows are bound on that child; hit tests and item rectangles
// are in its coordinates.
#include "uicommon/HistoryLists.h"

#include "common/foundation/OemResources.h"
#include "platform/locale.h"
#include "platform/system.h"
#include "uicommon/MessageCatalogue.h"
#include "uicommon/OpenUrl.h"
#include "uicommon/TextFormatting.h"
#include "uicommon/TrackingToolTip.h"
#include "uicommon/UiTexts.h"

#include <wx/settings.h>
#include <wx/timer.h>
#include <wx/utils.h>

#include <algorithm>
#include <utility>

namespace {

// The window name of the three lists.
constexpr const char* kListName = "listCtrl";
// A virtual list stores no texts: it asks OnGetItemText for each cell it draws, so rows can be
// loaded page by page. With single selection the first selected item found is the only one.
constexpr long kListStyle = wxLC_REPORT | wxLC_VIRTUAL | wxLC_SINGLE_SEL;

// The first sort of the history list: newest first.
constexpr const char* kStartKey = "start";

// The header is the id of a string resource, resolved by ListText when the column is inserted; the
// width is in pixels.
struct Column {
  UINT header;
  int width;
};

// The position in this table is the column number that CellText switches on, so a column moved
// here must be moved there too, and in kHistoryColumnNames if it can be sorted by.
constexpr Column kHistoryColumns[HistoryList::kColumnCount] = {
    {kOemHistoryStartColumn, 113},       {kOemHistoryTypeColumn, 61},          {kOemHistoryDurationColumn, 56},
    {kOemHistoryResultColumn, 112},      {kOemHistoryFilesColumn, 33},         {kOemHistorySizeColumn, 57},
    {kOemHistoryPreparedFilesColumn, 77}, {kOemHistoryPreparedBytesColumn, 75}, {kOemHistorySentFilesColumn, 93},
    {kOemHistorySentBytesColumn, 91},
};
// Sort keys of the leading columns, by column number. The columns after these four have no key,
// and a click on their headers changes nothing.
constexpr const char* kHistoryColumnNames[] = {"start", "type", "duration", "result"};

// Same order as kBackupDetailKeys and the cases of HistoryDetailsList::OnGetItemText; the three
// change together.
constexpr Column kBackupDetailColumns[HistoryDetailsList::kColumnCount] = {
    {kOemDetailNameColumn, 150},        {kOemDetailFolderColumn, 150},      {kOemDetailPatchSizeColumn, 80},
    {kOemDetailPrepareTimeColumn, 80}, {kOemDetailTransferTimeColumn, 80}, {kOemDetailRateColumn, 80},
    {kOemDetailFlagsColumn, 200},
};
// One key for each column. An entry left out would still compile, because the array has a fixed
// size, but would leave a null pointer at the end.
constexpr const char* kBackupDetailKeys[HistoryDetailsList::kColumnCount] = {
    history_sort::kDetailNameKey, "filename", "patch_size", "prepare_time", "send_time",
    history_sort::kDetailRateKey, "flags",
};

// Same order as kRestoreDetailKeys and the cases of RestoreDetailsList::OnGetItemText.
constexpr Column kRestoreDetailColumns[RestoreDetailsList::kColumnCount] = {
    {kOemDetailNameColumn, 150},         {kOemDetailFolderColumn, 150}, {kOemRestoreDetailSizeColumn, 80},
    {kOemDetailTransferTimeColumn, 80}, {kOemDetailRateColumn, 80},    {kOemRestoreDetailTargetColumn, 200},
};
constexpr const char* kRestoreDetailKeys[RestoreDetailsList::kColumnCount] = {
    history_sort::kRestoreNameKey, "manifest_path", "file_size", "restore_time", history_sort::kRestoreRateKey,
    "target_path",
};

// The pieces of a file's flag text, in the order they are written.
struct FlagPiece {
  int32_t bit;
  UINT text;
};
// The order is that of the text, not of the bits: 0x840 gives the refused text first (0x40) and
// then the deselected one (0x800). A bit without an entry here writes nothing by itself.
constexpr FlagPiece kFlagPieces[] = {
    {0x40, kOemDetailRefused},          {0x100, kOemDetailLocked},        {0x10, kOemDetailSelected},
    {0x800, kOemDetailDeselected},      {0x20, kOemDetailAlreadyHeld},    {0x200, kOemDetailNotOpened},
    {0x1000, kOemDetailEncrypted},      {0x80, kOemDetailFailedToSend},   {0x400, kOemDetailDuplicateContent},
    {0x2000, kOemDetailUnreachableShare}, {0x4000, kOemDetailSnapshotRead},
};
constexpr int32_t kDeselectedBit = 0x800;
// Has no piece of its own: it only changes the wording of the 0x4000 piece. 0xC000 gives the text
// for a failed component, 0x8000 alone gives no text.
constexpr int32_t kComponentFailedBit = 0x8000;

constexpr int64_t kMillisecondsPerSecond = 1000;

// A missing string resource becomes the empty text, so callers need no null check.
wxString ListText(UINT id) {
  const wchar_t* text = GetOemString(id);
  return text ? wxString(text) : wxString();
}

// The array's size is taken from its type, so a table and its number of inserted columns can't
// drift apart.
template <size_t N>
void InsertColumns(wxListCtrl& list, const Column (&columns)[N]) {
  for (size_t i = 0; i < N; ++i)
    list.InsertColumn(static_cast<long>(i), ListText(columns[i].header), wxLIST_FORMAT_LEFT, columns[i].width);
}

wxString Decimal(int64_t value) { return wxString::Format("%lld", static_cast<long long>(value)); }

wxString Size(int64_t bytes) { return FormatByteSize(bytes, false); }

// A span of milliseconds in the lists' time-span format.
wxString Milliseconds(int64_t milliseconds) {
  return wxTimeSpan::Milliseconds(wxLongLong(milliseconds)).Format(ListText(kOemHistoryTimeSpanFormat));
}

// Every occurrence of `from` in the text replaced by `to`, in one pass.
wxString ReplaceAll(wxString text, const wxString& from, const wxString& to) {
  text.Replace(from, to, true);
  return text;
}

// The text of a locale item of the user's default locale.
wxString UserLocaleItem(LCTYPE type) {
  wchar_t buffer[LOCALE_NAME_MAX_LENGTH];
  const int written = GetLocaleInfoW(LOCALE_USER_DEFAULT, type, buffer, LOCALE_NAME_MAX_LENGTH);
  // The returned length counts the terminating zero, which must not become part of the text. A
  // failed call returns 0 and gives the empty text.
  return written > 0 ? wxString(buffer, static_cast<size_t>(written - 1)) : wxString();
}

// A file path's name part (after its last backslash, all of it without
// one) and folder part (before it; empty without one or at the start).
wxString NamePart(const wxString& path) {
  // For "C:\docs\a.txt" the name is "a.txt" and FolderPart gives "C:\docs"; for "\a.txt" the
  // folder is empty.
  const size_t slash = path.rfind('\\');
  return slash == wxString::npos ? path : path.Mid(slash + 1);
}
wxString FolderPart(const wxString& path) {
  const size_t slash = path.rfind('\\');
  return slash == wxString::npos || slash == 0 ? wxString() : path.Left(slash);
}

// The rows a cell's page load asks for: the visible row count before and
// after the item, within the list. A list not laid out yet shows no row;
// it then asks for the item and its neighbours.
std::pair<long, long> PageAround(long item, long perPage, long count) {
  // The end is exclusive, so callers load end - first rows. Item 50 with 20 rows a page in a list
  // of 60 gives 30 to 60, thirty rows; item 5 gives 0 to 25.
  const long rows = std::max(perPage, 1L);
  const long first = item >= rows ? item - rows : 0;
  const long end = std::min(item + rows, count);
  return {first, end};
}

// The cache hint's range less the rows loaded at either end; false when
// nothing is left to load.
template <typename Slots>
bool TrimLoaded(const Slots& slots, long& from, long& to) {
  // An index outside the slots counts as not loaded, which also keeps the loops from reading past
  // them. Only the ends are trimmed: for a hint of 10 to 20 with 10, 11, 12, 15 and 20 loaded, 13
  // to 19 remains and row 15 is asked for again.
  const auto loaded = [&](long item) { return item >= 0 && static_cast<size_t>(item) < slots.size() && slots[item]; };
  while (from <= to && loaded(from)) ++from;
  while (to >= from && loaded(to)) --to;
  // When all rows were loaded, the first loop has moved `from` past `to`.
  return to >= from;
}

// Safe to ask with -1 or an item past the end, both of which simply count as not loaded.
template <typename Slots>
bool IsLoaded(const Slots& slots, long item) {
  return item >= 0 && static_cast<size_t>(item) < slots.size() && slots[item] != nullptr;
}

// Puts the key in front of the sort keys: turned round when it was there,
// ascending when new. Its new direction.
bool PutKeyInFront(HistorySort& sort, const wxString& key) {
  // The other keys keep their order behind the new first one. From start descending, a click on
  // type gives type ascending, start descending; a click on start then gives start ascending, type
  // ascending.
  bool ascending = true;
  const auto found = std::find_if(sort.begin(), sort.end(), [&](const HistorySortKey& k) { return k.column == key; });
  if (found != sort.end()) {
    // Read before the erase, which ends the life of what `found` points to. Erasing first also
    // keeps a column from standing in the sort twice.
    ascending = !found->ascending;
    sort.erase(found);
  }
  sort.insert(sort.begin(), HistorySortKey{key, ascending});
  return ascending;
}

// Empties the slots, makes `count` empty ones and shows that many items.
template <typename Slots>
void ResetRows(wxListCtrl& list, Slots& slots, int64_t count) {
  // Dropping every row is needed even when the count stays the same, because after a new sort an
  // index stands for another row. Pointers obtained from the slots earlier are dead from here on.
  Slots().swap(slots);
  // The empty slots are in place before the control learns the count, so any cell it then asks for
  // finds a slot to load into.
  slots.resize(static_cast<size_t>(count));
  list.SetItemCount(static_cast<long>(count));
  if (count > 0)
    list.RefreshItems(0, static_cast<long>(count) - 1);
  else
    list.Refresh();
}

// Milliseconds in 32 bits, which wrap round after about 49.7 days. Times are therefore compared
// only by unsigned difference: from 4294967290 to 10 is 16 ms.
uint32_t Now() { return GetTickCount(); }

}  // namespace

// --- Formats of the start column ------------------------------------------------

wxString GetLocaleDateFormat(const wxString& pattern) {
  wxString format = pattern;
  // The steps run in this order, longest pattern first, or "MMMM" would be eaten by "MM".
  // "dd.MM.yyyy" becomes "dd.MM.%Y", "dd.%m.%Y" and "%d.%m.%Y"; the single "d" step then makes
  // "%%d" of the day, which the last step turns back. Day and month are written with two digits
  // even for "d" and "M".
  for (const auto& [from, to] : std::initializer_list<std::pair<const char*, const char*>>{
           {"yyyy", "%Y"}, {"yy", "%y"}, {"MMMM", "%B"}, {"MMM", "%b"}, {"MM", "%m"}, {"M", "%m"},
           {"dddd", "%A"}, {"ddd", "%a"}, {"dd", "%d"}, {"d", "%d"},
           // What the step before did to the "%d" already made.
           {"%%d", "%d"}})
    format = ReplaceAll(format, from, to);
  return format;
}

wxString GetLocaleTimeFormat(const wxString& pattern, const wxString& separator) {
  wxString format = pattern;
  // The list shows no seconds.
  format.Replace(separator + "ss", wxString(), false);
  // Only the hour "H" needs a repair step, since "%H" holds the very letter that the next step
  // replaces; the other results contain no later pattern. "HH:mm:ss" loses ":ss" and becomes
  // "%H:%M", "h:mm:ss tt" becomes "%I:%M %p".
  for (const auto& [from, to] : std::initializer_list<std::pair<const char*, const char*>>{
           {"HH", "%H"}, {"H", "%H"}, {"%%H", "%H"}, {"hh", "%I"}, {"h", "%I"}, {"mm", "%M"}, {"m", "%M"},
           {"ss", "%S"}, {"s", "%S"}, {"tt", "%p"}, {"t", "%p"}})
    format = ReplaceAll(format, from, to);
  return format;
}

// --- HistoryList ---------------------------------------------------------------

wxBEGIN_EVENT_TABLE(HistoryList, wxListCtrl)
  EVT_LIST_COL_CLICK(wxID_ANY, HistoryList::OnColumnClick)
  EVT_TIMER(wxID_ANY, HistoryList::OnHoverTimer)
  EVT_LIST_CACHE_HINT(wxID_ANY, HistoryList::OnCacheHint)
wxEND_EVENT_TABLE()

HistoryList::HistoryList(wxWindow* parent, wxWindowID id, HistoryStore& store)
    : wxListCtrl(parent, id, wxDefaultPosition, wxDefaultSize, kListStyle, wxDefaultValidator, kListName),
      m_store(store),
      m_hoverTimer(this, wxID_ANY),
      m_handCursor(wxCURSOR_HAND) {
  // Worked out once here, so a change of the user's locale shows only in a list made later.
  m_dateTimeFormat = GetLocaleDateFormat(UserLocaleItem(LOCALE_SSHORTDATE)) + " " +
                     GetLocaleTimeFormat(UserLocaleItem(LOCALE_STIMEFORMAT), UserLocaleItem(LOCALE_STIME));
  m_linkAttr = std::make_unique<wxItemAttr>();
  m_linkAttr->SetTextColour(wxColour(0, 0, 255));
  m_linkAttr->SetFont(GetFont().Underlined());
  InsertColumns(*this, kHistoryColumns);
  // The list starts empty and without a query to the store; Reload fills it.
  SetItemCount(0);
  // The rows' window is the one the list scrolls.
  m_rowsWindow = GetTargetWindow() ? GetTargetWindow() : this;
  // OnMouse acts on a few of these only and passes all of them on.
  for (const wxEventTypeTag<wxMouseEvent>& type :
       {wxEVT_LEFT_DOWN, wxEVT_LEFT_UP, wxEVT_MIDDLE_DOWN, wxEVT_MIDDLE_UP, wxEVT_RIGHT_DOWN, wxEVT_RIGHT_UP,
        wxEVT_MOTION, wxEVT_LEFT_DCLICK, wxEVT_MIDDLE_DCLICK, wxEVT_RIGHT_DCLICK, wxEVT_LEAVE_WINDOW,
        wxEVT_ENTER_WINDOW, wxEVT_MOUSEWHEEL})
    m_rowsWindow->Bind(type, &HistoryList::OnMouse, this);
  InitToolTip();
  // Must be set before UpdateSortArrows, which shows the arrow for the first key.
  m_sort = {{kStartKey, false}};
  UpdateSortArrows();
}

HistoryList::~HistoryList() {
  // Stopped first, because a tick uses the tip that goes next.
  m_hoverTimer.Stop();
  if (m_tip) m_tip->Destroy();
  m_tip.reset();
}

wxString HistoryList::GetColumnName(int column) {
  // An empty name tells OnColumnClick that the column can't be sorted by.
  if (column < 0 || column >= static_cast<int>(std::size(kHistoryColumnNames))) return wxString();
  return kHistoryColumnNames[column];
}

int HistoryList::ColumnFromName(const wxString& name) {
  for (int column = 0; column < static_cast<int>(std::size(kHistoryColumnNames)); ++column) {
    if (name == kHistoryColumnNames[column]) return column;
  }
  return -1;
}

void HistoryList::InitToolTip() {
  m_lastActivity = 0;
  m_tipShownAt = 0;
  m_tipItem = -1;
  m_tip = std::make_unique<TrackingToolTip>(this);
  TrackingToolTip::GetDelayTimes(&m_initialDelay, &m_autoPopDelay, nullptr);
  // A system without an initial delay still gets a tip only once the
  // pointer rests: the timer then ticks every 50 ms.
  constexpr int kShortestPeriod = 50;
  // Ticking at half the delay keeps the tip from coming much late: with a delay of 500 ms the
  // timer ticks every 250 ms, so the tip shows at most about 250 ms after the delay has passed.
  m_hoverTimer.Start(std::max(static_cast<int>(m_initialDelay / 2), kShortestPeriod));
}

void HistoryList::UpdateSortArrows() {
  // An empty sort and a key without a column of its own both give -1 and so no arrow.
  const int column = m_sort.empty() ? -1 : ColumnFromName(m_sort.front().column);
  if (column < 0)
    RemoveSortIndicator();
  else
    ShowSortIndicator(column, m_sort.front().ascending);
}

void HistoryList::Reload() { ResetRows(*this, m_rows, m_store.CountHistory()); }

const HistoryEntry* HistoryList::GetSelectedEntry() {
  const long item = GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
  if (item < 0) return nullptr;
  // The selected row may have been dropped or never drawn, so it is loaded on demand. The result
  // points into m_rows and is valid only until the next Reload; it is null without a selection or
  // when the load brought no such row.
  LoadAround(item);
  return GetCachedEntry(item);
}

// Never loads, so the mouse and attribute code can call it often without a query to the store.
const HistoryEntry* HistoryList::GetCachedEntry(long item) const {
  return IsLoaded(m_rows, item) ? m_rows[item].get() : nullptr;
}

void HistoryList::LoadAround(long item) const {
  // Runs for each cell drawn, so the common case must return at once. A miss loads the
  // neighbouring pages too, and the following rows are then found in m_rows.
  if (IsLoaded(m_rows, item)) return;
  const auto [first, end] = PageAround(item, GetCountPerPage(), GetItemCount());
  m_store.LoadHistory(first, end - first, m_sort, m_rows);
}

wxString HistoryList::OnGetItemText(long item, long column) const {
  LoadAround(item);
  const HistoryEntry* entry = GetCachedEntry(item);
  return entry ? CellText(*entry, column) : wxString();
}

wxString HistoryList::CellText(const HistoryEntry& entry, long column) const {
  const bool restore = entry.type == HistoryEntry::kRestoreType;
  switch (column) {
    case 0: return entry.start.Format(m_dateTimeFormat, wxDateTime::Local);
    case 1:
      switch (entry.type) {
        case 1: return ListText(kOemHistoryTypeOnRequest);
        case 2: return ListText(kOemHistoryTypeScheduled);
        case 3: return ListText(kOemHistoryTypeAutomatic);
        case HistoryEntry::kRestoreType: return ListText(kOemHistoryTypeRestore);
        default: return ListText(kOemHistoryTypeOther);
      }
    case 2: return (entry.end - entry.start).Format(ListText(kOemHistoryTimeSpanFormat));
    case 3: return entry.result == 0 ? ListText(kOemHistoryResultSucceeded) : GetResultDescription(entry.result);
    case 4: return Decimal(entry.files);
    case 5: return Size(entry.size);
    // Restores leave the two columns for prepared files blank, since a zero there would read as a
    // count.
    case 6: return restore ? wxString() : Decimal(entry.flag1Files);
    case 7: return restore ? wxString() : Size(entry.flag1Bytes);
    case 8: return Decimal(entry.flag2Files);
    case 9: return Size(entry.flag2Bytes);
    default: return wxString();
  }
}

wxItemAttr* HistoryList::OnGetItemColumnAttr(long item, long column) const {
  if (column != kResultColumn) return nullptr;
  const HistoryEntry* entry = GetCachedEntry(item);
  // Failed results look like links, matching the click that OnMouse handles. The attribute stays
  // owned by m_linkAttr; the control only borrows it.
  return entry && entry->result != 0 ? m_linkAttr.get() : nullptr;
}

void HistoryList::OnCacheHint(wxListEvent& event) {
  long from = event.GetCacheFrom();
  long to = event.GetCacheTo();
  // The hint's range includes both ends, hence the + 1: rows 13 to 19 are seven.
  if (TrimLoaded(m_rows, from, to)) m_store.LoadHistory(from, to - from + 1, m_sort, m_rows);
}

void HistoryList::OnColumnClick(wxListEvent& event) {
  const int column = event.GetColumn();
  if (column < 0) return;
  const wxString key = GetColumnName(column);
  if (key.empty()) return;
  // The order changes before Reload, so that the rows loaded next come in the new one.
  const bool ascending = PutKeyInFront(m_sort, key);
  ShowSortIndicator(column, ascending);
  Reload();
}

// The item whose failed result lies under the point, in the rows window's coordinates, or -1.
// `unloaded` is set only when the point is on a result cell whose row isn't loaded, so that a
// caller can tell "not known yet" from "no link here".
long HistoryList::FailedResultAt(const wxPoint& point, bool* unloaded) const {
  *unloaded = false;
  int flags = 0;
  const long item = HitTest(point, flags, nullptr);
  if (item < 0 || (flags & wxLIST_HITTEST_ONITEM) == 0) return -1;
  // The sub-item by the columns' edges, in the rows' unscrolled
  // coordinates.
  const int x = CalcUnscrolledPosition(point).x;
  // Adds up the current widths, so columns resized by the user are found too. With the starting
  // widths 113, 61 and 56, column 3 covers x from 230 up to, but not including, 342.
  int left = 0;
  int column = -1;
  for (int i = 0; i < GetColumnCount(); ++i) {
    const int width = GetColumnWidth(i);
    if (x >= left && x < left + width) {
      column = i;
      break;
    }
    left += width;
  }
  if (column != kResultColumn) return -1;
  const HistoryEntry* entry = GetCachedEntry(item);
  if (!entry) {
    *unloaded = true;
    return -1;
  }
  return entry->result != 0 ? item : -1;
}

void HistoryList::ShowTipFor(long item, const wxPoint& screenPoint) {
  const HistoryEntry* entry = GetCachedEntry(item);
  if (!entry) return;
  // Zero in m_tipShownAt means that no tip is shown, so a tick count of exactly 0 is stored as 1.
  m_tipShownAt = std::max<uint32_t>(Now(), 1);
  m_tipItem = item;
  // Placed one cursor height below the pointer, so that the cursor doesn't cover the text.
  m_tip->Show(screenPoint.x, screenPoint.y + wxSystemSettings::GetMetric(wxSYS_CURSOR_Y, this),
              GetResultMessage(entry->result));
}

// Leaves m_tipItem as it is: the timer relies on it to avoid a second tip for the same result, and
// OnMouse clears it when the pointer leaves the result.
void HistoryList::HideTip() {
  m_tip->Hide();
  m_tipShownAt = 0;
}

void HistoryList::OnMouse(wxMouseEvent& event) {
  // Selection and scrolling stay the control's in every case.
  event.Skip();
  const wxEventType type = event.GetEventType();
  if (type == wxEVT_LEAVE_WINDOW) {
    HideTip();
    m_tipItem = -1;
    ShowHand(false);
    return;
  }
  const bool press = type == wxEVT_LEFT_DOWN;
  // A move with a button held is a drag and neither shows the hand nor counts as activity.
  const bool move = type == wxEVT_MOTION && !event.ButtonIsDown(wxMOUSE_BTN_ANY);
  if (!press && !move) return;
  // Each move or press restarts the delay that OnHoverTimer waits for.
  m_lastActivity = Now();
  bool unloaded = false;
  const long item = FailedResultAt(event.GetPosition(), &unloaded);
  // Nothing is known about this result yet, so tip and cursor stay as they are.
  if (unloaded) return;
  if (item < 0) {
    if (m_tipShownAt != 0) HideTip();
    m_tipItem = -1;
    if (move) ShowHand(false);
    return;
  }
  if (move) {
    ShowHand(true);
  } else if (const HistoryEntry* entry = GetCachedEntry(item)) {
    OpenUrl(BuildResultHelpUrl(entry->result));
  }
  // While a tip is up, moving to another failed result switches it at once, without a new delay.
  if (m_tipShownAt != 0 && m_tipItem != item) ShowTipFor(item, m_rowsWindow->ClientToScreen(event.GetPosition()));
}

void HistoryList::ShowHand(bool hand) {
  // A window's cursor here stays until it is changed (not only until the
  // next move), so the hand goes again once the pointer leaves the link.
  if (hand == m_handShown) return;
  m_handShown = hand;
  m_rowsWindow->SetCursor(hand ? m_handCursor : wxNullCursor);
}

void HistoryList::OnHoverTimer(wxTimerEvent&) {
  const wxPoint pointer = wxGetMousePosition();
  const bool inside = IsShownOnScreen() && GetScreenRect().Contains(pointer);
  const uint32_t now = Now();
  // With a tip up, a tick only decides whether it must go; a new one can show on a later tick at
  // the earliest.
  if (m_tipShownAt != 0) {
    // The tip item stays, so the same result shows no second tip until the
    // pointer leaves it.
    if (!inside || now - m_tipShownAt > m_autoPopDelay) HideTip();
    return;
  }
  // Until the pointer has rested for longer than the initial delay, the hit test isn't needed.
  if (!inside || now - m_lastActivity <= m_initialDelay) return;
  bool unloaded = false;
  const long item = FailedResultAt(m_rowsWindow->ScreenToClient(pointer), &unloaded);
  // A row that isn't loaded gives -1 here, so `unloaded` needs no check of its own.
  if (item >= 0 && item != m_tipItem) ShowTipFor(item, pointer);
}

// --- HistoryDetailsList ----------------------------------------------------------

wxBEGIN_EVENT_TABLE(HistoryDetailsList, wxListCtrl)
  EVT_LIST_COL_CLICK(wxID_ANY, HistoryDetailsList::OnColumnClick)
  EVT_LIST_CACHE_HINT(wxID_ANY, HistoryDetailsList::OnCacheHint)
wxEND_EVENT_TABLE()

HistoryDetailsList::HistoryDetailsList(wxWindow* parent, wxWindowID id, HistoryStore& store)
    : wxListCtrl(parent, id, wxDefaultPosition, wxDefaultSize, kListStyle, wxDefaultValidator, kListName),
      m_store(store) {
  InsertColumns(*this, kBackupDetailColumns);
  SetItemCount(0);
}

wxString HistoryDetailsList::GetColumnExpression(int column) {
  if (column < 0 || column >= kColumnCount) return wxString();
  return kBackupDetailKeys[column];
}

void HistoryDetailsList::SetEntry(int64_t backupId) {
  m_entry = backupId;
  // The id -1 stands for no entry and gives an empty list without a query. m_entry is set before
  // the rows are reset, because redrawing them loads by it.
  ResetRows(*this, m_rows, backupId == -1 ? 0 : m_store.CountBackupDetails(backupId));
}

wxString HistoryDetailsList::FormatHistoryMessage(const HistoryMessage& message) {
  // The one message with values filled in: the share's text and the system's wording for the error
  // code in intParam. For the others the message id is itself the id of the string.
  if (message.messageId == kOemHistoryShareNotConnectedMessage)
    return FormatOemString(kOemHistoryShareNotConnectedMessage, message.stringParam,
                           GetSystemErrorText(static_cast<DWORD>(message.intParam)));
  return ListText(static_cast<UINT>(message.messageId));
}

wxString HistoryDetailsList::GetMessagesText(int64_t backupId) {
  wxString text;
  for (const HistoryMessage& message : m_store.GetHistoryMessages(backupId)) {
    // A message that ends in a line break gets no second one: "A\n" and "B" give "A\nB". A break
    // after the last message is trimmed below.
    if (!text.empty() && text.Last() != '\n') text += '\n';
    text += FormatHistoryMessage(message);
  }
  text.Trim(true);
  return text;
}

wxString HistoryDetailsList::FlagsText(int32_t flags) {
  wxString text;
  for (const FlagPiece& piece : kFlagPieces) {
    if ((flags & piece.bit) == 0) continue;
    // A file deselected after it was selected shows only the former.
    if (piece.bit == 0x10 && (flags & kDeselectedBit) != 0) continue;
    if (!text.empty()) text += ListText(kOemDetailFlagSeparator);
    if (piece.text == kOemDetailAlreadyHeld)
      text += FormatOemString(kOemDetailAlreadyHeld, ListText(kOemProductNameInMessages));
    else if (piece.text == kOemDetailSnapshotRead && (flags & kComponentFailedBit) != 0)
      text += ListText(kOemDetailSnapshotComponentFailed);
    else
      text += ListText(piece.text);
  }
  return text;
}

int64_t HistoryDetailsList::EstimatedRate(int64_t patchSize, int64_t sendTime) {
  if (sendTime == 0) return 0;
  // Padded to the cipher's eight-byte block (always 1 to 8 bytes more),
  // then nine data fragments become twelve.
  int64_t padded = patchSize;
  // A size that is already a multiple of 8 still grows by 8: 1000 becomes 1008, and 1001 becomes
  // 1008 too.
  padded = padded + 8 - (padded % 8);
  // Rounded up to whole groups of nine bytes, each of which becomes twelve: 1008 gives 112 groups
  // and 1344 bytes.
  const int64_t encoded = (padded + 8) / 9 * 12;
  const int64_t bits = encoded * 8;
  // Bits per second from a time in milliseconds. The division comes first and drops its remainder,
  // so the rate is a multiple of 1000: 10752 bits in 500 ms give 21 and then 21000.
  return bits / sendTime * kMillisecondsPerSecond;
}

void HistoryDetailsList::LoadAround(long item) const {
  if (IsLoaded(m_rows, item) || m_entry == -1) return;
  const auto [first, end] = PageAround(item, GetCountPerPage(), GetItemCount());
  m_store.LoadBackupDetails(m_entry, first, end - first, m_sort, m_rows);
}

wxString HistoryDetailsList::OnGetItemText(long item, long column) const {
  LoadAround(item);
  if (!IsLoaded(m_rows, item)) return wxString();
  const NamedHistoryDetail& row = *m_rows[item];
  switch (column) {
    case 0: return NamePart(row.fileName);
    case 1: return FolderPart(row.fileName);
    case 2: return Size(row.patchSize);
    // The times count only once their step has taken place, which the flags tell; until then the
    // cell stays blank instead of showing a zero span.
    case 3: return (row.flags & history_detail::kPrepared) ? Milliseconds(row.prepareTime) : wxString();
    case 4: return (row.flags & history_detail::kSent) ? Milliseconds(row.sendTime) : wxString();
    case 5:
      return (row.flags & history_detail::kSent) && row.sendTime != 0
                 ? FormatDecimalQuantity(EstimatedRate(row.patchSize, row.sendTime))
                 : wxString();
    case 6: return FlagsText(row.flags);
    default: return wxString();
  }
}

void HistoryDetailsList::OnCacheHint(wxListEvent& event) {
  long from = event.GetCacheFrom();
  long to = event.GetCacheTo();
  if (m_entry != -1 && TrimLoaded(m_rows, from, to))
    m_store.LoadBackupDetails(m_entry, from, to - from + 1, m_sort, m_rows);
}

void HistoryDetailsList::OnColumnClick(wxListEvent& event) {
  const int column = event.GetColumn();
  if (column < 0) return;
  const wxString key = GetColumnExpression(column);
  if (key.empty()) return;
  ShowSortIndicator(column, PutKeyInFront(m_sort, key));
  // Setting the same entry again drops the rows loaded in the old order and counts them anew.
  SetEntry(m_entry);
}

// --- RestoreDetailsList ----------------------------------------------------------

wxBEGIN_EVENT_TABLE(RestoreDetailsList, wxListCtrl)
  EVT_LIST_COL_CLICK(wxID_ANY, RestoreDetailsList::OnColumnClick)
  EVT_LIST_CACHE_HINT(wxID_ANY, RestoreDetailsList::OnCacheHint)
wxEND_EVENT_TABLE()

RestoreDetailsList::RestoreDetailsList(wxWindow* parent, wxWindowID id, HistoryStore& store)
    : wxListCtrl(parent, id, wxDefaultPosition, wxDefaultSize, kListStyle, wxDefaultValidator, kListName),
      m_store(store) {
  InsertColumns(*this, kRestoreDetailColumns);
  SetItemCount(0);
}

wxString RestoreDetailsList::GetColumnExpression(int column) {
  if (column < 0 || column >= kColumnCount) return wxString();
  return kRestoreDetailKeys[column];
}

void RestoreDetailsList::SetEntry(int64_t restoreId) {
  m_entry = restoreId;
  // As in the backup details, -1 means no entry, and m_entry must be set before the reset.
  ResetRows(*this, m_rows, restoreId == -1 ? 0 : m_store.CountRestoreFiles(restoreId));
}

void RestoreDetailsList::LoadAround(long item) const {
  if (IsLoaded(m_rows, item) || m_entry == -1) return;
  const auto [first, end] = PageAround(item, GetCountPerPage(), GetItemCount());
  m_store.LoadRestoreDetails(m_entry, first, end - first, m_sort, m_rows);
}

wxString RestoreDetailsList::OnGetItemText(long item, long column) const {
  LoadAround(item);
  if (!IsLoaded(m_rows, item)) return wxString();
  const RestoreHistoryDetail& row = *m_rows[item];
  // For a file that was not restored, the time field holds a marker and not a span, so time and
  // target stay blank.
  const bool restored = row.restoreTime != RestoreHistoryDetail::kNotRestored;
  switch (column) {
    case 0: return NamePart(row.manifestPath);
    case 1: return FolderPart(row.manifestPath);
    case 2: return Size(row.fileSize);
    case 3: return restored ? Milliseconds(row.restoreTime) : wxString();
    case 4:
      // The time is the divisor, so it must be above zero. The plain file size counts here,
      // without the padding and added fragments of EstimatedRate: 1,000,000 bytes in 400 ms give
      // 20,000,000 bits per second.
      return row.restoreTime > 0
                 ? FormatDecimalQuantity(row.fileSize * 8 / row.restoreTime * kMillisecondsPerSecond)
                 : wxString();
    case 5: return restored ? row.targetPath : wxString();
    default: return wxString();
  }
}

void RestoreDetailsList::OnCacheHint(wxListEvent& event) {
  long from = event.GetCacheFrom();
  long to = event.GetCacheTo();
  // Without an entry there is no id to load by, so a late hint is ignored.
  if (m_entry != -1 && TrimLoaded(m_rows, from, to))
    m_store.LoadRestoreDetails(m_entry, from, to - from + 1, m_sort, m_rows);
}

void RestoreDetailsList::OnColumnClick(wxListEvent& event) {
  const int column = event.GetColumn();
  if (column < 0) return;
  const wxString key = GetColumnExpression(column);
  if (key.empty()) return;
  // The key moves to the front before SetEntry empties the rows, so the reload already uses the
  // new order.
  ShowSortIndicator(column, PutKeyInFront(m_sort, key));
  SetEntry(m_entry);
}
