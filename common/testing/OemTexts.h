// The check that a branding text a program loads has real English words,
// for the tests of the code that loads it (the branding module must be
// loaded, as ScopedBranding does).
//
// Only the English table is asked (en-US, no other language): English is
// where every reader's fallback ends, so a text missing there reaches a
// window as nothing at all. A placeholder "Text <number>" is what the table
// holds for a text whose wording has not been written yet.
#pragma once

#include "common/foundation/OemResources.h"

#include <gtest/gtest.h>
#include <wx/arrstr.h>
#include <wx/string.h>

#include <algorithm>

namespace testing_support {

// The English (en-US) text of branding string `id`, without falling back
// to any other language; empty when the English table lacks it.
inline wxString EnglishOemText(UINT id) {
  wxArrayString english;
  english.push_back("en-US");
  const wchar_t* text = GetOemString(id, &english);
  return text ? wxString(text) : wxString();
}

// "Text " and nothing but decimal digits after it.
inline bool IsPlaceholderText(const wxString& text) {
  wxString number;
  if (!text.StartsWith("Text ", &number) || number.empty()) return false;
  return std::all_of(number.begin(), number.end(), [](wxUniChar c) { return c >= '0' && c <= '9'; });
}

// Adds a failure naming `id` when its English text is missing, empty or a
// placeholder.
inline void ExpectRealEnglishText(UINT id) {
  ASSERT_TRUE(IsOemModuleLoaded()) << "no branding module to read text " << id << " from";
  const wxString text = EnglishOemText(id);
  EXPECT_FALSE(text.empty()) << "text " << id << " is missing or empty in the English table";
  EXPECT_FALSE(IsPlaceholderText(text)) << "text " << id << " is the placeholder \"" << text.utf8_str()
                                        << "\" in the English table";
}

}  // namespace testing_support
