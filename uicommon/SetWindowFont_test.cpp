/*
 * Sets a known font on a fresh panel for each case, derives from it and checks what changed and
 * what stayed.
 */
#include "uicommon/SetWindowFont.h"

#include "uicommon/WidgetTestWindow.h"

#include <gtest/gtest.h>

namespace {

TEST(SetWindowFont, DerivesFromTheCurrentFont) {
  struct Case {
    const char* name;
    int size;
    bool absolute;
    int expectedSize;
  } cases[] = {
      {"absolute size", 14, true, 14},
      {"relative size", 3, false, 13},
      {"zero keeps the size", 0, false, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WidgetTestWindow window;
    // The parent window deletes this panel, so the test does not.
    wxWindow* target = new wxPanel(window.Panel());
    // The base of the expected sizes: 10 + 3 = 13, while an absolute 14 ignores it.
    target->SetFont(wxFont(wxFontInfo(10).FaceName("DejaVu Sans")));
    SetWindowFont(target, c.size, c.absolute, wxFONTWEIGHT_BOLD, true);
    const wxFont font = target->GetFont();
    EXPECT_EQ(font.GetPointSize(), c.expectedSize);
    EXPECT_EQ(font.GetWeight(), wxFONTWEIGHT_BOLD);
    EXPECT_TRUE(font.GetUnderlined());
    EXPECT_EQ(font.GetFaceName(), "DejaVu Sans");
  }
}

}  // namespace
