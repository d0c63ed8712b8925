/*
 * Checks the label's layout and sizing on a real window without painting it. The layout tests call
 * LayoutLabel with a client dc, as OnPaint does with its paint dc, and compare the text, alignment
 * or mnemonic index it returns. Each table case builds a new window and label, because the style
 * is given at creation.
 */
#include "uicommon/wxTransparentStaticText.h"

#include "uicommon/WidgetTestWindow.h"

#include <gtest/gtest.h>
#include <wx/dcclient.h>
#include <wx/stattext.h>
#include <wx/tokenzr.h>

namespace {

// Has no newline of its own, so one found in the layout comes from wrapping. It must stay wider
// than 150 pixels for the wrapped cases to hold.
const char kText[] = "Choose the folders to back up. Files in them are copied every day.";

TEST(wxTransparentStaticText, LayoutFollowsTheStyle) {
  struct Case {
    const char* name;
    long style;
    bool wrapped;
    int alignment;
  } cases[] = {
      {"plain wraps within its width", 0, true, wxALIGN_LEFT | wxALIGN_TOP},
      {"right: one line, centred vertically", wxALIGN_RIGHT, false,
       wxALIGN_RIGHT | wxALIGN_CENTRE_VERTICAL},
      {"centred wraps", wxALIGN_CENTRE_HORIZONTAL, true, wxALIGN_CENTRE_HORIZONTAL | wxALIGN_TOP},
      {"end ellipsis: one line", wxTransparentStaticText::kEndEllipsis, false,
       wxALIGN_LEFT | wxALIGN_TOP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WidgetTestWindow window;
    auto* label = new wxTransparentStaticText(window.Panel(), wxID_ANY, kText, wxDefaultPosition,
                                              wxDefaultSize, c.style | wxST_NO_AUTORESIZE);
    // Creation ends by fitting the control to its text, so the narrow size has to be set
    // afterwards.
    label->SetSize(wxSize(150, 80));
    wxClientDC dc(label);
    dc.SetFont(label->GetFont());
    const wxTransparentStaticText::Layout layout = label->LayoutLabel(dc);
    EXPECT_EQ(layout.alignment, c.alignment);
    EXPECT_EQ(layout.text.Find('\n') != wxNOT_FOUND, c.wrapped) << layout.text;
    for (const wxString& line : wxSplit(layout.text, '\n', '\0')) {
      // The right-aligned case is left out: its text is neither wrapped nor shortened and may run
      // past 150.
      if (c.wrapped || (c.style & wxTransparentStaticText::kEndEllipsis)) {
        EXPECT_LE(dc.GetTextExtent(line).GetWidth(), 150) << line;
      }
    }
  }
}

TEST(wxTransparentStaticText, MnemonicsUnlessNoPrefix) {
  struct Case {
    long style;
    const char* text;
    int accel;
  } cases[] = {
      {0, "Save", 0},
      {wxTransparentStaticText::kNoPrefix, "&Save", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WidgetTestWindow window;
    auto* label = new wxTransparentStaticText(window.Panel(), wxID_ANY, "&Save", wxDefaultPosition,
                                              wxDefaultSize, c.style);
    wxClientDC dc(label);
    const wxTransparentStaticText::Layout layout = label->LayoutLabel(dc);
    EXPECT_EQ(layout.text, c.text);
    EXPECT_EQ(layout.accelIndex, c.accel);
  }
}

TEST(wxTransparentStaticText, SizesToItsLabelUnlessAskedNotTo) {
  WidgetTestWindow window;
  auto* label = new wxTransparentStaticText(window.Panel(), wxID_ANY, "&Short");
  const wxSize shortSize = label->GetSize();
  // The newline makes the height grow, and the width grows because the best size takes the widest
  // line.
  label->SetLabel("A &longer label\non two lines");
  EXPECT_GT(label->GetSize().GetWidth(), shortSize.GetWidth());
  EXPECT_GT(label->GetSize().GetHeight(), shortSize.GetHeight());
  EXPECT_FALSE(label->AcceptsFocus());
}

}  // namespace
