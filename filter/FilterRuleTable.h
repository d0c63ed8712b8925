// The rule files and the rule tables loaded from them.
//
// FilterRulesFile: UTF-16LE text without a byte-order mark, lines ending in
// a line feed (a carriage return stays part of the path; a last line without
// a line feed is ignored), each "volume:path" split at its first colon. A
// line names the tree of its path; "\" names the whole volume.
//
// FilterRuleTable: a hash table of one level of path components; a tree of
// them, the root holding volume names, is the filter table (trees to watch)
// or the blacklist table (trees to ignore within them). A node without a
// child table names its whole tree.
//
// Names are compared exactly, letter case included, and hashed over the
// characters as given: Linux file systems tell names apart by case, and a
// hash that kept case beside a comparison that ignored it would let names
// that differ only in case miss each other.
#pragma once

#include "filter/FilterDriver.h"

struct FilterRuleNode;

struct FilterRuleTable {
  ULONG capacity;
  ULONG count;
  FilterRuleNode** buckets;
};

struct FilterRuleNode {
  KWCHAR* name;  // not zero-terminated
  ULONGLONG length;
  ULONG hash;
  FilterRuleTable* childTable;
  FilterRuleNode* next;
};

ULONG QVRRuleNameHash(const KWCHAR* characters, ULONGLONG length);

FilterRuleTable* QVRNewRuleTable();
void QVRFreeRuleTable(FilterRuleTable* table);
FilterRuleNode* QVRNewRuleNode(const KWCHAR* characters, ULONGLONG length);
FilterRuleNode* QVRFindRuleNode(FilterRuleTable* table, const KWCHAR* characters, ULONGLONG length);
// 0 on success, non-zero when the table cannot grow.
[[nodiscard]] int QVRInsertRuleNode(FilterRuleTable* table, FilterRuleNode* node);
FilterRuleNode* QVRAddRuleNode(FilterRuleTable* table, const KWCHAR* characters, ULONGLONG length);
[[nodiscard]] int QVRGrowRuleTable(FilterRuleTable* table);

// Loads a rule file (an NT path); on success *table is a new tree the
// caller owns. A line without a colon, or with an empty volume or path,
// rejects the whole file with STATUS_FILE_CORRUPT_ERROR.
[[nodiscard]] NTSTATUS QVRLoadFilterRules(PCUNICODE_STRING fileName, FilterRuleTable** table);

// TRUE when the path lies in a tree the table names. Both texts are
// zero-terminated; the caller holds the table's spin lock.
BOOLEAN QVRRuleTableMatch(FilterRuleTable* table, const KWCHAR* volume, const KWCHAR* path);

enum RuleTableKind { kFilterTable, kBlacklistTable };

// Puts a loaded table in force under its spin lock and frees the one it
// replaces (null empties the slot).
void QVRInstallRuleTable(RuleTableKind kind, FilterRuleTable* table);
