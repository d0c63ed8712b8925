// Backup-set rules and their evaluation against one file.
#include "common/settings/BackupSetRule.h"

#include "common/foundation/DataHelpers.h"

namespace {

// Folds A to Z and leaves other characters as they are, so the result doesn't depend on the
// locale.
wchar_t FoldAscii(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

// Whether the item equals `length` characters of the text from `start`,
// ASCII letters folded.
bool SameAsciiText(const wxString& item, const wxString& text, size_t start, size_t length) {
  if (item.length() != length) return false;
  for (size_t i = 0; i < length; ++i) {
    if (FoldAscii(item[i]) != FoldAscii(text[start + i])) return false;
  }
  return true;
}

// The text after the last dot of the file name; false when the name has no
// dot, or only a leading one (a dot in a folder name does not count).
bool ExtensionOf(const wxString& path, wxString* extension) {
  const size_t dot = path.rfind(L'.');
  if (dot == wxString::npos) return false;
  const size_t slash = path.rfind(L'\\');
  // As a signed position, "no backslash" is -1, so a dot at 0 has none.
  const size_t nameStart = slash == wxString::npos ? 0 : slash + 1;
  // In "C:\a.b\c" the dot is at 4 and the name starts at 7, so there is no extension; in "C:\.x"
  // both are 3, again none. "C:\a." passes with an empty extension.
  if (dot <= nameStart) return false;
  *extension = path.substr(dot + 1);
  return true;
}

bool MatchesExtension(const BackupSetRule& rule, bool hasExtension, const wxString& extension) {
  // A name without an extension matches an empty list. An empty item in the list is different: it
  // matches a name that ends in a dot.
  if (!hasExtension) return rule.extensions.IsEmpty();
  for (const wxString& item : rule.extensions) {
    // Letters folded one character at a time: the lengths must agree.
    if (item.IsSameAs(extension, false)) return true;
  }
  return false;
}

bool MatchesTime(const BackupSetRule& rule, const wxDateTime& time) {
  if (!time.IsValid() || !rule.start_date.IsValid()) return false;
  // Both values are milliseconds, so the comparisons are exact. Before and after are strict, while
  // a range takes both of its ends.
  const int64_t value = time.GetValue().GetValue();
  const int64_t start = rule.start_date.GetValue().GetValue();
  switch (rule.op) {
    case kRuleLessOrBefore:
      return value < start;
    case kRuleGreaterOrAfter:
      return value > start;
    case kRuleBetween:
      return rule.end_date.IsValid() && start <= value && value <= rule.end_date.GetValue().GetValue();
    default:
      return false;
  }
}

bool MatchesDirectory(const BackupSetRule& rule, const wxString& path) {
  // The op carries the recursion flag beside the comparison; it is masked off because
  // MatchNameList knows the plain comparison values alone.
  const bool recursive = (rule.op & kRuleRecursive) != 0;
  const int32_t comparison = rule.op & ~kRuleRecursive;
  size_t end = path.rfind(L'\\');
  if (end == wxString::npos) return false;
  // From the folder that holds the file outwards; the text before the first
  // backslash (a drive) is never a folder name.
  while (end > 1) {
    // For "C:\a\b\f.txt" end is 6 and start 4, which tests "b"; a recursive rule goes on with end
    // 4 and start 2, testing "a", then finds no earlier backslash and stops. The loop bound also
    // keeps end - 1 from wrapping below zero.
    const size_t start = path.rfind(L'\\', end - 1);
    if (start == wxString::npos) return false;
    if (MatchNameList(comparison, rule.extensions, path, start + 1, end - start - 1)) return true;
    if (!recursive) return false;
    end = start;
  }
  return false;
}

// The attributes of the file, fetched on first need within one evaluation
// and fetched again after a failure.
class RuleFileAttributes {
 public:
  RuleFileAttributes(const wxString& path, StatMachine* provider) : m_path(path), m_provider(provider) {}

  bool Fetch() {
    // A success is kept, so several size, date and attribute rules cost one Stat call per file.
    if (!m_fetched) {
      m_fetched = StatRuleFile(m_path, m_provider, &size, &creationTime, &lastWriteTime, &attributes);
    }
    return m_fetched;
  }

  // These hold the file's values only after Fetch has returned true.
  int64_t size = 0;
  wxDateTime creationTime;
  wxDateTime lastWriteTime;
  DWORD attributes = 0;

 private:
  // A reference, so the path must outlive this object; Matches keeps it for the length of one
  // call.
  const wxString& m_path;
  StatMachine* m_provider;
  bool m_fetched = false;
};

// The rule's test before its include flag is applied.
bool RawResult(const BackupSetRule& rule, const wxString& path, RuleFileAttributes& file, bool hasExtension,
               const wxString& extension) {
  // False also stands for a failed fetch or an unknown op. Matches compares the result with the
  // include flag, so in those cases an include rule fails and an exclude rule holds.
  switch (rule.type) {
    case kRuleExtension:
      return MatchesExtension(rule, hasExtension, extension);
    case kRuleSize:
      if (!file.Fetch()) return false;
      // Strict on both sides: with a rule size of 100, a file of 100 bytes is neither less nor
      // greater.
      if (rule.op == kRuleLessOrBefore) return file.size < rule.size;
      if (rule.op == kRuleGreaterOrAfter) return file.size > rule.size;
      return false;
    case kRuleModified:
      return file.Fetch() && MatchesTime(rule, file.lastWriteTime);
    case kRuleCreated:
      return file.Fetch() && MatchesTime(rule, file.creationTime);
    case kRuleFileName: {
      const size_t slash = path.rfind(L'\\');
      const size_t start = slash == wxString::npos ? 0 : slash + 1;
      return MatchNameList(rule.op, rule.extensions, path, start, path.length() - start);
    }
    case kRuleDirectory:
      return MatchesDirectory(rule, path);
    case kRuleAttributes: {
      if (!file.Fetch()) return false;
      // Attribute rules keep their mask in the size field. With mask 6, attributes 4 satisfy "any"
      // and attributes 1 satisfy "none".
      const DWORD mask = static_cast<DWORD>(rule.size);
      if (rule.op == kRuleHasAny) return (file.attributes & mask) != 0;
      if (rule.op == kRuleHasNone) return (file.attributes & mask) == 0;
      return false;
    }
    default:
      return false;
  }
}

BackupSetRule MakeRule(int32_t group, bool include, int32_t type, int32_t op) {
  BackupSetRule rule;
  rule.and_op_group = group;
  rule.include = include;
  rule.type = type;
  rule.op = op;
  return rule;
}

// Shared by formatting and parsing: a value is quoted exactly when it is empty or holds one of the
// characters the parser splits on, so both must use the same set.
const wchar_t kValueSeparators[] = L" \t\r\n";

}  // namespace

// The clock is read once so that both dates agree. This needs start_date to be declared ahead of
// end_date, as members are initialised in declaration order.
BackupSetRule::BackupSetRule() : start_date(wxDateTime::UNow()), end_date(start_date) {}

// Items are written without the dot, "txt" and not ".txt", since they are compared with the text
// after it.
BackupSetRule MakeExtensionRule(int32_t group, bool include, const wxArrayString& extensions) {
  BackupSetRule rule = MakeRule(group, include, kRuleExtension, kRuleEquals);
  rule.extensions = extensions;
  return rule;
}

BackupSetRule MakeSizeRule(int32_t group, bool include, int32_t op, int64_t size) {
  BackupSetRule rule = MakeRule(group, include, kRuleSize, op);
  rule.size = size;
  return rule;
}

// The end date keeps its construction time here, so a range belongs in MakeDateRangeRule.
BackupSetRule MakeDateRule(int32_t group, bool include, int32_t type, int32_t op, const wxDateTime& date) {
  BackupSetRule rule = MakeRule(group, include, type, op);
  rule.start_date = date;
  return rule;
}

// With `from` later than `to`, no time can match.
BackupSetRule MakeDateRangeRule(int32_t group, bool include, int32_t type, const wxDateTime& from,
                                const wxDateTime& to) {
  BackupSetRule rule = MakeRule(group, include, type, kRuleBetween);
  rule.start_date = from;
  rule.end_date = to;
  return rule;
}

BackupSetRule MakeNameRule(int32_t group, bool include, int32_t type, const wxArrayString& names, int32_t op) {
  BackupSetRule rule = MakeRule(group, include, type, op);
  rule.extensions = names;
  return rule;
}

BackupSetRule MakeAttributeRule(int32_t group, bool include, int32_t op, uint32_t mask) {
  BackupSetRule rule = MakeRule(group, include, kRuleAttributes, op);
  // Widened from unsigned, so a mask with its top bit set stays positive and casts back unchanged
  // in RawResult.
  rule.size = static_cast<int64_t>(mask);
  return rule;
}

// Matches skips a rule that fails this test as if it were absent, instead of letting it fail its
// group.
bool IsEvaluableRule(const BackupSetRule& rule) {
  switch (rule.type) {
    case kRuleExtension:
    case kRuleSize:
    case kRuleFileName:
    case kRuleDirectory:
    case kRuleAttributes:
      return true;
    case kRuleModified:
    case kRuleCreated:
      return rule.op >= kRuleEquals && rule.op <= kRuleBetween;
    default:
      return false;
  }
}

// --- The list ------------------------------------------------------------------

BackupSetRuleArray::BackupSetRuleArray(const BackupSetRuleArray& other) { Append(other); }

BackupSetRuleArray& BackupSetRuleArray::operator=(const BackupSetRuleArray& other) {
  // Without this test, Clear would empty the source before it is copied.
  if (this == &other) return *this;
  Clear();
  Append(other);
  return *this;
}

void BackupSetRuleArray::Add(const BackupSetRule& rule, size_t count) {
  for (size_t i = 0; i < count; ++i) m_rules.push_back(std::make_unique<BackupSetRule>(rule));
}

void BackupSetRuleArray::Append(const BackupSetRuleArray& other) {
  // Counted first, so that appending a list to itself copies it once.
  const size_t count = other.m_rules.size();
  // Each rule has its own heap allocation, so the reference stays good when a self-append makes
  // the vector grow.
  for (size_t i = 0; i < count; ++i) Add(*other.m_rules[i]);
}

void BackupSetRuleArray::Clear() { m_rules.clear(); }

bool BackupSetRuleArray::Matches(const wxString& path, StatMachine* provider) const {
  // The index of the first evaluable rule at or after `from`; the count when
  // there is none.
  auto nextEvaluable = [this](size_t from) {
    while (from < m_rules.size() && !IsEvaluableRule(*m_rules[from])) ++from;
    return from;
  };
  size_t i = nextEvaluable(0);
  // A list with nothing to evaluate takes every file.
  if (i == m_rules.size()) return true;

  RuleFileAttributes file(path, provider);
  wxString extension;
  const bool hasExtension = ExtensionOf(path, &extension);

  // Groups are runs of equal group numbers: "and" within, "or" between.
  bool groupHolds = true;
  while (i < m_rules.size()) {
    const BackupSetRule& rule = *m_rules[i];
    // Once one rule fails, the rest of its group is not evaluated, but the loop still walks over
    // it to find where the next group starts.
    if (groupHolds) groupHolds = RawResult(rule, path, file, hasExtension, extension) == rule.include;
    const size_t next = nextEvaluable(i + 1);
    // Compared with the next evaluable rule, so a skipped one never splits a group. Group numbers
    // 1, 1, 2 with outcomes true, false, true fail the first group and succeed on the second;
    // numbers 1, 2, 1 make three groups.
    const bool groupEnds = next == m_rules.size() || m_rules[next]->and_op_group != rule.and_op_group;
    i = next;
    if (!groupEnds) continue;
    if (groupHolds) return true;
    groupHolds = true;
  }
  return false;
}

// --- Names and attributes ---------------------------------------------------------

bool MatchNameList(int32_t op, const wxArrayString& names, const wxString& text, size_t start, size_t length) {
  // The start is clamped first, so the subtraction below cannot wrap.
  if (start > text.length()) start = text.length();
  if (length > text.length() - start) length = text.length() - start;

  bool equal = false;
  bool begins = false;
  bool ends = false;
  for (const wxString& item : names) {
    const size_t itemLength = item.length();
    if (SameAsciiText(item, text, start, length)) equal = true;
    // Longer items are left out because the start of the tail would be miscounted. For "report" at
    // 3 with length 6, the item "ort" is compared from 3 + 6 - 3 = 6.
    if (itemLength <= length) {
      if (SameAsciiText(item, text, start, itemLength)) begins = true;
      if (SameAsciiText(item, text, start + length - itemLength, itemLength)) ends = true;
    }
  }
  // The "none" forms negate the result over the whole list, so an empty list satisfies them and
  // fails the others.
  switch (op) {
    case kRuleEquals:
      return equal;
    case kRuleEqualsNone:
      return !equal;
    case kRuleBeginsWith:
      return begins;
    case kRuleBeginsWithNone:
      return !begins;
    case kRuleEndsWith:
      return ends;
    case kRuleEndsWithNone:
      return !ends;
    default:
      return false;
  }
}

bool StatRuleFile(const wxString& path, StatMachine* provider, int64_t* size, wxDateTime* creationTime,
                  wxDateTime* lastWriteTime, DWORD* attributes) {
  const WIN32_FILE_ATTRIBUTE_DATA* data = provider->Stat(path);
  // Zero attributes count as a failed lookup, and the outputs are then left untouched. On success
  // the size joins two halves: high 1 and low 5 give 4294967301.
  if (data == nullptr || data->dwFileAttributes == 0) return false;
  *size = static_cast<int64_t>((static_cast<uint64_t>(data->nFileSizeHigh) << 32) + data->nFileSizeLow);
  *creationTime = FileTimeToDateTime(data->ftCreationTime);
  *lastWriteTime = FileTimeToDateTime(data->ftLastWriteTime);
  *attributes = data->dwFileAttributes;
  return true;
}

// --- The one-text form -----------------------------------------------------------

wxString FormatRuleValueList(const wxArrayString& values) {
  // The values a, "b c" and an empty one become a "b c" "", with one space between them.
  wxString text;
  for (size_t i = 0; i < values.GetCount(); ++i) {
    const wxString& value = values[i];
    if (i > 0) text += L' ';
    // Quoted when reading it back would otherwise split it or drop it.
    if (value.empty() || value.find_first_of(kValueSeparators) != wxString::npos) {
      text += L'"' + value + L'"';
    } else {
      text += value;
    }
  }
  return text;
}

wxArrayString ParseRuleValueList(const wxString& text) {
  wxArrayString values;
  TokenizeQuoted(values, text, kValueSeparators, L'"', true);
  return values;
}
