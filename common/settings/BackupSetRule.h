// The rules of a backup set: which files below its selected folders the set
// takes.
//
// A rule tests one property of a file (extension, size, a time, the file
// name, an enclosing folder name, attributes); include false inverts the
// test. Consecutive rules with the same group number form a group that
// matches when all its rules do, and a list matches a file when any group
// does. The fields bear the column names of the rules table, one rule per
// row; an attribute rule keeps its mask in the size column.
//
// A list may hold rules this version can't evaluate (a kind it doesn't know,
// or a time rule with a comparison it doesn't know), kept so that they are
// written back unchanged. The list is evaluated as if they were not there.
//
// Attributes, sizes and times are read only through a StatMachine, so a
// caching provider can serve a whole directory walk.
#pragma once

#include "common/foundation/StatMachine.h"

#include <wx/arrstr.h>
#include <wx/datetime.h>
#include <wx/string.h>

#include <cstdint>
#include <memory>
#include <vector>

// Rule kinds (the type column).
enum BackupSetRuleType : int32_t {
  kRuleExtension = 0,
  kRuleSize = 1,
  kRuleModified = 2,   // last write time
  kRuleCreated = 3,    // creation time
  kRuleFileName = 4,
  kRuleDirectory = 5,
  kRuleAttributes = 6,
};

// Comparisons (the operator column).
enum BackupSetRuleOperator : int32_t {
  kRuleEquals = 0,
  kRuleLessOrBefore = 1,
  kRuleGreaterOrAfter = 2,
  kRuleBetween = 3,  // bounds included
  kRuleEqualsNone = 4,
  kRuleBeginsWith = 5,
  kRuleBeginsWithNone = 6,
  kRuleEndsWith = 7,
  kRuleEndsWithNone = 8,
  kRuleHasAny = 9,    // shares a bit with the mask
  kRuleHasNone = 10,  // shares no bit with the mask
};

// Set on the operator of a directory rule that tests every enclosing
// folder, not only the one that holds the file. The operator then reads as
// a negative number.
constexpr int32_t kRuleRecursive = INT32_MIN;

struct BackupSetRule {
  // An extension rule with an empty list; dates are the moment of making.
  BackupSetRule();
  BackupSetRule(const BackupSetRule& other) = default;
  BackupSetRule& operator=(const BackupSetRule& other) = default;

  bool include = true;
  int32_t type = kRuleExtension;
  int32_t op = kRuleEquals;  // the operator column
  // Extensions without the dot, or file or folder names.
  wxArrayString extensions;
  // Bytes of a size rule, the attribute mask of an attribute rule, else -1.
  int64_t size = -1;
  // Always valid date-times, also where the kind does not compare them:
  // the store writes both columns of every rule.
  wxDateTime start_date;
  wxDateTime end_date;
  int32_t and_op_group = 0;
};

BackupSetRule MakeExtensionRule(int32_t group, bool include, const wxArrayString& extensions);
BackupSetRule MakeSizeRule(int32_t group, bool include, int32_t op, int64_t size);
// type kRuleModified or kRuleCreated, op before or after.
BackupSetRule MakeDateRule(int32_t group, bool include, int32_t type, int32_t op, const wxDateTime& date);
BackupSetRule MakeDateRangeRule(int32_t group, bool include, int32_t type, const wxDateTime& from,
                                const wxDateTime& to);
// type kRuleFileName or kRuleDirectory; for a directory rule op may carry
// kRuleRecursive.
BackupSetRule MakeNameRule(int32_t group, bool include, int32_t type, const wxArrayString& names, int32_t op);
// op kRuleHasAny or kRuleHasNone; the mask is of Windows file attribute bits.
BackupSetRule MakeAttributeRule(int32_t group, bool include, int32_t op, uint32_t mask);

// Whether this version can evaluate the rule: a kind from kRuleExtension to
// kRuleAttributes, and for a time rule a comparison up to kRuleBetween.
bool IsEvaluableRule(const BackupSetRule& rule);

// The ordered rules of one backup set; the order defines the groups. Each
// rule is a separate object owned by the list.
class BackupSetRuleArray {
 public:
  BackupSetRuleArray() = default;
  BackupSetRuleArray(const BackupSetRuleArray& other);
  BackupSetRuleArray& operator=(const BackupSetRuleArray& other);
  ~BackupSetRuleArray() = default;

  // Appends count independent copies of the rule.
  void Add(const BackupSetRule& rule, size_t count = 1);
  // Appends a copy of each rule of the other list, in order.
  void Append(const BackupSetRuleArray& other);
  void Clear();

  size_t GetCount() const { return m_rules.size(); }
  bool IsEmpty() const { return m_rules.empty(); }
  BackupSetRule& operator[](size_t index) { return *m_rules[index]; }
  const BackupSetRule& operator[](size_t index) const { return *m_rules[index]; }

  // Whether the list takes the file at the full path. The rules that can't
  // be evaluated are left out first; the groups are then the runs of equal
  // group numbers among the rest, as if those rules had never been in the
  // list. A list without an evaluable rule (an empty one too) takes every
  // file. Only size, time and attribute rules ask the provider, and
  // only its Stat, at most once per call unless a fetch failed.
  bool Matches(const wxString& path, StatMachine* provider) const;

 private:
  std::vector<std::unique_ptr<BackupSetRule>> m_rules;
};

// The name comparison of file-name and directory rules over the `length`
// characters of the text from `start`, ignoring the case of ASCII letters.
// An empty item begins and ends every text.
bool MatchNameList(int32_t op, const wxArrayString& names, const wxString& text, size_t start, size_t length);

// The size, times and attributes of the file from the provider; false when
// the provider has no attributes for it.
[[nodiscard]] bool StatRuleFile(const wxString& path, StatMachine* provider, int64_t* size, wxDateTime* creationTime,
                  wxDateTime* lastWriteTime, DWORD* attributes);

// The one-text form of a rule's value list, as the rules table and the set
// definition files keep it: items separated by single blanks, an item that
// holds a separator character (or nothing) in double quotes.
wxString FormatRuleValueList(const wxArrayString& values);
// The items of such a text (separators blank, tab, CR and LF; empty
// unquoted items dropped).
wxArrayString ParseRuleValueList(const wxString& text);
