// The history lists over a real state.dat, in a shown frame on the test's
// X server: paging, sorting by column clicks, the cells of runs, restores
// and files, the messages of a run, and the link look and tip of a failed
// result.
#include "uicommon/HistoryLists.h"

#include "common/foundation/OemResources.h"
#include "common/settings/AccountSettings.h"
#include "platform/testing/ScopedEnvironment.h"
#include "uicommon/MessageCatalogue.h"
#include "uicommon/OpenUrl.h"
#include "uicommon/TextFormatting.h"
#include "uicommon/TrackingToolTip.h"
#include "uicommon/UiTexts.h"
#include "uicommon/testing/HistoryDatabase.h"
#include "uicommon/testing/UiWait.h"

#include <gtest/gtest.h>
#include <wx/popupwin.h>
#include <wx/stattext.h>
#include <wx/uiaction.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testing_support::PumpUntil;

// 2023-11-14 22:13:20 UTC: far from midnight, so the runs' days differ
// only where a test wants them to.
constexpr int64_t kBase = 1700000000;

std::string Utf8(const wxString& text) { return std::string(text.utf8_str()); }
std::string Oem(UINT id) { return Utf8(wxString(GetOemString(id))); }
std::string Span(int64_t milliseconds) {
  return Utf8(wxTimeSpan::Milliseconds(wxLongLong(milliseconds)).Format(GetOemString(kOemHistoryTimeSpanFormat)));
}
std::string Size(int64_t bytes) { return Utf8(FormatByteSize(bytes, false)); }

class HistoryListTest : public testing_support::HistoryDatabaseTest {
 protected:
  // Items whose rows are loaded, in item order.
  static std::vector<long> LoadedItems(const HistoryList& list) {
    std::vector<long> items;
    for (long item = 0; item < list.GetItemCount(); ++item)
      if (list.GetCachedEntry(item)) items.push_back(item);
    return items;
  }
};

TEST(HistoryListFormats, TheStartColumnFormatIsMadeOfTheLocalePatterns) {
  const struct {
    const char* date;
    const char* time;
    const char* separator;
    const char* format;  // date, a blank, time
  } cases[] = {
      {"MM/dd/yy", "HH:mm:ss", ":", "%m/%d/%y %H:%M"},
      {"dd.MM.yyyy", "HH:mm:ss", ":", "%d.%m.%Y %H:%M"},
      {"M/d/yyyy", "h:mm:ss tt", ":", "%m/%d/%Y %I:%M %p"},
      {"d MMMM yyyy", "H.mm.ss", ".", "%d %B %Y %H.%M"},
      {"dddd, d MMM yy", "hh:mm t", ":", "%A, %d %b %y %I:%M %p"},
      // Only the first seconds with their separator go.
      {"ddd dd", "HH:mm:ss:ss", ":", "%a %d %H:%M:%S"},
  };
  for (const auto& c : cases) {
    const wxString format = GetLocaleDateFormat(c.date) + " " + GetLocaleTimeFormat(c.time, c.separator);
    EXPECT_EQ(Utf8(format), c.format) << c.date << " " << c.time;
  }
}

// The count is right, and only about two pages around what is visible are
// loaded: the rows shown first, then those around the middle once it is
// scrolled to.
TEST_F(HistoryListTest, ALargeHistoryLoadsOnlyThePagesAroundWhatIsVisible) {
  constexpr int kRuns = 20000;
  AddManyRuns(kRuns, kBase);
  AddFinishedRestore(kRuns + 1, kBase, kBase + 5);
  HistoryStore store;
  auto* list = new HistoryList(Frame(), wxID_ANY, store);
  list->Reload();
  EXPECT_EQ(list->GetItemCount(), kRuns + 1);
  EXPECT_TRUE(LoadedItems(*list).empty());
  ASSERT_NO_FATAL_FAILURE(ShowAndPaint(list));
  const long page = list->GetCountPerPage();
  ASSERT_GT(page, 3);

  std::vector<long> loaded = LoadedItems(*list);
  ASSERT_FALSE(loaded.empty());
  EXPECT_EQ(loaded.front(), 0);
  EXPECT_LE(loaded.size(), static_cast<size_t>(2 * page + 2)) << "page " << page;
  EXPECT_LT(loaded.back(), 2 * page + 2);
  // Newest first: item 0 is the last run.
  EXPECT_EQ(Utf8(list->GetItemText(0, 4)), std::to_string(kRuns));

  constexpr long kMiddle = kRuns / 2;
  list->EnsureVisible(kMiddle);
  ASSERT_NO_FATAL_FAILURE(ShowAndPaint(list));
  EXPECT_EQ(Utf8(list->GetItemText(kMiddle, 4)), std::to_string(kRuns - kMiddle));
  loaded = LoadedItems(*list);
  size_t nearMiddle = 0;
  for (const long item : loaded) {
    if (item < 2 * page + 2) continue;
    EXPECT_GE(item, kMiddle - 2 * page - 2);
    EXPECT_LE(item, kMiddle + 2 * page + 2);
    ++nearMiddle;
  }
  EXPECT_GT(nearMiddle, 0u);
  EXPECT_LE(loaded.size(), static_cast<size_t>(4 * page + 4)) << "page " << page;
  // The oldest entry is the restore, at the end.
  EXPECT_EQ(Utf8(list->GetItemText(kRuns, 1)), Oem(kOemHistoryTypeRestore));
}

// Start first (newest first), then clicks: start turns ascending; type then
// sorts by type and, within a type, by start; a column without a sort name
// changes nothing, not even the arrows.
TEST_F(HistoryListTest, ColumnClicksSortByTheClickedColumnsInTheDatabase) {
  // files = id, so column 4 names the row.
  AddRun(1, kBase + 300, kBase + 310, 2, 0, 1);
  AddRun(2, kBase + 100, kBase + 110, 1, 0, 2);
  AddRun(3, kBase + 200, kBase + 210, 1, 0, 3);
  AddFinishedRestore(4, kBase + 150, kBase + 160);
  for (int i = 0; i < 4; ++i) AddRestoreFile(4, 10, "C:\\f" + std::to_string(i), 1, "C:\\t");
  HistoryStore store;
  auto* list = new HistoryList(Frame(), wxID_ANY, store);
  list->Reload();
  ASSERT_NO_FATAL_FAILURE(ShowAndPaint(list));

  struct Step {
    int click;  // -1: none, the list as built
    std::vector<std::string> rows;
    int arrow;
    bool ascending;
  };
  const Step steps[] = {
      {-1, {"1", "3", "4", "2"}, 0, false},
      {0, {"2", "4", "3", "1"}, 0, true},
      {1, {"2", "3", "1", "4"}, 1, true},
      {4, {"2", "3", "1", "4"}, 1, true},
      {9, {"2", "3", "1", "4"}, 1, true},
      {1, {"4", "1", "2", "3"}, 1, false},
      {0, {"1", "3", "4", "2"}, 0, false},
  };
  for (const Step& step : steps) {
    if (step.click >= 0) ClickColumn(*list, step.click);
    EXPECT_EQ(ColumnTexts(*list, 4), step.rows) << "after clicking " << step.click;
    EXPECT_EQ(list->GetSortIndicator(), step.arrow) << "after clicking " << step.click;
    EXPECT_EQ(list->IsAscendingSortIndicator(), step.ascending) << "after clicking " << step.click;
  }
  // The keys, last clicked first, each once.
  const HistorySort& keys = list->GetSortKeys();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].column, "start");
  EXPECT_FALSE(keys[0].ascending);
  EXPECT_EQ(keys[1].column, "type");
  EXPECT_FALSE(keys[1].ascending);
  // The start cells read back in the order of the start times.
  ClickColumn(*list, 0);
  const std::vector<std::string> starts = ColumnTexts(*list, 0);
  std::vector<std::string> expected;
  for (const int64_t start : {kBase + 100, kBase + 150, kBase + 200, kBase + 300})
    expected.push_back(Utf8(wxDateTime(static_cast<time_t>(start)).Format(list->GetDateTimeFormat())));
  EXPECT_EQ(starts, expected);
}

TEST_F(HistoryListTest, CellsOfRunsAndRestores) {
  // A scheduled-type run of 1 h 2 min 5 s with prepared and sent files.
  AddRun(1, kBase, kBase + 3725, 3, 0, 7, 2048);
  AddDetail(1, "C:\\a", 0x1, 100);
  AddDetail(1, "C:\\b", 0x3, 200);
  AddDetail(1, "C:\\c", 0x2, 50);
  // A restore of three files, two restored so far.
  AddFinishedRestore(2, kBase - 100, kBase - 40);
  AddRestoreFile(2, 10, "C:\\r1", 1000, "D:\\r1");
  AddRestoreFile(2, 0, "C:\\r2", 2000, "D:\\r2");
  AddRestoreFile(2, -1, "C:\\r3", 3000, "D:\\r3");
  // A failed run of a type the list has no word for.
  AddRun(3, kBase - 200, kBase - 190, 9, -2, 0, 0);
  platform::testing::ScopedEnvironment locale({{"LC_ALL", nullptr}, {"LC_TIME", "C"}});
  HistoryStore store;
  auto* list = new HistoryList(Frame(), wxID_ANY, store);
  EXPECT_EQ(Utf8(list->GetDateTimeFormat()), "%m/%d/%y %H:%M");
  list->Reload();
  ASSERT_EQ(list->GetItemCount(), 3);

  const std::vector<std::string> run = {
      Utf8(wxDateTime(static_cast<time_t>(kBase)).Format("%m/%d/%y %H:%M")),
      Oem(kOemHistoryTypeAutomatic),
      Utf8(wxTimeSpan::Seconds(3725).Format(GetOemString(kOemHistoryTimeSpanFormat))),
      Oem(kOemHistoryResultSucceeded),
      "7",
      Size(2048),
      "2",
      Size(300),
      "2",
      Size(250),
  };
  const std::vector<std::string> restore = {
      Utf8(wxDateTime(static_cast<time_t>(kBase - 100)).Format("%m/%d/%y %H:%M")),
      Oem(kOemHistoryTypeRestore),
      Utf8(wxTimeSpan::Seconds(60).Format(GetOemString(kOemHistoryTimeSpanFormat))),
      Oem(kOemHistoryResultSucceeded),
      "3",
      Size(6000),
      "",
      "",
      "2",
      Size(3000),
  };
  for (int column = 0; column < HistoryList::kColumnCount; ++column) {
    EXPECT_EQ(Utf8(list->GetItemText(0, column)), run[column]) << "run, column " << column;
    EXPECT_EQ(Utf8(list->GetItemText(1, column)), restore[column]) << "restore, column " << column;
  }
  EXPECT_EQ(Utf8(list->OnGetItemText(0, 10)), "");
  EXPECT_EQ(Utf8(list->GetItemText(2, 1)), Oem(kOemHistoryTypeOther));
  EXPECT_EQ(Utf8(list->GetItemText(2, 3)), Utf8(GetResultDescription(-2)));

  // Only a failed result is a link; every other cell has the list's look.
  for (int column = 0; column < HistoryList::kColumnCount; ++column) {
    EXPECT_EQ(list->OnGetItemColumnAttr(0, column), nullptr) << column;
    if (column != HistoryList::kResultColumn) {
      EXPECT_EQ(list->OnGetItemColumnAttr(2, column), nullptr) << column;
    }
  }
  const wxItemAttr* link = list->OnGetItemColumnAttr(2, HistoryList::kResultColumn);
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->GetTextColour(), wxColour(0, 0, 255));
  EXPECT_TRUE(link->GetFont().GetUnderlined());

  // The selected entry: nothing, then the restore.
  EXPECT_EQ(list->GetSelectedEntry(), nullptr);
  list->SetItemState(1, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  const HistoryEntry* selected = list->GetSelectedEntry();
  ASSERT_NE(selected, nullptr);
  EXPECT_EQ(selected->id, 2);
  EXPECT_EQ(selected->type, HistoryEntry::kRestoreType);
}

// The pointer resting on a failed result shows its short message below the
// pointer; moving to another failed result moves the tip, onto a
// successful one hides it. A left click opens the result's help link; other
// buttons, the wheel and drags do nothing; leaving the window hides the tip.
TEST_F(HistoryListTest, AFailedResultShowsItsMessageAndOpensItsHelpLink) {
  AddRun(1, kBase + 300, kBase + 310, 1, -1);
  AddRun(2, kBase + 200, kBase + 210, 1, 0);
  AddRun(3, kBase + 100, kBase + 110, 1, -2);
  // The help link carries the account's support details.
  InitAccountSettings();
  struct AccountSettingsRelease {
    ~AccountSettingsRelease() { ReleaseAccountSettings(); }
  } release;
  std::vector<std::vector<wxString>> opened;
  const UrlLauncher previous = SetUrlLauncher([&](const std::vector<wxString>& argv) {
    opened.push_back(argv);
    return true;
  });
  HistoryStore store;
  auto* list = new HistoryList(Frame(), wxID_ANY, store);
  list->Reload();
  ASSERT_NO_FATAL_FAILURE(ShowAndPaint(list));
  wxWindow* rows = list->GetRowsWindow();
  TrackingToolTip* tip = list->GetTrackingTip();
  ASSERT_NE(tip, nullptr);

  // The middle of an item's result cell, in the rows' window (the
  // control's rectangles are its own, header included).
  const auto resultCell = [&](long item) {
    wxRect rect;
    EXPECT_TRUE(list->GetSubItemRect(item, HistoryList::kResultColumn, rect));
    return rows->ScreenToClient(list->ClientToScreen(wxPoint(rect.x + rect.width / 2, rect.y + rect.height / 2)));
  };
  const auto send = [&](wxEventType type, const wxPoint& at, bool leftHeld = false) {
    wxMouseEvent event(type);
    event.SetPosition(at);
    event.SetEventObject(rows);
    event.m_leftDown = leftHeld;
    if (type == wxEVT_MOUSEWHEEL) event.m_wheelRotation = 120;
    rows->GetEventHandler()->ProcessEvent(event);
  };
  const auto tipText = [&] { return tip->GetLabel() ? Utf8(tip->GetLabel()->GetLabel()) : std::string(); };
  // The pointer itself, for the hover timer, and the move the list sees.
  wxUIActionSimulator pointer;
  const auto moveTo = [&](long item) {
    const wxPoint at = resultCell(item);
    pointer.MouseMove(rows->ClientToScreen(at));
    send(wxEVT_MOTION, at);
  };

  moveTo(0);
  ASSERT_TRUE(PumpUntil([&] { return tip->IsActive(); }, 5s)) << "no tip after resting on the failed result";
  EXPECT_EQ(list->GetTipItem(), 0);
  EXPECT_EQ(tipText(), Utf8(GetResultMessage(-1)));
  const wxPoint below = rows->ClientToScreen(resultCell(0));
  EXPECT_GT(tip->GetWindow()->GetScreenPosition().y, below.y - 1);

  EXPECT_TRUE(rows->GetCursor().IsOk()) << "no hand over the link";
  moveTo(2);
  EXPECT_TRUE(tip->IsActive());
  EXPECT_EQ(list->GetTipItem(), 2);
  EXPECT_EQ(tipText(), Utf8(GetResultMessage(-2)));

  moveTo(1);
  EXPECT_FALSE(tip->IsActive());
  EXPECT_EQ(list->GetTipItem(), -1);
  EXPECT_FALSE(rows->GetCursor().IsOk()) << "the hand stayed off the link";

  moveTo(0);
  ASSERT_TRUE(PumpUntil([&] { return tip->IsActive(); }, 5s));
  const struct {
    wxEventType type;
    bool leftHeld;
  } idle[] = {
      {wxEVT_RIGHT_DOWN, false}, {wxEVT_MIDDLE_DOWN, false}, {wxEVT_MOUSEWHEEL, false},
      {wxEVT_RIGHT_UP, false},   {wxEVT_MOTION, true},       {wxEVT_LEFT_DCLICK, false},
  };
  for (const auto& event : idle) {
    send(event.type, resultCell(2), event.leftHeld);
    EXPECT_TRUE(tip->IsActive()) << event.type;
    EXPECT_EQ(list->GetTipItem(), 0) << event.type;
  }
  EXPECT_TRUE(opened.empty());

  send(wxEVT_LEFT_DOWN, resultCell(2));
  ASSERT_EQ(opened.size(), 1u);
  ASSERT_FALSE(opened[0].empty());
  EXPECT_EQ(Utf8(opened[0].back()), Utf8(BuildResultHelpUrl(-2)));
  // A click on a successful result opens nothing.
  send(wxEVT_LEFT_DOWN, resultCell(1));
  EXPECT_EQ(opened.size(), 1u);

  moveTo(0);
  send(wxEVT_LEAVE_WINDOW, wxPoint(-1, -1));
  EXPECT_FALSE(tip->IsActive());
  EXPECT_EQ(list->GetTipItem(), -1);
  pointer.MouseMove(wxPoint(0, 0));
  SetUrlLauncher(previous);
}

class DetailListTest : public testing_support::HistoryDatabaseTest {};

TEST(HistoryDetailTexts, FlagTextsAndRates) {
  testing_support::ScopedBranding branding;
  const std::string separator = Oem(kOemDetailFlagSeparator);
  const std::string held = Utf8(FormatOemString(kOemDetailAlreadyHeld, wxString(GetOemString(kOemProductNameInMessages))));
  const struct {
    int32_t flags;
    std::string text;
  } cases[] = {
      {0, ""},
      {0x1 | 0x2 | 0x4 | 0x8, ""},
      {0x10, Oem(kOemDetailSelected)},
      {0x10 | 0x800, Oem(kOemDetailDeselected)},
      {0x4000, Oem(kOemDetailSnapshotRead)},
      {0x4000 | 0x8000, Oem(kOemDetailSnapshotComponentFailed)},
      {0x20, held},
      {0x40 | 0x100 | 0x2000, Oem(kOemDetailRefused) + separator + Oem(kOemDetailLocked) + separator +
                                  Oem(kOemDetailUnreachableShare)},
      {0x200 | 0x1000 | 0x80 | 0x400,
       Oem(kOemDetailNotOpened) + separator + Oem(kOemDetailEncrypted) + separator + Oem(kOemDetailFailedToSend) +
           separator + Oem(kOemDetailDuplicateContent)},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8(HistoryDetailsList::FlagsText(c.flags)), c.text) << std::hex << c.flags;

  const struct {
    int64_t patch;
    int64_t send;
    int64_t rate;
  } rates[] = {
      {100, 10, 115000},
      // A multiple of eight still gains a whole block.
      {0, 1, 96000},
      {8, 1000, 0},
      {1000000, 1000, 10666000},
      {5, 0, 0},
  };
  for (const auto& r : rates)
    EXPECT_EQ(HistoryDetailsList::EstimatedRate(r.patch, r.send), r.rate) << r.patch << " " << r.send;
}

TEST_F(DetailListTest, BackupDetailCellsAndSortingByNameAndFolder) {
  AddRun(1, kBase, kBase + 10);
  AddDetail(1, "C:\\z\\b.txt", 0x3, 100, 1500, 10);
  AddDetail(1, "C:\\a\\c.txt", 0x2, 7, 0, 0);
  AddDetail(1, "C:\\m\\a.txt", 0, 9, 5, 5);
  AddDetail(1, "plain", 0x1, 1, 0, 0);
  AddDetail(1, "\\top", 0x10, 1, 0, 0);
  HistoryStore store;
  auto* list = new HistoryDetailsList(Frame(), wxID_ANY, store);
  EXPECT_EQ(list->GetItemCount(), 0);
  list->SetEntry(1);
  ASSERT_EQ(list->GetItemCount(), 5);

  // In database order.
  const std::vector<std::vector<std::string>> cells = {
      {"b.txt", "C:\\z", Size(100), Span(1500), Span(10), Utf8(FormatDecimalQuantity(115000)), ""},
      {"c.txt", "C:\\a", Size(7), "", Span(0), "", ""},
      {"a.txt", "C:\\m", Size(9), "", "", "", ""},
      {"plain", "", Size(1), Span(0), "", "", ""},
      {"top", "", Size(1), "", "", "", Oem(kOemDetailSelected)},
  };
  for (size_t item = 0; item < cells.size(); ++item)
    for (int column = 0; column < HistoryDetailsList::kColumnCount; ++column)
      EXPECT_EQ(Utf8(list->GetItemText(static_cast<long>(item), column)), cells[item][column])
          << item << ", " << column;

  AddRun(2, kBase, kBase + 10);
  AddDetail(2, "C:\\z\\b.txt", 0, 1);
  AddDetail(2, "C:\\a\\c.txt", 0, 1);
  AddDetail(2, "C:\\m\\a.txt", 0, 1);
  list->SetEntry(2);
  const struct {
    int click;
    std::vector<std::string> names;
    bool ascending;
  } steps[] = {
      {0, {"a.txt", "b.txt", "c.txt"}, true},
      {0, {"c.txt", "b.txt", "a.txt"}, false},
      {1, {"c.txt", "a.txt", "b.txt"}, true},
      {-5, {"c.txt", "a.txt", "b.txt"}, true},
      {7, {"c.txt", "a.txt", "b.txt"}, true},
  };
  for (const auto& step : steps) {
    ClickColumn(*list, step.click);
    EXPECT_EQ(ColumnTexts(*list, 0), step.names) << "after clicking " << step.click;
    EXPECT_EQ(list->IsAscendingSortIndicator(), step.ascending) << "after clicking " << step.click;
  }
  EXPECT_EQ(list->GetEntry(), 2);
  list->SetEntry(-1);
  EXPECT_EQ(list->GetItemCount(), 0);
}

TEST_F(DetailListTest, RestoreDetailCellsAndSorting) {
  AddFinishedRestore(5, kBase, kBase + 10);
  AddRestoreFile(5, -1, "C:\\x\\never.doc", 100, "D:\\never.doc");
  AddRestoreFile(5, 0, "C:\\y\\instant.doc", 200, "D:\\instant.doc");
  AddRestoreFile(5, 250, "C:\\w\\timed.doc", 1000, "D:\\timed.doc");
  HistoryStore store;
  auto* list = new RestoreDetailsList(Frame(), wxID_ANY, store);
  list->SetEntry(5);
  ASSERT_EQ(list->GetItemCount(), 3);
  const std::vector<std::vector<std::string>> cells = {
      {"never.doc", "C:\\x", Size(100), "", "", ""},
      {"instant.doc", "C:\\y", Size(200), Span(0), "", "D:\\instant.doc"},
      {"timed.doc", "C:\\w", Size(1000), Span(250), Utf8(FormatDecimalQuantity(32000)), "D:\\timed.doc"},
  };
  for (size_t item = 0; item < cells.size(); ++item)
    for (int column = 0; column < RestoreDetailsList::kColumnCount; ++column)
      EXPECT_EQ(Utf8(list->GetItemText(static_cast<long>(item), column)), cells[item][column])
          << item << ", " << column;

  ClickColumn(*list, 0);
  EXPECT_EQ(ColumnTexts(*list, 0), (std::vector<std::string>{"instant.doc", "never.doc", "timed.doc"}));
  ClickColumn(*list, 2);
  ClickColumn(*list, 2);
  EXPECT_EQ(ColumnTexts(*list, 0), (std::vector<std::string>{"timed.doc", "instant.doc", "never.doc"}));
  EXPECT_EQ(list->GetSortIndicator(), 2);
  EXPECT_FALSE(list->IsAscendingSortIndicator());
}

TEST_F(DetailListTest, MessagesOfARunOneALineWithoutTrailingBlanks) {
  AddRun(1, kBase, kBase + 10);
  // The system's text of an error ends with a line break already.
  AddMessage(1, kOemHistoryShareNotConnectedMessage, 53, "\\\\server\\share");
  AddMessage(1, kOemDetailRefused, 0, "not used");
  AddMessage(1, kOemDetailLocked, 0, "");
  AddRun(2, kBase, kBase + 10);
  HistoryStore store;
  auto* list = new HistoryDetailsList(Frame(), wxID_ANY, store);

  const HistoryMessage share{kOemHistoryShareNotConnectedMessage, 53, "\\\\server\\share"};
  const std::string first = Utf8(HistoryDetailsList::FormatHistoryMessage(share));
  EXPECT_EQ(first, Utf8(FormatOemString(kOemHistoryShareNotConnectedMessage, wxString("\\\\server\\share"),
                                        GetSystemErrorText(53))));
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(first.back(), '\n');
  EXPECT_EQ(Utf8(HistoryDetailsList::FormatHistoryMessage({kOemDetailRefused, 9, "ignored"})), Oem(kOemDetailRefused));

  const std::string text = Utf8(list->GetMessagesText(1));
  EXPECT_EQ(text, first + Oem(kOemDetailRefused) + "\n" + Oem(kOemDetailLocked));
  EXPECT_EQ(text.find("\n\n"), std::string::npos);
  EXPECT_EQ(Utf8(list->GetMessagesText(2)), "");
}

}  // namespace
