// Rule tables: the hash tables of path components, the rule-file loader
// and the match.
#include "filter/FilterRuleTable.h"

#include "filter/DebugTrace.h"

#include <cstring>

namespace {

// The capacity doubles from here and so stays a power of two: the fifth name takes a table from 4
// buckets to 8, the 65th from 64 to 128.
constexpr ULONG kInitialCapacity = 4;
// An even number, so that a full buffer holds whole characters: 65534 bytes are 32767 of them.
constexpr ULONG kReadBufferBytes = 65534;
constexpr size_t kReadBufferChars = kReadBufferBytes / sizeof(KWCHAR);

// The length is compared before the characters because names have no terminating zero; memcmp
// would otherwise read past the shorter one. Comparing raw code units is what makes letter case
// count.
bool SameName(const FilterRuleNode* node, const KWCHAR* characters, ULONGLONG length, ULONG hash) {
  return node->hash == hash && node->length == length &&
         memcmp(node->name, characters, static_cast<size_t>(length) * sizeof(KWCHAR)) == 0;
}

// Frees the node with everything below it: QVRFreeRuleTable comes back here for the children, one
// level of recursion per path component. The node's next link is not followed, so a caller walking
// a chain must read it first.
void FreeRuleNode(FilterRuleNode* node) {
  if (node->childTable != nullptr) QVRFreeRuleTable(node->childTable);
  if (node->name != nullptr) ExFreePoolWithTag(node->name, kTagNodeName);
  ExFreePoolWithTag(node, kTagNode);
}

// The position of the first character c in [from, end), or end.
size_t FindChar(const KWCHAR* text, size_t from, size_t end, KWCHAR c) {
  while (from < end && text[from] != c) ++from;
  return from;
}

// Gives the node a child table when it has none; false when none can be had.
bool EnsureChildTable(FilterRuleNode* node) {
  // A child table turns a node from a rule for its whole tree into a mere step on the way to
  // narrower rules. Callers therefore check that a node they found is not already such a rule
  // before they come here.
  if (node->childTable == nullptr) node->childTable = QVRNewRuleTable();
  return node->childTable != nullptr;
}

// kRejected ends the load of the whole file. kParsed also covers lines that add nothing, such as
// one that a broader rule already includes.
enum class LineResult { kParsed, kRejected };

// One line of a rule file, its line feed already replaced by a zero.
LineResult ParseRuleLine(FilterRuleTable* root, const KWCHAR* line, size_t length) {
  // Later colons belong to the path: "\V:\a:b" gives the volume "\V" and the path "\a:b".
  size_t colon = FindChar(line, 0, length, u':');
  if (colon == length) {
    QVRTrace(kTraceRuleFiles | kTraceFailures, "QVRFilter!QVRLoadFilterRules: line without a colon: %ws\n", line);
    return LineResult::kRejected;
  }
  const KWCHAR* volume = line;
  size_t volumeLength = colon;
  const KWCHAR* path = line + colon + 1;
  size_t pathLength = length - colon - 1;
  if (volumeLength == 0 || pathLength == 0) {
    QVRTrace(kTraceRuleFiles | kTraceFailures, "QVRFilter!QVRLoadFilterRules: empty volume or path: %ws\n", line);
    return LineResult::kRejected;
  }
  QVRTrace(kTraceRuleFiles, "QVRFilter!QVRLoadFilterRules: line %ws\n", line);
  // Such a line is skipped, not rejected: "C:\a" has the volume "C", adds no rule, and the load
  // goes on with the next line.
  if (volume[0] != u'\\' || path[0] != u'\\') return LineResult::kParsed;

  FilterRuleNode* current = QVRFindRuleNode(root, volume, volumeLength);
  // An existing volume node without a child table names the whole volume, so a narrower line has
  // nothing to add. This must be asked before the node is added, since a new node has no child
  // table either and would look the same.
  if (current != nullptr && current->childTable == nullptr) return LineResult::kParsed;
  if (current == nullptr) current = QVRAddRuleNode(root, volume, volumeLength);
  if (current == nullptr) return LineResult::kParsed;

  // Starts behind the leading backslash. For "\a\b" the first round finds "a" at 1 with end 2, the
  // second "b" at 3 with end 4, which is the path's length and marks the last component.
  size_t position = 1;
  for (;;) {
    size_t end = FindChar(path, position, pathLength, u'\\');
    const KWCHAR* component = path + position;
    size_t componentLength = end - position;
    if (end == pathLength) {
      // The last component: a path ending in "\" (or "\" alone) leaves a
      // node just added without a child table, naming its whole tree.
      if (componentLength == 0) return LineResult::kParsed;
      if (!EnsureChildTable(current)) return LineResult::kParsed;
      FilterRuleNode* found = QVRFindRuleNode(current->childTable, component, componentLength);
      if (found != nullptr) {
        // A broader rule after narrower ones: with "\a\b" loaded, the line "\a" drops the table
        // below "a", and the node now names its whole tree.
        if (found->childTable != nullptr) {
          QVRFreeRuleTable(found->childTable);
          found->childTable = nullptr;
        }
      } else if (QVRAddRuleNode(current->childTable, component, componentLength) != nullptr) {
        QVRTrace(kTraceRuleFiles, "QVRFilter!QVRLoadFilterRules: added a rule\n");
      }
      return LineResult::kParsed;
    }
    if (!EnsureChildTable(current)) return LineResult::kParsed;
    FilterRuleNode* found = QVRFindRuleNode(current->childTable, component, componentLength);
    // A node without a child table on the way down already covers the rest of this path. Going on
    // would give it a table and narrow the broader rule.
    if (found != nullptr && found->childTable == nullptr) return LineResult::kParsed;
    if (found == nullptr) found = QVRAddRuleNode(current->childTable, component, componentLength);
    if (found == nullptr) return LineResult::kParsed;
    current = found;
    // The separator was found before the path's end, so this is at most pathLength; a trailing
    // backslash makes the next component empty.
    position = end + 1;
  }
}

// Frees the table under a pointer when its scope ends without a release.
class TableOwner {
 public:
  explicit TableOwner(FilterRuleTable* table) : table_(table) {}
  ~TableOwner() {
    if (table_ != nullptr) QVRFreeRuleTable(table_);
  }
  TableOwner(const TableOwner&) = delete;
  TableOwner& operator=(const TableOwner&) = delete;
  FilterRuleTable* get() const { return table_; }
  // After this the destructor has nothing to free and the caller owns the tree.
  FilterRuleTable* release() {
    FilterRuleTable* table = table_;
    table_ = nullptr;
    return table;
  }

 private:
  FilterRuleTable* table_;
};

// A block of nonpaged pool that lives as long as its scope and is freed with the tag it was
// allocated with. A failed allocation shows as a null get(), which the user must check.
class PoolBlock {
 public:
  PoolBlock(SIZE_T bytes, ULONG tag) : tag_(tag), block_(ExAllocatePoolWithTag(NonPagedPool, bytes, tag)) {}
  ~PoolBlock() {
    if (block_ != nullptr) ExFreePoolWithTag(block_, tag_);
  }
  PoolBlock(const PoolBlock&) = delete;
  PoolBlock& operator=(const PoolBlock&) = delete;
  PVOID get() const { return block_; }

 private:
  ULONG tag_;
  PVOID block_;
};

// Closes its handle on whichever return path leaves the scope; the handle starts null, which means
// nothing to close.
class KernelFile {
 public:
  KernelFile() = default;
  ~KernelFile() {
    if (handle_ != nullptr) ZwClose(handle_);
  }
  KernelFile(const KernelFile&) = delete;
  KernelFile& operator=(const KernelFile&) = delete;
  PHANDLE out() { return &handle_; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace

// Sums wrap at 32 bits. For "ab": 0 ^ (0 + 97) = 97, then 97 ^ (97 + 98) = 162, which falls in
// bucket 2 of 4. Stored nodes and lookups must use the same function, or names in the table would
// not be found.
ULONG QVRRuleNameHash(const KWCHAR* characters, ULONGLONG length) {
  ULONG h = 0;
  for (ULONGLONG i = 0; i < length; ++i) h = h ^ (h + static_cast<ULONG>(characters[i]));
  return h;
}

FilterRuleTable* QVRNewRuleTable() {
  auto* table = static_cast<FilterRuleTable*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(FilterRuleTable), kTagTable));
  if (table == nullptr) return nullptr;
  table->buckets = static_cast<FilterRuleNode**>(
      ExAllocatePoolWithTag(NonPagedPool, kInitialCapacity * sizeof(FilterRuleNode*), kTagBuckets));
  if (table->buckets == nullptr) {
    ExFreePoolWithTag(table, kTagTable);
    return nullptr;
  }
  // Pool memory comes with arbitrary contents, and a null pointer is what ends a bucket's chain.
  memset(table->buckets, 0, kInitialCapacity * sizeof(FilterRuleNode*));
  table->capacity = kInitialCapacity;
  table->count = 0;
  return table;
}

// Takes a table that is not null and frees the nodes, the tables below them and the table itself.
void QVRFreeRuleTable(FilterRuleTable* table) {
  for (ULONG i = 0; i < table->capacity; ++i) {
    FilterRuleNode* node = table->buckets[i];
    while (node != nullptr) {
      // Read before the node is freed, as the link lies inside it.
      FilterRuleNode* next = node->next;
      FreeRuleNode(node);
      node = next;
    }
  }
  ExFreePoolWithTag(table->buckets, kTagBuckets);
  ExFreePoolWithTag(table, kTagTable);
}

// Copies the characters, because the loader's names point into a read buffer that it overwrites
// with the next read. The new node is in no table yet and belongs to the caller.
FilterRuleNode* QVRNewRuleNode(const KWCHAR* characters, ULONGLONG length) {
  auto* node = static_cast<FilterRuleNode*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(FilterRuleNode), kTagNode));
  if (node == nullptr) return nullptr;
  node->name = static_cast<KWCHAR*>(
      ExAllocatePoolWithTag(NonPagedPool, static_cast<SIZE_T>(length) * sizeof(KWCHAR), kTagNodeName));
  if (node->name == nullptr) {
    ExFreePoolWithTag(node, kTagNode);
    return nullptr;
  }
  memcpy(node->name, characters, static_cast<size_t>(length) * sizeof(KWCHAR));
  node->length = length;
  // Kept so that growing a table can place its nodes anew without reading their names.
  node->hash = QVRRuleNameHash(characters, length);
  node->childTable = nullptr;
  node->next = nullptr;
  return node;
}

FilterRuleNode* QVRFindRuleNode(FilterRuleTable* table, const KWCHAR* characters, ULONGLONG length) {
  ULONG hash = QVRRuleNameHash(characters, length);
  for (FilterRuleNode* node = table->buckets[hash % table->capacity]; node != nullptr; node = node->next)
    if (SameName(node, characters, length, hash)) return node;
  return nullptr;
}

// The new array is obtained before anything is changed, so a failure leaves the table whole and
// usable. Nodes are relinked and not copied; pointers to them stay valid.
int QVRGrowRuleTable(FilterRuleTable* table) {
  ULONG capacity = table->capacity * 2;
  auto* buckets = static_cast<FilterRuleNode**>(
      ExAllocatePoolWithTag(NonPagedPool, capacity * sizeof(FilterRuleNode*), kTagBuckets));
  if (buckets == nullptr) return 1;
  memset(buckets, 0, capacity * sizeof(FilterRuleNode*));
  for (ULONG i = 0; i < table->capacity; ++i) {
    FilterRuleNode* node = table->buckets[i];
    while (node != nullptr) {
      FilterRuleNode* next = node->next;
      // Cut from the old chain first, or the rest of that chain would come along to the new
      // bucket. A node with hash 6 moves from bucket 2 of 4 to bucket 6 of 8.
      node->next = nullptr;
      FilterRuleNode** tail = &buckets[node->hash % capacity];
      while (*tail != nullptr) tail = &(*tail)->next;
      *tail = node;
      node = next;
    }
  }
  ExFreePoolWithTag(table->buckets, kTagBuckets);
  table->buckets = buckets;
  table->capacity = capacity;
  return 0;
}

// Does not look for duplicates; QVRAddRuleNode does that beforehand. When it returns 1 the node is
// not linked and still belongs to the caller.
int QVRInsertRuleNode(FilterRuleTable* table, FilterRuleNode* node) {
  // Growing comes before the bucket is chosen, since the bucket depends on the capacity.
  if (table->count == table->capacity && QVRGrowRuleTable(table) != 0) return 1;
  FilterRuleNode** tail = &table->buckets[node->hash % table->capacity];
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = node;
  ++table->count;
  return 0;
}

// Returns the node that has the name already, with any child table it has, or a new one; null when
// memory runs out.
FilterRuleNode* QVRAddRuleNode(FilterRuleTable* table, const KWCHAR* characters, ULONGLONG length) {
  FilterRuleNode* found = QVRFindRuleNode(table, characters, length);
  if (found != nullptr) return found;
  FilterRuleNode* node = QVRNewRuleNode(characters, length);
  if (node == nullptr) return nullptr;
  if (QVRInsertRuleNode(table, node) != 0) {
    FreeRuleNode(node);
    return nullptr;
  }
  return node;
}

NTSTATUS QVRLoadFilterRules(PCUNICODE_STRING fileName, FilterRuleTable** table) {
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, const_cast<PUNICODE_STRING>(fileName),
                             OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  IO_STATUS_BLOCK ioStatus{};
  KernelFile file;
  // Synchronous access makes each read wait and go on at the file's current position, which is why
  // the reads below pass no offset. The share access of 0 makes the open fail while another handle
  // has the file open for reading.
  NTSTATUS status = ZwCreateFile(file.out(), SYNCHRONIZE | FILE_READ_DATA, &attributes, &ioStatus, nullptr,
                                 FILE_ATTRIBUTE_NORMAL, 0, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT,
                                 nullptr, 0);
  if (!NT_SUCCESS(status)) {
    QVRTrace(kTraceRuleFiles | kTraceFailures, "QVRFilter!QVRLoadFilterRules: cannot open %wZ: %08x\n", fileName,
             static_cast<ULONG>(status));
    return status;
  }
  PoolBlock buffer(kReadBufferBytes, kTagNames);
  if (buffer.get() == nullptr) return STATUS_NO_MEMORY;
  // Frees the half-built tree when a line is rejected; *table is written on success alone.
  TableOwner root(QVRNewRuleTable());
  if (root.get() == nullptr) return STATUS_NO_MEMORY;

  auto* bytes = static_cast<UCHAR*>(buffer.get());
  // Bytes carried over from the previous read: an unfinished line, and the
  // first byte of a character a read split.
  size_t held = 0;
  for (;;) {
    // Rounded down to whole characters. With 3 bytes held there is room for 32765 characters,
    // 65530 bytes.
    size_t roomChars = (kReadBufferBytes - held) / sizeof(KWCHAR);
    if (roomChars == 0) break;
    status = ZwReadFile(file.get(), nullptr, nullptr, nullptr, &ioStatus, bytes + held,
                        static_cast<ULONG>(roomChars * sizeof(KWCHAR)), nullptr, nullptr);
    QVRTrace(kTraceRuleFiles, "QVRFilter!QVRLoadFilterRules: read %08x, %u bytes\n", static_cast<ULONG>(status),
             static_cast<ULONG>(NT_SUCCESS(status) ? ioStatus.Information : 0));
    // The end of the file shows as a failing status or as zero bytes. An unfinished line still
    // held at that point is dropped.
    if (!NT_SUCCESS(status) || ioStatus.Information == 0) break;
    held += ioStatus.Information;
    size_t chars = held / sizeof(KWCHAR);
    auto* text = reinterpret_cast<KWCHAR*>(bytes);
    size_t lineStart = 0;
    for (size_t i = 0; i < chars; ++i) {
      if (text[i] != u'\n') continue;
      // Ends the line for the traces in ParseRuleLine, which print it as zero-terminated text.
      text[i] = 0;
      if (ParseRuleLine(root.get(), text + lineStart, i - lineStart) == LineResult::kRejected) {
        QVRTrace(kTraceRuleFiles | kTraceFailures, "QVRFilter!QVRLoadFilterRules: %wZ is corrupt\n", fileName);
        return STATUS_FILE_CORRUPT_ERROR;
      }
      lineStart = i + 1;
    }
    size_t consumed = lineStart * sizeof(KWCHAR);
    // The ranges can overlap, hence memmove. Moving the text is harmless to the tree because the
    // nodes have copies of their names.
    memmove(bytes, bytes + consumed, held - consumed);
    held -= consumed;
  }
  QVRTrace(kTraceRuleFiles, "QVRFilter!QVRLoadFilterRules: loaded %wZ\n", fileName);
  *table = root.release();
  return STATUS_SUCCESS;
}

// Walks down one component at a time until a node without a child table is met. With the rule
// "\a\b", the path "\a\b\c" matches at "b", while "\a" ends on a node that has a child table and
// does not match.
BOOLEAN QVRRuleTableMatch(FilterRuleTable* table, const KWCHAR* volume, const KWCHAR* path) {
  if (table == nullptr || volume == nullptr || path == nullptr || volume[0] != u'\\' || path[0] != u'\\')
    return FALSE;
  FilterRuleNode* current = QVRFindRuleNode(table, volume, KernelStringLength(volume));
  if (current == nullptr) return FALSE;
  if (current->childTable == nullptr) return TRUE;
  size_t pathLength = KernelStringLength(path);
  size_t position = 1;
  for (;;) {
    size_t end = FindChar(path, position, pathLength, u'\\');
    size_t componentLength = end - position;
    if (end == pathLength) {
      // The path is "\" or ends in a backslash, and no node on the way named a whole tree.
      if (componentLength == 0) return FALSE;
      FilterRuleNode* found = QVRFindRuleNode(current->childTable, path + position, componentLength);
      return found != nullptr && found->childTable == nullptr ? TRUE : FALSE;
    }
    FilterRuleNode* found = QVRFindRuleNode(current->childTable, path + position, componentLength);
    if (found == nullptr) return FALSE;
    if (found->childTable == nullptr) return TRUE;
    current = found;
    position = end + 1;
  }
}

// Takes ownership of the table. The old one is freed after the lock is released: matching runs
// under the same lock, so once the slot has changed no match can still be walking the old tree,
// and the lock is held just for the swap.
void QVRInstallRuleTable(RuleTableKind kind, FilterRuleTable* table) {
  FilterDriverState& driver = QVRDriver();
  KSPIN_LOCK& lock = kind == kFilterTable ? driver.filterTableLock : driver.blacklistTableLock;
  FilterRuleTable*& slot = kind == kFilterTable ? driver.filterTable : driver.blacklistTable;
  FilterRuleTable* old;
  {
    SpinLockGuard guard(lock);
    old = slot;
    slot = table;
  }
  if (old != nullptr) QVRFreeRuleTable(old);
}
