#include "uicommon/WrapTextToWidth.h"

#include <wx/dcclient.h>
#include <wx/window.h>

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>
#include <vector>

namespace {

// What a line break may do at each character, one entry per character of
// the text (code points, as wxString counts them).
struct BreakFlags {
  std::vector<bool> softBreak;   // a line may begin at this character
  std::vector<bool> whitespace;  // dropped where a line breaks next to it
};

bool FindBreaks(const wxString& text, BreakFlags& flags) {
  const size_t length = text.length();
  flags.softBreak.assign(length, false);
  flags.whitespace.assign(length, false);

  // ICU counts UTF-16 units; remember which character each unit belongs to.
  icu::UnicodeString units;
  std::vector<size_t> characterOfUnit;
  characterOfUnit.reserve(length + 1);
  size_t index = 0;
  for (wxUniChar c : text) {
    const UChar32 point = static_cast<UChar32>(c.GetValue());
    flags.whitespace[index] = u_isUWhiteSpace(point) && point != '\n';
    units.append(point);
    while (characterOfUnit.size() < static_cast<size_t>(units.length())) characterOfUnit.push_back(index);
    ++index;
  }
  characterOfUnit.push_back(length);

  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> breaks(
      icu::BreakIterator::createLineInstance(icu::Locale::getDefault(), status));
  if (U_FAILURE(status) || !breaks) return false;
  breaks->setText(units);
  for (int32_t unit = breaks->next(); unit != icu::BreakIterator::DONE; unit = breaks->next()) {
    const size_t character = characterOfUnit[unit];
    if (character < length) flags.softBreak[character] = true;
  }
  return true;
}

// Cumulative widths of the characters [from, to) of text: entry i is the
// width of the first i + 1 of them.
bool MeasureRun(wxDC& dc, const wxString& text, size_t from, size_t to, wxArrayInt& widths) {
  widths.clear();
  if (from == to) return true;
  return dc.GetPartialTextExtents(text.Mid(from, to - from), widths) &&
         widths.size() == to - from;
}

}  // namespace

wxString WrapTextToWidth(wxWindow* window, const wxString& text, int width) {
  BreakFlags flags;
  if (!FindBreaks(text, flags)) return text;

  wxClientDC dc(window);
  dc.SetFont(window->GetFont());

  const size_t length = text.length();
  const auto breakable = [&flags](size_t i) { return flags.whitespace[i] || flags.softBreak[i]; };
  wxString result;
  wxArrayInt widths;
  size_t pos = 0;
  while (pos < length) {
    // A chunk runs to the next newline, which always ends a line; the
    // newline itself is not measured.
    const size_t newline = text.find('\n', pos);
    const size_t end = newline == wxString::npos ? length : newline;
    if (!MeasureRun(dc, text, pos, end, widths)) return text;
    const int extent = widths.empty() ? 0 : widths.back();
    if (extent <= width) {
      result.append(text, pos, end - pos);
      if (end < length) result.append('\n');
      pos = end + 1;
      continue;
    }

    size_t fit = 0;
    while (fit < widths.size() && widths[fit] <= width) ++fit;
    // Back to the last place inside the fitting part where the line may end.
    size_t n = fit;
    while (n > 0 && pos + n < end && !breakable(pos + n)) --n;
    if (n == 0) {
      // No break opportunity fits: the line runs past the width to the next
      // one, so a word wider than the line stays whole. A line never breaks
      // before its own first character.
      n = fit;
      while (pos + n < end && !flags.whitespace[pos + n] && !(n > 0 && flags.softBreak[pos + n])) ++n;
    }
    // The white space at the break belongs to neither line.
    size_t kept = n;
    while (kept > 0 && flags.whitespace[pos + kept - 1]) --kept;
    result.append(text, pos, kept);
    while (pos + n < end && flags.whitespace[pos + n]) ++n;
    pos += n;
    if (pos >= length) break;
    result.append('\n');
    // A break that falls on the chunk's own newline is that newline.
    if (pos == end) ++pos;
  }
  return result;
}

void WrapWindowLabel(wxWindow* window, int width) {
  window->SetLabel(WrapTextToWidth(window, window->GetLabel(), width));
}
