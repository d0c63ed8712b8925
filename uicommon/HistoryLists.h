// The three lists of the history views: HistoryList, one row per finished
// backup run or restore; HistoryDetailsList, the files of one backup run;
// RestoreDetailsList, the files of one restore. The history panel holds all
// three and tells the detail lists which history row to show.
//
// The lists never hold all their rows. Each is a virtual report list with a
// row cache of one slot per item; a cell asked for in an empty slot loads
// the rows around it from the history store (the visible row count before
// and after), and the control's cache hint loads the range it is about to
// draw less what is loaded already, so a list of many thousand rows reads
// only about two pages. Sorting is the database's: a column click puts that
// column's key in front of the sort keys and the list loads again.
//
// The history list draws a failed result as a link (blue, underlined): the
// pointer resting on it shows the result's short message in a tracking tip,
// a click opens the result's help link.
//
// Everything runs on the UI thread; the store is the panel's and outlives
// the lists.
#pragma once

#include "common/state/HistoryStore.h"

#include <wx/cursor.h>
#include <wx/listctrl.h>
#include <wx/timer.h>

#include <cstdint>
#include <memory>

class TrackingToolTip;

// The strftime-style formats the start column is written with, made of the
// locale's Windows patterns: "dd.MM.yyyy" is "%d.%m.%Y"; "HH:mm:ss" less its
// seconds is "%H:%M".
wxString GetLocaleDateFormat(const wxString& shortDatePattern);
wxString GetLocaleTimeFormat(const wxString& timePattern, const wxString& timeSeparator);

class HistoryList : public wxListCtrl {
 public:
  static constexpr int kColumnCount = 10;
  // The result column, drawn as a link for a failed result.
  static constexpr int kResultColumn = 3;

  // Empty: the owner calls Reload.
  HistoryList(wxWindow* parent, wxWindowID id, HistoryStore& store);
  ~HistoryList() override;

  // "start", "type", "duration" or "result" for columns 0 to 3; empty (not
  // sortable) for every other column.
  static wxString GetColumnName(int column);
  // The column of a sort name (exact match), -1 for none.
  static int ColumnFromName(const wxString& name);

  // Drops every cached row and reads the row count again.
  void Reload();
  // The row of the selected item, loaded when needed; null when nothing is
  // selected or the row cannot be loaded. Valid until the next Reload.
  const HistoryEntry* GetSelectedEntry();

  const HistorySort& GetSortKeys() const { return m_sort; }
  // The start column's format, made once from the user's locale.
  const wxString& GetDateTimeFormat() const { return m_dateTimeFormat; }
  // The window that receives the list's mouse events (the rows' area), and
  // the tip of a failed result with the item it shows (-1 for none): for
  // tests.
  wxWindow* GetRowsWindow() const { return m_rowsWindow; }
  TrackingToolTip* GetTrackingTip() const { return m_tip.get(); }
  long GetTipItem() const { return m_tipItem; }
  // The loaded row of an item, null when not loaded (nothing is loaded).
  const HistoryEntry* GetCachedEntry(long item) const;

  // The control's questions about a cell; public so that tests can ask
  // them as the control does.
  wxString OnGetItemText(long item, long column) const override;
  wxItemAttr* OnGetItemColumnAttr(long item, long column) const override;

 private:
  void InitToolTip();
  void UpdateSortArrows();
  // The rows around the item, when its slot is empty.
  void LoadAround(long item) const;
  // The failed result under the point of the rows' window: its item, or -1.
  // `unloaded` tells a result cell whose row is not loaded.
  long FailedResultAt(const wxPoint& point, bool* unloaded) const;
  void ShowTipFor(long item, const wxPoint& screenPoint);
  // The hand cursor over a failed result, the rows' own elsewhere.
  void ShowHand(bool hand);
  void HideTip();
  wxString CellText(const HistoryEntry& entry, long column) const;

  void OnColumnClick(wxListEvent& event);
  void OnMouse(wxMouseEvent& event);
  void OnHoverTimer(wxTimerEvent& event);
  void OnCacheHint(wxListEvent& event);

  HistoryStore& m_store;
  mutable HistoryEntrySlots m_rows;
  HistorySort m_sort;
  wxString m_dateTimeFormat;
  // The look of a failed result's cell.
  std::unique_ptr<wxItemAttr> m_linkAttr;
  wxWindow* m_rowsWindow = nullptr;
  std::unique_ptr<TrackingToolTip> m_tip;
  uint32_t m_lastActivity = 0;
  uint32_t m_tipShownAt = 0;  // 0: no tip shown
  uint32_t m_initialDelay = 0;
  uint32_t m_autoPopDelay = 0;
  long m_tipItem = -1;
  wxTimer m_hoverTimer;
  wxCursor m_handCursor;
  bool m_handShown = false;

  wxDECLARE_EVENT_TABLE();
};

class HistoryDetailsList : public wxListCtrl {
 public:
  static constexpr int kColumnCount = 7;

  HistoryDetailsList(wxWindow* parent, wxWindowID id, HistoryStore& store);

  // The SQL sort key of a column; empty outside the table.
  static wxString GetColumnExpression(int column);

  // Shows the files of a backup run; -1 for none.
  void SetEntry(int64_t backupId);
  int64_t GetEntry() const { return m_entry; }
  // The run's messages, one after another on lines of their own, trailing
  // blanks and line feeds removed.
  wxString GetMessagesText(int64_t backupId);
  static wxString FormatHistoryMessage(const HistoryMessage& message);
  // The flag texts of a file's flags, joined by the separator.
  static wxString FlagsText(int32_t flags);
  // The estimated transfer rate of a file in bits per second, as sent
  // (nine data fragments become twelve); 0 for a send time of 0.
  static int64_t EstimatedRate(int64_t patchSize, int64_t sendTime);

  const HistorySort& GetSortKeys() const { return m_sort; }

  wxString OnGetItemText(long item, long column) const override;

 private:
  void LoadAround(long item) const;
  void OnColumnClick(wxListEvent& event);
  void OnCacheHint(wxListEvent& event);

  HistoryStore& m_store;
  int64_t m_entry = -1;
  mutable HistoryDetailSlots m_rows;
  HistorySort m_sort;

  wxDECLARE_EVENT_TABLE();
};

class RestoreDetailsList : public wxListCtrl {
 public:
  static constexpr int kColumnCount = 6;

  RestoreDetailsList(wxWindow* parent, wxWindowID id, HistoryStore& store);

  static wxString GetColumnExpression(int column);

  // Shows the files of a restore; -1 for none.
  void SetEntry(int64_t restoreId);
  int64_t GetEntry() const { return m_entry; }

  const HistorySort& GetSortKeys() const { return m_sort; }

  wxString OnGetItemText(long item, long column) const override;

 private:
  void LoadAround(long item) const;
  void OnColumnClick(wxListEvent& event);
  void OnCacheHint(wxListEvent& event);

  HistoryStore& m_store;
  int64_t m_entry = -1;
  mutable RestoreHistoryDetailSlots m_rows;
  HistorySort m_sort;

  wxDECLARE_EVENT_TABLE();
};
