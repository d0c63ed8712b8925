/*
 * Checks how typed text is parsed, which keys pass on, and how losing the focus clamps the value.
 * Parsing is called directly; the other two tests send made-up events to a control in a shown
 * window.
 */
#include "uicommon/VSpinCtrl.h"

#include "uicommon/WidgetTestWindow.h"

#include <gtest/gtest.h>

namespace {

// The long run of digits would overflow a long, so it must saturate at LONG_MAX.
TEST(VSpinCtrl, ParseTyped) {
  struct Case {
    const char* text;
    long value;
  } cases[] = {
      {"500", 500}, {"  42", 42}, {"-7x", -7}, {"+3", 3}, {"", 0}, {"abc", 0},
      {"99999999999999999999999", LONG_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(VSpinCtrl::ParseTyped(c.text), c.value);
  }
}

// Only digits reach the text; editing keys go on.
TEST(VSpinCtrl, TakesDigitsOnly) {
  WidgetTestWindow window;
  auto* spin = new VSpinCtrl(window.Panel(), wxID_ANY, "5", wxDefaultPosition, wxDefaultSize,
                             wxSP_ARROW_KEYS, 0, 100, 5);
  struct Case {
    int key;
    bool passedOn;
  } cases[] = {{'7', true}, {'a', false}, {'-', false}, {' ', false}, {WXK_BACK, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    wxKeyEvent event(wxEVT_CHAR);
    event.m_keyCode = c.key;
    // OnChar decides by this Unicode key; WXK_BACK lies below WXK_SPACE, so it goes on.
    event.m_uniChar = c.key;
    event.SetEventObject(spin);
    spin->GetEventHandler()->ProcessEvent(event);
    EXPECT_EQ(event.GetSkipped(), c.passedOn);
  }
}

// An empty text parses as 0: with 1 to 24 that is clamped to 1, but with 0 to 100 it is already in
// range, so SetValue isn't called and the field stays empty.
TEST(VSpinCtrl, LeavingBringsTheTypedValueIntoRange) {
  struct Case {
    int min;
    int max;
    const char* typed;
    const char* left;  // the text once the focus has gone
  } cases[] = {
      {0, 100, "500", "100"},
      {1, 24, "", "1"},
      {0, 100, "", ""},
      {1, 24, "12", "12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    WidgetTestWindow window;
    auto* spin = new VSpinCtrl(window.Panel(), wxID_ANY, "", wxDefaultPosition, wxDefaultSize,
                               wxSP_ARROW_KEYS, c.min, c.max, c.min);
    spin->SetValue(wxString(c.typed));
    wxFocusEvent leave(wxEVT_KILL_FOCUS, spin->GetId());
    leave.SetEventObject(spin);
    spin->GetEventHandler()->ProcessEvent(leave);
    EXPECT_EQ(spin->GetTextValue(), c.left);
  }
}

}  // namespace
