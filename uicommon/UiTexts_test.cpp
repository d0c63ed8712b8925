#include "uicommon/UiTexts.h"

#include "common/foundation/DataHelpers.h"
#include "common/foundation/OemResources.h"
#include "common/testing/OemTexts.h"
#include "common/testing/ScopedBranding.h"
#include "uicommon/MessageCatalogue.h"

#include <gtest/gtest.h>
#include <wx/datetime.h>
#include <wx/debug.h>
#include <wx/string.h>

#include <set>
#include <string>
#include <vector>

namespace {
namespace ui_texts_tests {

using testing_support::EnglishOemText;
using testing_support::ExpectRealEnglishText;

// The branding module of the build, beside the test program.
class UiTextsTest : public ::testing::Test {
 protected:
  testing_support::ScopedBranding branding_;
};

TEST_F(UiTextsTest, EveryTextTheLibraryLoadsHasEnglishWords) {
  const std::vector<UINT> ids = UiTextIds();
  ASSERT_FALSE(ids.empty());
  for (const UINT id : ids) ExpectRealEnglishText(id);
}

// What the framework reports of a format it can't read (an unknown format
// character), so that it becomes a failure here rather than a dialog.
std::vector<std::string>* g_asserts = nullptr;

void RecordAssert(const wxString&, int, const wxString&, const wxString& condition, const wxString& message) {
  if (g_asserts) g_asserts->push_back(std::string((condition + ": " + message).utf8_str()));
}

class RecordedAsserts {
 public:
  RecordedAsserts() : previous_(wxSetAssertHandler(&RecordAssert)) { g_asserts = &asserts_; }
  ~RecordedAsserts() {
    wxSetAssertHandler(previous_);
    g_asserts = nullptr;
  }
  RecordedAsserts(const RecordedAsserts&) = delete;
  RecordedAsserts& operator=(const RecordedAsserts&) = delete;
  const std::vector<std::string>& Get() const { return asserts_; }

 private:
  std::vector<std::string> asserts_;
  wxAssertHandler_t previous_;
};

// The lists show durations and transfer times through the format: every
// format character must be one the framework replaces, and the text must
// change with the span it shows.
TEST_F(UiTextsTest, TheDurationFormatShowsEveryTimeSpan) {
  const wxString format = EnglishOemText(kOemHistoryTimeSpanFormat);
  ASSERT_FALSE(format.empty());
  const struct {
    const char* what;
    wxTimeSpan span;
  } cases[] = {
      {"nothing", wxTimeSpan()},
      {"a second and a half", wxTimeSpan::Milliseconds(1500)},
      {"an hour, two minutes and three seconds", wxTimeSpan(1, 2, 3)},
      {"more than a day", wxTimeSpan::Hours(26) + wxTimeSpan::Minutes(59)},
  };
  RecordedAsserts asserts;
  std::set<std::string> texts;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const wxString text = c.span.Format(format);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.Find('%'), wxNOT_FOUND) << "format \"" << format.utf8_str() << "\" gave \"" << text.utf8_str()
                                          << "\"";
    texts.insert(std::string(text.utf8_str()));
  }
  EXPECT_TRUE(asserts.Get().empty()) << asserts.Get().front();
  EXPECT_EQ(texts.size(), sizeof(cases) / sizeof(cases[0])) << "two spans look the same";
}

// Every short message and description is formatted with one insert (the
// product name, or the description's closing text); only the support
// details and the help link take more. A text that names an insert it is
// not given formats to nothing.
TEST_F(UiTextsTest, TheCatalogueTextsTakeTheirInserts) {
  const wxString product = GetOemString(kOemProductNameInMessages);
  ASSERT_FALSE(product.empty());
  for (const UINT id : MessageCatalogueTextIds()) {
    const wxString pattern = EnglishOemText(id);
    wxString text;
    if (id == kOemSupportInfoFormat) {
      text = FormatMessageText(pattern, wxString("4.2.1.0"), wxString("digest"), wxString("machine"));
    } else if (id == kOemHelpLinkFormat) {
      text = FormatMessageText(pattern, wxString("https://base"), wxString("English"), wxString("details"),
                               wxString("local"), wxString("en-US"));
    } else {
      text = FormatMessageText(pattern, product);
    }
    EXPECT_FALSE(text.empty()) << "text " << id << " \"" << pattern.utf8_str() << "\" does not format";
  }
}

}  // namespace ui_texts_tests
}  // namespace
