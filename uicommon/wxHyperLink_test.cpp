/*
 * Checks the link by sending it made-up mouse events and reading back its colours, its size and
 * the launches it causes. RecordingLauncher is in place wherever a click is sent, and its record
 * is compared with the command expected for the target. The events go straight to the window's
 * handler, so no real pointer is involved.
 */
#include "uicommon/wxHyperLink.h"

#include "uicommon/RecordingLauncher.h"
#include "uicommon/WidgetTestWindow.h"

#include <gtest/gtest.h>
#include <wx/stattext.h>

namespace {

// ProcessEvent handles the event before it returns, so the checks can follow at once without
// running an event loop.
void Send(wxWindow* window, wxEventType type) {
  wxMouseEvent event(type);
  event.SetEventObject(window);
  window->GetEventHandler()->ProcessEvent(event);
}

// In each case the link turns visited and purple; only the launch depends on whether the parent
// took the click.
TEST(wxHyperLink, ClickGoesToTheParentFirstThenOpensTheTarget) {
  struct Case {
    const char* name;
    bool parentHandles;
    const char* url;
    const char* opened;  // nullptr: nothing opens
  } cases[] = {
      {"handled by the parent", true, "https://example.com/help", nullptr},
      {"unhandled", false, "https://example.com/help", "https://example.com/help"},
      {"empty target opens the label", false, "", "https://label.example.com/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WidgetTestWindow window;
    RecordingLauncher launcher;
    auto* link = new wxHyperLink(window.Panel(), wxID_ANY, "https://label.example.com/");
    link->SetURL(c.url);
    int clicks = 0;
    if (c.parentHandles) {
      // The handler doesn't call Skip, so the click counts as handled and the link opens nothing.
      window.Panel()->Bind(wxEVT_BUTTON, [&clicks](wxCommandEvent&) { ++clicks; }, link->GetId());
    }
    EXPECT_EQ(link->GetForegroundColour(), wxColour("BLUE"));
    Send(link, wxEVT_LEFT_DOWN);
    EXPECT_TRUE(link->IsVisited());
    EXPECT_EQ(link->GetForegroundColour(), wxColour("PURPLE"));
    EXPECT_EQ(clicks, c.parentHandles ? 1 : 0);
    if (!c.opened) {
      EXPECT_TRUE(launcher.Launches().empty());
    } else {
      // Exactly one launch is expected, with the target as its only argument.
      const std::vector<std::vector<wxString>> expected{{"xdg-open", c.opened}};
      EXPECT_EQ(launcher.Launches(), expected);
    }
  }
}

TEST(wxHyperLink, HoverColoursAndUnderline) {
  WidgetTestWindow window;
  RecordingLauncher launcher;
  auto* link = new wxHyperLink(window.Panel(), wxID_ANY, "Support");
  EXPECT_TRUE(link->GetFont().GetUnderlined());
  Send(link, wxEVT_ENTER_WINDOW);
  EXPECT_EQ(link->GetForegroundColour(), wxColour("RED"));
  Send(link, wxEVT_LEAVE_WINDOW);
  EXPECT_EQ(link->GetForegroundColour(), wxColour("BLUE"));
  // Once visited, leaving brings back purple, not blue.
  window.Panel()->Bind(wxEVT_BUTTON, [](wxCommandEvent&) {}, link->GetId());
  // The handler bound above takes this click, so the link becomes visited without opening its
  // label.
  Send(link, wxEVT_LEFT_DCLICK);
  Send(link, wxEVT_ENTER_WINDOW);
  Send(link, wxEVT_LEAVE_WINDOW);
  EXPECT_EQ(link->GetForegroundColour(), wxColour("PURPLE"));
}

// Both links start at a size fitted by hand or by default; only the style without the flag may
// grow when the label does.
TEST(wxHyperLink, LabelChangeResizesUnlessAskedNotTo) {
  for (const long style : {0L, static_cast<long>(wxST_NO_AUTORESIZE)}) {
    SCOPED_TRACE(style);
    WidgetTestWindow window;
    auto* link = new wxHyperLink(window.Panel(), wxID_ANY, "Help", wxDefaultPosition,
                                 wxDefaultSize, style);
    const wxSize before = link->GetSize();
    link->SetLabel("A much longer label than before");
    if (style == 0) {
      EXPECT_GT(link->GetSize().GetWidth(), before.GetWidth());
    } else {
      EXPECT_EQ(link->GetSize(), before);
    }
  }
}

}  // namespace
