// The gallery's pages of the history panel, in the configurator's tab and in
// the status program's window: empty, a backup run with messages selected,
// a restore selected, and the tip of a failed result shown.
//
// The panel reads state.dat of the data directory, so each page makes a
// machine root of its own in a fresh temporary folder (removed when the
// host ends) and fills its state.dat with the page's rows: the host never
// touches the machine's own root.
#include "common/database/SqliteDatabase.h"
#include "common/foundation/OemResources.h"
#include "common/foundation/RegistryKey.h"
#include "common/settings/FileLocations.h"
#include "common/settings/OptionsSettings.h"
#include "common/settings/SettingsSection.h"
#include "common/state/StateDatabase.h"
#include "gallery/GalleryRegistry.h"
#include "platform/paths.h"
#include "platform/root.h"
#include "uicommon/HistoryLists.h"
#include "uicommon/HistoryPanel.h"
#include "uicommon/MessageCatalogue.h"
#include "uicommon/TrackingToolTip.h"

#include <wx/datetime.h>
#include <wx/sizer.h>
#include <wx/splitter.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr int kPageWidth = 900;
constexpr int kPageHeight = 560;
// A result the catalogue knows, shown as a link.
constexpr int32_t kFailedResult = -1;

std::string g_root;

void RemoveRoot() {
  std::error_code ignored;
  if (!g_root.empty()) std::filesystem::remove_all(g_root, ignored);
}

std::string Number(int64_t value) { return std::to_string(value); }

// Seconds of a local time a few days back, so the list shows recent runs.
int64_t DaysAgo(int days, int hour, int minute) {
  wxDateTime time = wxDateTime::Today() - wxDateSpan::Days(days);
  time.SetHour(hour).SetMinute(minute);
  return time.GetTicks();
}

std::string Run(int64_t id, int64_t start, int64_t seconds, int type, int32_t result, int64_t files, int64_t size) {
  return "INSERT INTO history(backup_id,start_date,end_date,result,files,size,type,reported,rate_over_time_min,"
         "rate_over_time_max,rate_over_time_avg,kestra_network_latency,kestra_service_latency,bus_service_latency,"
         "bus_network_latency,bandwidth,scanning_time,files_deleted,first_file_ack_avg,last_file_ack_avg,"
         "send_sleep_time,receive_sleep_time) VALUES(" +
         Number(id) + "," + Number(start) + "," + Number(start + seconds) + "," + Number(result) + "," +
         Number(files) + "," + Number(size) + "," + Number(type) + ",1,0,0,0,0,0,0,0,0,0,0,0,0,0,0)";
}

// A file of a run: its name's row, then its detail.
void AddDetail(std::vector<std::string>& rows, int64_t backupId, const std::string& name, int flags, int64_t patch,
               int64_t prepare, int64_t send) {
  rows.push_back("INSERT INTO history_files(filename) SELECT '" + name +
                 "' WHERE NOT EXISTS (SELECT 1 FROM history_files WHERE filename='" + name + "')");
  rows.push_back("INSERT INTO history_details(backup_id,file_id,flags,patch_size,file_size,prepare_time,send_time,"
                 "mtime) VALUES(" +
                 Number(backupId) + ",(SELECT file_id FROM history_files WHERE filename='" + name + "')," +
                 Number(flags) + "," + Number(patch) + "," + Number(patch * 3) + "," + Number(prepare) + "," +
                 Number(send) + ",0)");
}

// The rows every page but the empty one shows: newest first a run with
// messages, a restore, a failed run and two quiet runs.
std::vector<std::string> FixtureRows() {
  std::vector<std::string> rows = {
      Run(1, DaysAgo(0, 9, 30), 412, 2, 0, 5, 3 * 1024 * 1024),
      "INSERT INTO history_messages(backup_id,message_id,int_param,string_param) VALUES "
      "(1,20003,53,'\\\\nas\\share'), (1,1126,0,'')",
      "INSERT INTO restores(restore_id,request_time,start_time,end_time,result,machine_id,machine_alias,"
      "encryption_key,reported,rate_over_time_min,rate_over_time_max,rate_over_time_avg,kestra_network_latency,"
      "internal) VALUES(2," +
          Number(DaysAgo(1, 16, 5)) + "," + Number(DaysAgo(1, 16, 5)) + "," + Number(DaysAgo(1, 16, 7)) +
          ",0,'m','alias','',1,0,0,0,0,0)",
      "INSERT INTO restore_files(restore_id,restore_time,manifest_path,file_size,timestamp,ctime,attributes,"
      "target_path) VALUES (2,850,'C:\\Users\\ann\\Documents\\report.docx',48213,1,1,32,"
      "'C:\\Users\\ann\\Documents\\report.docx'), (2,0,'C:\\Users\\ann\\Documents\\empty.txt',0,1,1,32,"
      "'C:\\Users\\ann\\Documents\\empty.txt'), (2,NULL,'C:\\Users\\ann\\Music\\song.mp3',5123456,1,1,32,"
      "'C:\\Users\\ann\\Music\\song.mp3')",
      Run(3, DaysAgo(2, 12, 0), 35, 1, kFailedResult, 0, 0),
      Run(4, DaysAgo(3, 12, 0), 128, 2, 0, 12, 640 * 1024),
      Run(5, DaysAgo(4, 12, 0), 96, 3, 0, 3, 12 * 1024),
  };
  AddDetail(rows, 1, "C:\\Users\\ann\\Documents\\report.docx", 0x3 | 0x8, 48213, 120, 340);
  AddDetail(rows, 1, "C:\\Users\\ann\\Documents\\budget.xlsx", 0x3 | 0x4, 812345, 80, 2210);
  AddDetail(rows, 1, "C:\\Users\\ann\\Pictures\\holiday.jpg", 0x3 | 0x20, 2045123, 15, 0);
  AddDetail(rows, 1, "C:\\Users\\ann\\Outlook\\mail.pst", 0x1 | 0x100 | 0x4000, 0, 4020, 0);
  AddDetail(rows, 1, "\\\\nas\\share\\notes.txt", 0x40 | 0x2000, 0, 0, 0);
  return rows;
}

// The page's machine root with state.dat holding the rows.
void PrepareHistory(const std::vector<std::string>& rows) {
  char folder[] = "/tmp/gallery-history-XXXXXX";
  if (!mkdtemp(folder)) return;
  g_root = folder;
  std::atexit(RemoveRoot);
  setenv(platform::kMachineRootVariable, folder, 1);
  const std::string drive = g_root + "/q";
  std::filesystem::create_directories(drive + "/data");
  platform::SetDriveMapping(L'Q', drive);
  if (!IsOemModuleLoaded()) LoadOemResources(false);
  LoadBrandingSettings();
  RegistryKey root(GetMachineRegistryPath());
  if (!root.Create() || !root.SetStringValue(GetDataPathValueName(), "Q:\\data")) return;
  if (!PrepareStateDatabase()) return;
  InitOptionsSettings();
  try {
    SqliteDatabase db;
    OpenStateDatabase(db);
    for (const std::string& row : rows) db.ExecuteUpdate(wxString::FromUTF8(row.c_str()));
  } catch (const wxSQLite3Exception&) {
    // The page then shows what was written.
  }
}

HistoryPanel* AddPanel(wxWindow* parent, bool inTab, bool withRows) {
  PrepareHistory(withRows ? FixtureRows() : std::vector<std::string>());
  auto* panel = new HistoryPanel(parent, wxID_ANY, inTab);
  panel->SetMinSize(wxSize(kPageWidth, kPageHeight));
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(panel, 1, wxEXPAND);
  parent->SetSizer(sizer);
  panel->GetSplitter()->SetSashPosition(kPageHeight / 2);
  return panel;
}

// Selects an item as a click does: the selection and its notification.
void Select(HistoryList* list, long item) {
  list->SetItemState(item, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  wxListEvent selected(wxEVT_LIST_ITEM_SELECTED, list->GetId());
  selected.SetEventObject(list);
  selected.m_itemIndex = item;
  list->GetEventHandler()->ProcessEvent(selected);
}

// The tip of the failed run's result, shown once the list is on the screen
// (where the cell is known), as the pointer resting on it shows it.
void ShowFailedTip(HistoryList* list) {
  constexpr long kFailedItem = 2;
  list->GetRowsWindow()->Bind(wxEVT_PAINT, [list](wxPaintEvent& event) {
    event.Skip();
    TrackingToolTip* tip = list->GetTrackingTip();
    wxRect cell;
    if (!tip || tip->IsActive() || !list->GetSubItemRect(kFailedItem, HistoryList::kResultColumn, cell)) return;
    const wxPoint pointer = list->ClientToScreen(wxPoint(cell.x + cell.width / 2, cell.y + cell.height / 2));
    tip->Show(pointer.x, pointer.y + 20, GetResultMessage(kFailedResult));
  });
}

void BuildEmpty(wxWindow* parent, bool inTab) { AddPanel(parent, inTab, false); }

void BuildBackupWithMessages(wxWindow* parent, bool inTab) {
  HistoryPanel* panel = AddPanel(parent, inTab, true);
  Select(panel->GetHistoryList(), 0);
}

void BuildRestore(wxWindow* parent, bool inTab) {
  HistoryPanel* panel = AddPanel(parent, inTab, true);
  Select(panel->GetHistoryList(), 1);
}

void BuildFailedTip(wxWindow* parent, bool inTab) {
  HistoryPanel* panel = AddPanel(parent, inTab, true);
  Select(panel->GetHistoryList(), 4);
  ShowFailedTip(panel->GetHistoryList());
}

}  // namespace

GALLERY_PAGE(HistoryPanel, tab_empty) { BuildEmpty(parent, true); }
GALLERY_PAGE(HistoryPanel, window_empty) { BuildEmpty(parent, false); }
GALLERY_PAGE(HistoryPanel, tab_messages) { BuildBackupWithMessages(parent, true); }
GALLERY_PAGE(HistoryPanel, window_messages) { BuildBackupWithMessages(parent, false); }
GALLERY_PAGE(HistoryPanel, tab_restore) { BuildRestore(parent, true); }
GALLERY_PAGE(HistoryPanel, window_restore) { BuildRestore(parent, false); }
GALLERY_PAGE(HistoryPanel, tab_failed_tip) { BuildFailedTip(parent, true); }
GALLERY_PAGE(HistoryPanel, window_failed_tip) { BuildFailedTip(parent, false); }
