// The fixture of the history views' window tests: the data directory
// Q:\data with a prepared state.dat, the shipped branding and the options
// (the history store reads one when it is made), a shown frame for the
// windows, and rows written straight into the history tables with SQL.
#pragma once

#include "common/settings/OptionsSettings.h"
#include "common/testing/ScopedBranding.h"
#include "common/testing/StateDatabaseFixture.h"
#include "uicommon/testing/UiWait.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/frame.h>
#include <wx/listctrl.h>
#include <wx/toplevel.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

class HistoryDatabaseTest : public StateDatabaseFixture {
 public:
  void SetUp() override {
    StateDatabaseFixture::SetUp();
    if (HasFatalFailure()) return;
    InitOptionsSettings();
    m_options = true;
    m_frame = new wxFrame(nullptr, wxID_ANY, "history", wxDefaultPosition, wxSize(900, 600));
  }
  void TearDown() override {
    if (m_frame) m_frame->Destroy();
    PumpUntil(
        [] {
          wxTheApp->ProcessIdle();
          return wxTopLevelWindows.empty();
        },
        std::chrono::seconds(5));
    if (m_options) ReleaseOptionsSettings();
  }

  wxFrame* Frame() const { return m_frame; }
  // Shows the frame and waits until the list has drawn its visible rows.
  void ShowAndPaint(wxListCtrl* list) {
    m_frame->Show();
    m_frame->SendSizeEvent();
    ASSERT_TRUE(PumpUntil([&] { return list->IsShownOnScreen() && list->GetCountPerPage() > 0; }));
    list->Refresh();
    list->Update();
    // A few rounds of the loop, so that every queued paint is done.
    for (int i = 0; i < 5; ++i) PumpUntil([] { return false; }, std::chrono::milliseconds(20));
  }

  static std::string Text(int64_t value) { return std::to_string(value); }

  // A backup run; result 0 is a success.
  void AddRun(int64_t id, int64_t start, int64_t end, int type = 1, int32_t result = 0, int64_t files = 0,
              int64_t size = 0) const {
    Run("INSERT INTO history(backup_id,start_date,end_date,result,files,size,type,reported,rate_over_time_min,"
        "rate_over_time_max,rate_over_time_avg,kestra_network_latency,kestra_service_latency,bus_service_latency,"
        "bus_network_latency,bandwidth,scanning_time,files_deleted,first_file_ack_avg,last_file_ack_avg,"
        "send_sleep_time,receive_sleep_time) VALUES(" +
        Text(id) + "," + Text(start) + "," + Text(end) + "," + Text(result) + "," + Text(files) + "," + Text(size) +
        "," + Text(type) + ",0,0,0,0,0,0,0,0,0,0,0,0,0,0,0)");
  }
  // `count` runs in one statement (one transaction): run i (1-based) has id
  // i, starts at base + i * 60 and lasts i % 50 seconds; its type is i % 3 + 1.
  void AddManyRuns(int count, int64_t base) const {
    Run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + Text(count) +
        ") INSERT INTO history(backup_id,start_date,end_date,result,files,size,type,reported,rate_over_time_min,"
        "rate_over_time_max,rate_over_time_avg,kestra_network_latency,kestra_service_latency,bus_service_latency,"
        "bus_network_latency,bandwidth,scanning_time,files_deleted,first_file_ack_avg,last_file_ack_avg,"
        "send_sleep_time,receive_sleep_time) SELECT i, " +
        Text(base) + " + i * 60, " + Text(base) +
        " + i * 60 + i % 50, 0, i, i * 10, i % 3 + 1, 0,0,0,0,0,0,0,0,0,0,0,0,0,0,0 FROM n");
  }
  // A restore; a null end leaves it queued (or running).
  void AddRestore(int64_t id, int64_t start, const int64_t* end, int32_t result = 0) const {
    Run("INSERT INTO restores(restore_id,request_time,start_time,end_time,result,machine_id,machine_alias,"
        "encryption_key,reported,rate_over_time_min,rate_over_time_max,rate_over_time_avg,kestra_network_latency,"
        "internal) VALUES(" +
        Text(id) + "," + Text(start) + "," + Text(start) + "," + (end ? Text(*end) : std::string("NULL")) + "," +
        Text(result) + ",'m','alias','',0,0,0,0,0,0)");
  }
  void AddFinishedRestore(int64_t id, int64_t start, int64_t end, int32_t result = 0) const {
    AddRestore(id, start, &end, result);
  }
  // A file of a restore; restore time -1 is NULL (not restored yet).
  void AddRestoreFile(int64_t restoreId, int64_t restoreTime, const std::string& name, int64_t size,
                      const std::string& target) const {
    Run("INSERT INTO restore_files(restore_id,restore_time,manifest_path,file_size,timestamp,ctime,attributes,"
        "target_path) VALUES(" +
        Text(restoreId) + "," + (restoreTime < 0 ? std::string("NULL") : Text(restoreTime)) + ",'" + name + "'," +
        Text(size) + ",1,2,32,'" + target + "')");
  }
  void AddDetail(int64_t backupId, const std::string& name, int flags, int64_t patchSize, int64_t prepareTime = 0,
                 int64_t sendTime = 0) const {
    Run("INSERT INTO history_files(filename) SELECT '" + name +
        "' WHERE NOT EXISTS (SELECT 1 FROM history_files WHERE filename='" + name + "')");
    Run("INSERT INTO history_details(backup_id,file_id,flags,patch_size,file_size,prepare_time,send_time,mtime) "
        "VALUES(" +
        Text(backupId) + ",(SELECT file_id FROM history_files WHERE filename='" + name + "')," + Text(flags) + "," +
        Text(patchSize) + ",1000," + Text(prepareTime) + "," + Text(sendTime) + ",77)");
  }
  void AddMessage(int64_t backupId, int64_t messageId, int64_t intParam, const std::string& text) const {
    Run("INSERT INTO history_messages(backup_id,message_id,int_param,string_param) VALUES(" + Text(backupId) + "," +
        Text(messageId) + "," + Text(intParam) + ",'" + text + "')");
  }

  // The texts of one column of the list's items, in item order.
  static std::vector<std::string> ColumnTexts(wxListCtrl& list, int column) {
    std::vector<std::string> texts;
    for (long item = 0; item < list.GetItemCount(); ++item)
      texts.push_back(std::string(list.GetItemText(item, column).utf8_str()));
    return texts;
  }
  // A column click as the header sends it.
  static void ClickColumn(wxListCtrl& list, int column) {
    wxListEvent click(wxEVT_LIST_COL_CLICK, list.GetId());
    click.SetEventObject(&list);
    click.m_col = column;
    list.GetEventHandler()->ProcessEvent(click);
  }

 private:
  ScopedBranding m_branding;
  bool m_options = false;
  wxFrame* m_frame = nullptr;
};

}  // namespace testing_support
