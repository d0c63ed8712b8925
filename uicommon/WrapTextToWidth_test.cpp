/*
 * Checks how WrapTextToWidth breaks a label's text and how wxWrappingSizer lays a label out. Cases
 * that need an exact fit measure their width in the test window's own font, so they do not rest on
 * the pixel sizes of one font. The sizer tests call the sizer directly, then read the label or
 * count its parent's size events. A sizer belongs to the panel only where SetSizer hands it over,
 * and otherwise to the test.
 */
#include "uicommon/WrapTextToWidth.h"

#include "uicommon/WidgetTestWindow.h"
#include "uicommon/wxWrappingSizer.h"

#include <gtest/gtest.h>
#include <wx/dcclient.h>
#include <wx/stattext.h>
#include <wx/tokenzr.h>

namespace {

// The '\0' turns off wxSplit's escape character; adjacent newlines yield an empty entry, so an
// empty line shows up in the check.
wxArrayString Lines(const wxString& text) { return wxSplit(text, '\n', '\0'); }

int TextWidth(wxWindow* window, const wxString& text) {
  wxClientDC dc(window);
  dc.SetFont(window->GetFont());
  return dc.GetTextExtent(text).GetWidth();
}

TEST(WrapTextToWidth, BreaksAtWordsKeepsNewlinesAndDropsTheBreaksSpaces) {
  WidgetTestWindow window;
  wxWindow* w = window.Panel();
  const wxString longWord = "Supercalifragilisticexpialidocious";
  // With the width of "first  " the line has room for two of the three spaces, yet all three go at
  // the break. In the last case "aa bbbb" is too wide for "aa bb", so it breaks before "bbbb"; the
  // newline after it then adds no empty line.
  struct Case {
    const char* name;
    wxString text;
    int width;
    wxString expected;
  } cases[] = {
      {"fits on one line", "Back up now", 1000, "Back up now"},
      {"exactly as wide as the line", "Back up now", TextWidth(w, "Back up now"), "Back up now"},
      {"newlines stay", "one\n\ntwo\n", 1000, "one\n\ntwo\n"},
      {"each word alone", "ab cd ef", 1, "ab\ncd\nef"},
      {"a long word stays whole", "a " + longWord + " b", TextWidth(w, "a Super"),
       "a\n" + longWord + "\nb"},
      {"spaces at the break go", "first   second", TextWidth(w, "first  "), "first\nsecond"},
      {"no newline for a break at the end", "first second ", TextWidth(w, "first"),
       "first\nsecond"},
      {"a newline starts the full width again", "aa bb\ncc dd", TextWidth(w, "aa bb"),
       "aa bb\ncc dd"},
      {"a break on a newline is that newline", "aa bbbb\ncc", TextWidth(w, "aa bb"),
       "aa\nbbbb\ncc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WrapTextToWidth(w, c.text, c.width), c.expected);
  }
}

// A paragraph at several widths: every line fits unless it is one word,
// no line starts or ends with a space, and the words come back in order.
TEST(WrapTextToWidth, EveryLineFitsOrIsOneWord) {
  WidgetTestWindow window;
  wxWindow* w = window.Panel();
  const wxString text =
      "Files that are open are read from a snapshot, so they are copied as they were when "
      "the backup started. Unterbrechungsfreie Stromversorgung keeps running.";
  for (const int width : {40, 90, 150, 300}) {
    SCOPED_TRACE(width);
    const wxString wrapped = WrapTextToWidth(w, text, width);
    for (const wxString& line : Lines(wrapped)) {
      ASSERT_FALSE(line.empty());
      EXPECT_NE(line[0], ' ') << line;
      EXPECT_NE(line.Last(), ' ') << line;
      if (line.Find(' ') != wxNOT_FOUND) {
        EXPECT_LE(TextWidth(w, line), width) << line;
      }
    }
    // The text has single spaces and no newline of its own, so one space per break restores it; a
    // break inside a word would leave an extra space.
    wxString joined = wrapped;
    joined.Replace("\n", " ");
    EXPECT_EQ(joined, text);
  }
}

TEST(wxWrappingSizer, TruncateLines) {
  // A limit of 0 keeps all lines; a limit of 1 turns "one\n" into "one", without the newline.
  struct Case {
    unsigned maxLines;
    const char* text;
    const char* expected;
  } cases[] = {
      {2, "one\ntwo\nthree", "one\ntwo"},
      {0, "one\ntwo\nthree", "one\ntwo\nthree"},
      {3, "one\ntwo", "one\ntwo"},
      {1, "one\n", "one"},
  };
  WidgetTestWindow window;
  auto* label = new wxStaticText(window.Panel(), wxID_ANY, "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    wxWrappingSizer sizer(label, 0, c.maxLines);
    wxString text = c.text;
    sizer.TruncateLines(text);
    EXPECT_EQ(text, c.expected);
    // The next case puts the same label into a new sizer, and a window can be in one sizer at a
    // time.
    sizer.Detach(label);
  }
}

// A centred label sits in the middle only while it is one line; a wrapped
// one starts at the sizer's left edge.
TEST(wxWrappingSizer, CentresOnlyAnUnwrappedLabel) {
  struct Case {
    const char* name;
    const char* text;
    bool centred;
  } cases[] = {
      {"short", "Short label", true},
      {"wrapped", "A label far too long for the one line of two hundred pixels it gets here", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WidgetTestWindow window;
    auto* label = new wxStaticText(window.Panel(), wxID_ANY, c.text);
    auto* sizer = new wxWrappingSizer(label, wxALIGN_CENTRE_HORIZONTAL);
    window.Panel()->SetSizer(sizer);
    sizer->SetDimension(wxPoint(10, 5), wxSize(200, 100));
    const int x = label->GetPosition().x;
    if (c.centred) {
      EXPECT_EQ(label->GetLabel(), c.text);
      // A label 60 pixels wide would start at 10 + (200 - 60) / 2 = 80.
      EXPECT_EQ(x, 10 + (200 - label->GetSize().GetWidth()) / 2);
    } else {
      EXPECT_NE(label->GetLabel(), c.text);
      EXPECT_EQ(x, 10);
    }
  }
}

// The parent lays itself out again once for a label that changed, and not
// at all for one that did not.
TEST(wxWrappingSizer, QueuesOneSizeEventPerLabelChange) {
  WidgetTestWindow window;
  wxPanel* parent = window.Panel();
  auto* label = new wxStaticText(parent, wxID_ANY, "Several words that need two lines at least");
  auto* sizer = new wxWrappingSizer(label, 0);
  // Events left over from creating the windows are drained before the counter is bound, so they
  // are not counted.
  wxTheApp->ProcessPendingEvents();
  int sizeEvents = 0;
  parent->Bind(wxEVT_SIZE, [&sizeEvents](wxSizeEvent& event) {
    ++sizeEvents;
    event.Skip();
  });
  sizer->SetDimension(wxPoint(0, 0), wxSize(120, 100));
  wxTheApp->ProcessPendingEvents();
  EXPECT_EQ(sizeEvents, 1);
  EXPECT_NE(label->GetLabel().Find('\n'), wxNOT_FOUND);
  // The same size gives the same line breaks, so the label stays as it is and no event is queued.
  sizer->SetDimension(wxPoint(0, 0), wxSize(120, 100));
  wxTheApp->ProcessPendingEvents();
  EXPECT_EQ(sizeEvents, 1);
  delete sizer;
}

TEST(wxWrappingSizer, AsksForAnyWidthUntilItFirstWraps) {
  WidgetTestWindow window;
  auto* label = new wxStaticText(window.Panel(), wxID_ANY, "Back up these folders every day");
  wxWrappingSizer sizer(label, 0);
  EXPECT_EQ(sizer.CalcMin().GetWidth(), 10);
  // A text set through the sizer ends the fixed minimum width of 10: with no layout in between,
  // the minimum becomes the label's own.
  sizer.SetLabel("Back up now");
  EXPECT_EQ(sizer.CalcMin(), label->GetEffectiveMinSize());
  sizer.Detach(label);
}

}  // namespace
