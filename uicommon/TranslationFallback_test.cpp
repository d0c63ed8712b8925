#include "uicommon/TranslationFallback.h"

#include "common/foundation/OemResources.h"
#include "common/testing/ScopedBranding.h"
#include "uicommon/WidgetTestWindow.h"
#include "uicommon/testing/TestBranding.h"

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stockitem.h>
#include <wx/translation.h>
#include <wx/wizard.h>

#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

using testing_support::ScopedTestBranding;

// Branding texts that differ from the framework's own labels.
const std::map<unsigned, std::u16string> kLabelTexts = {
    {1325, u"Fine"},     {1326, u"Never mind"}, {1123, u"Aye"},  {1124, u"Nay"},
    {20098, u"Earlier"}, {20099, u"Onwards"},   {20100, u"Done"},
};

// Answers every text with a mark, as another program's fallback might.
class MarkingFallback : public wxTranslationFallback {
 public:
  wxString Translate(const wxString& singular, const wxString& plural, int count) override {
    return "marked " + (count == 1 ? singular : plural);
  }
};

// Every test leaves the framework as it found it: no translations, no
// fallback.
class TranslationFallbackTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_EQ(GetTranslationFallback(), nullptr);
    EXPECT_EQ(wxTranslations::Get(), nullptr);
  }
};

TEST_F(TranslationFallbackTest, TheSevenLabelsFromTheBranding) {
  const ScopedTestBranding branding(testing_support::StringTables(kLabelTexts));
  MarnithWxTranslationFallback fallback;
  const struct {
    const char* singular;
    const char* plural;
    int count;
    const char* expected;
  } cases[] = {
      {"&OK", "&OK", -1, "Fine"},
      {"&Cancel", "&Cancel", -1, "Never mind"},
      {"&Yes", "&Yes", -1, "Aye"},
      {"&No", "&No", -1, "Nay"},
      {"< &Back", "< &Back", -1, "Earlier"},
      {"&Next >", "&Next >", -1, "Onwards"},
      {"&Finish", "&Finish", -1, "Done"},
      {"&Help", "&Help", -1, "&Help"},
      {"&ok", "&ok", -1, "&ok"},  // labels compare by content, case included
      {"OK", "OK", -1, "OK"},
      // One of each: the singular for a count of 1, else the plural.
      {"&OK", "&Cancel", 1, "Fine"},
      {"&OK", "&Cancel", 2, "Never mind"},
      {"&OK", "&Cancel", 0, "Never mind"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.singular) + "/" + c.plural + " " + std::to_string(c.count));
    EXPECT_EQ(fallback.Translate(c.singular, c.plural, c.count), c.expected);
  }
}

TEST_F(TranslationFallbackTest, AnEmptyBrandingTextIsTheAnswer) {
  // 1325 present but empty (its entry holds only a NUL), 1326 missing.
  const ScopedTestBranding branding(testing_support::StringTables({{1325, std::u16string(u"\0", 1)}, {1123, u"Aye"}}));
  MarnithWxTranslationFallback fallback;
  EXPECT_EQ(fallback.Translate("&OK", "&OK", -1), "");
  EXPECT_EQ(fallback.Translate("&Cancel", "&Cancel", -1), "");
  EXPECT_EQ(fallback.Translate("&Yes", "&Yes", -1), "Aye");
  // The framework's catalogue can't carry an empty translation: its own
  // routine keeps the label there.
  EXPECT_EQ(wxGetTranslation("&OK"), "&OK");
  EXPECT_EQ(wxGetTranslation("&Yes"), "Aye");
}

TEST_F(TranslationFallbackTest, TheFrameworkTranslatesThroughIt) {
  const ScopedTestBranding branding(testing_support::StringTables(kLabelTexts));
  ASSERT_EQ(wxTranslations::Get(), nullptr);
  {
    MarnithWxTranslationFallback fallback;
    EXPECT_EQ(GetTranslationFallback(), &fallback);
    EXPECT_EQ(wxGetTranslation("&OK"), "Fine");
    EXPECT_EQ(wxGetTranslation("< &Back"), "Earlier");
    EXPECT_EQ(wxGetTranslation("&Help"), "&Help");
    EXPECT_EQ(wxGetTranslation("&OK", "&OK", 5), "Fine");
    EXPECT_EQ(wxGetStockLabel(wxID_OK), "Fine");
    EXPECT_EQ(wxGetStockLabel(wxID_CANCEL), "Never mind");
    EXPECT_EQ(wxGetStockLabel(wxID_YES), "Aye");
    EXPECT_EQ(wxGetStockLabel(wxID_NO), "Nay");
    EXPECT_EQ(wxGetStockLabel(wxID_HELP), "&Help");

    // A stock button takes its label from there too.
    WidgetTestWindow window;
    auto* ok = new wxButton(window.Panel(), wxID_OK);
    EXPECT_EQ(ok->GetLabel(), "Fine");
  }
  EXPECT_EQ(wxGetTranslation("&OK"), "&OK");
  EXPECT_EQ(wxGetStockLabel(wxID_OK), "&OK");
}

TEST_F(TranslationFallbackTest, WizardButtonsFollow) {
  const ScopedTestBranding branding(testing_support::StringTables(kLabelTexts));
  MarnithWxTranslationFallback fallback;
  auto* wizard = new wxWizard(nullptr, wxID_ANY, "wizard");
  auto* first = new wxWizardPageSimple(wizard);
  auto* last = new wxWizardPageSimple(wizard);
  wxWizardPageSimple::Chain(first, last);
  wizard->GetPageAreaSizer()->Add(first);
  ASSERT_TRUE(wizard->ShowPage(first));
  auto label = [&](wxWindowID id) {
    wxWindow* button = wizard->FindWindow(id);
    return button ? button->GetLabel() : wxString("(none)");
  };
  EXPECT_EQ(label(wxID_BACKWARD), "Earlier");
  EXPECT_EQ(label(wxID_FORWARD), "Onwards");
  EXPECT_EQ(label(wxID_CANCEL), "Never mind");
  ASSERT_TRUE(wizard->ShowPage(last));
  EXPECT_EQ(label(wxID_FORWARD), "Done");
  wizard->Destroy();
  wxTheApp->ProcessIdle();
}

TEST_F(TranslationFallbackTest, DestructionPutsBackTheFallbackBefore) {
  const ScopedTestBranding branding(testing_support::StringTables(kLabelTexts));
  MarkingFallback marking;
  EXPECT_EQ(SetTranslationFallback(&marking), nullptr);
  EXPECT_EQ(wxGetTranslation("&OK"), "marked &OK");
  {
    MarnithWxTranslationFallback fallback;
    EXPECT_EQ(wxGetTranslation("&OK"), "Fine");
  }
  EXPECT_EQ(GetTranslationFallback(), &marking);
  EXPECT_EQ(wxGetTranslation("&OK"), "marked &OK");
  // The hook reaches the framework's labels only.
  EXPECT_EQ(wxGetTranslation("&Help"), "&Help");
  EXPECT_EQ(SetTranslationFallback(nullptr), &marking);
  EXPECT_EQ(wxGetTranslation("&OK"), "&OK");
}

TEST_F(TranslationFallbackTest, AFrameworkLocaleAnswersInstead) {
  const ScopedTestBranding branding(testing_support::StringTables(kLabelTexts));
  // The program's own translations, as a framework locale sets them up
  // (they have no catalogue for these labels).
  auto* own = new wxTranslations;
  wxTranslations::Set(own);
  {
    MarnithWxTranslationFallback fallback;
    EXPECT_EQ(wxTranslations::Get(), own);
    EXPECT_EQ(wxGetTranslation("&OK"), "&OK");
    EXPECT_EQ(fallback.Translate("&OK", "&OK", -1), "Fine");
  }
  EXPECT_EQ(wxTranslations::Get(), own);
  wxTranslations::Set(nullptr);

  // Translations set up after the fallback replace its catalogue; when they
  // go, the fallback's end leaves nothing behind.
  {
    MarnithWxTranslationFallback fallback;
    EXPECT_EQ(wxGetTranslation("&OK"), "Fine");
    wxTranslations::Set(new wxTranslations);
    EXPECT_EQ(wxGetTranslation("&OK"), "&OK");
    wxTranslations::Set(nullptr);
  }
}

// The shipped module has a text for every label.
TEST_F(TranslationFallbackTest, TheShippedLabels) {
  const testing_support::ScopedBranding branding;
  MarnithWxTranslationFallback fallback;
  const char* labels[] = {"&OK", "&Cancel", "&Yes", "&No", "< &Back", "&Next >", "&Finish"};
  const std::vector<UINT> ids = TranslationFallbackTextIds();
  ASSERT_EQ(ids.size(), std::size(labels));
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(labels[i]);
    const wxString text = GetOemString(ids[i]);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(wxGetTranslation(labels[i]), text);
  }
}

}  // namespace
