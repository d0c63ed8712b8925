// The volume filters and the operations Linux's changes become.
#include "filter/VolumeAttachment.h"

#include "filter/DebugTrace.h"
#include "filter/DriverLogRecord.h"
#include "filter/FilterResults.h"
#include "filter/FilterRuleTable.h"
#include "filter/WideText.h"

namespace {

using platform::changewatch::AttachedVolume;
using platform::changewatch::Change;

// Reaching this empties the whole set of recorded names. The cost is that a file already recorded
// can be recorded once more.
constexpr size_t kRecordedLimit = 65536;

using wide_text::Utf16Of;

std::wstring Wide(const KWCHAR* text, ULONGLONG length) { return wide_text::WideOf(text, static_cast<size_t>(length)); }

// Walks the rule tree depth first and adds one path for each node with nothing below it. A node
// "Data" holding only "Logs" gives "\Data\Logs" and no entry for "\Data". The nodes are read in
// place, so the caller holds the filter table lock.
void CollectTrees(FilterRuleTable* table, const std::wstring& device, const std::wstring& path,
                  std::vector<std::pair<std::wstring, std::wstring>>& trees) {
  for (ULONG b = 0; b < table->capacity; ++b) {
    for (FilterRuleNode* node = table->buckets[b]; node != nullptr; node = node->next) {
      const std::wstring name = Wide(node->name, node->length);
      std::wstring below = path;
      // A node without a name adds no separator; if the whole path stays empty, it is given as
      // "\".
      if (!name.empty()) below += L"\\" + name;
      if (node->childTable == nullptr || node->childTable->count == 0)
        trees.emplace_back(device, below.empty() ? L"\\" : below);
      else
        CollectTrees(node->childTable, device, below, trees);
    }
  }
}

}  // namespace

VolumeAttachment::VolumeAttachment() = default;

VolumeAttachment::~VolumeAttachment() = default;

// Brings the feeds in line with the given volumes: feeds of missing devices go first, then new
// devices get one. A device in both keeps its feed and whatever state that holds. Collecting into
// a set means a device listed twice still gets one feed.
void VolumeAttachment::Attach(const std::vector<AttachedVolume>& volumes) {
  std::set<std::wstring> wanted;
  for (const AttachedVolume& volume : volumes) wanted.insert(volume.device);
  for (auto it = feeds_.begin(); it != feeds_.end();) {
    if (wanted.count(it->first) == 0) {
      QVRTrace(kTraceAttach, "QVRFilter!QVRFastIoDetachDevice: the volume %ws went\n", Utf16Of(it->first).c_str());
      // erase returns the next element, so the iterator is advanced only in the other branch.
      it = feeds_.erase(it);
    } else {
      ++it;
    }
  }
  for (const std::wstring& device : wanted) {
    if (feeds_.count(device) != 0) continue;
    QVRTrace(kTraceAttach, "QVRFilter!QVRAttachToMountedDevice: attaching to %ws\n", Utf16Of(device).c_str());
    feeds_[device] = std::make_unique<OperationFeed>(Utf16Of(device));
  }
}

std::vector<std::wstring> VolumeAttachment::Devices() const {
  std::vector<std::wstring> devices;
  for (const auto& feed : feeds_) devices.push_back(feed.first);
  return devices;
}

// The feed stays owned by the map, and Attach destroys it when its volume goes. Null means the
// volume is not attached; the operations below then deliver nothing.
OperationFeed* VolumeAttachment::FeedOf(const std::wstring& device) {
  auto found = feeds_.find(device);
  return found == feeds_.end() ? nullptr : found->second.get();
}

bool VolumeAttachment::FirstSinceRotation(const std::wstring& device, const std::wstring& path) {
  std::lock_guard<std::mutex> hold(recordedLock_);
  if (recorded_.size() >= kRecordedLimit) recorded_.clear();
  // The insertion succeeds only for a pair not yet in the set, which is the answer: true the first
  // time, false until the name is forgotten or the set is cleared.
  return recorded_.emplace(device, path).second;
}

void VolumeAttachment::Forget(const std::wstring& device, const std::wstring& path) {
  std::lock_guard<std::mutex> hold(recordedLock_);
  recorded_.erase(std::make_pair(device, path));
}

// Every name counts as new afterwards, so a file recorded before is recorded again at its next
// modification.
void VolumeAttachment::LogRotated() {
  std::lock_guard<std::mutex> hold(recordedLock_);
  recorded_.clear();
}

void VolumeAttachment::Create(const std::wstring& device, const std::wstring& path) {
  OperationFeed* feed = FeedOf(device);
  if (feed == nullptr) return;
  // Marks the name: its modifications until the writer closes it are this
  // line's.
  FirstSinceRotation(device, path);
  // A fresh number for each operation. Names are cached per file object, so a reused one could
  // bring up another file's path.
  const ULONG_PTR id = nextFileObject_++;
  const std::u16string name = Utf16Of(path);
  // Nothing is added to the feed or opened beforehand, unlike in the operations below: the create
  // itself carries the name, and FILE_CREATED marks the file as new.
  FilterOperation op;
  op.majorFunction = IRP_MJ_CREATE;
  op.fileObject = id;
  op.fileName = name;
  op.createDisposition = FILE_CREATE;
  op.completionInformation = FILE_CREATED;
  feed->Deliver(op);
  feed->CloseFile(id);
  feed->RemoveFile(name);
}

void VolumeAttachment::Modify(const std::wstring& device, const std::wstring& path) {
  OperationFeed* feed = FeedOf(device);
  if (feed == nullptr) return;
  // Comes after the check for a feed, so a change on a volume that is not attached leaves no mark
  // behind.
  if (!FirstSinceRotation(device, path)) return;
  // A writable section of the file, as a write through a mapping reaches
  // the filter: the file's data changed somewhere, the range is not known.
  // The service compares the file's pages with their stored signatures and
  // sends only those that differ; a CREATE would have it sent whole.
  const ULONG_PTR id = nextFileObject_++;
  const std::u16string name = Utf16Of(path);
  // The file has to exist and be open in the feed before the operation, which names it only by its
  // file object.
  feed->AddFile(name, 0);
  feed->OpenFile(id, name);
  FilterOperation op;
  op.path = FilterOperation::Path::kSectionSync;
  op.fileObject = id;
  op.fsFilterOperation = FS_FILTER_ACQUIRE_FOR_SECTION_SYNCHRONIZATION;
  op.syncType = SyncTypeCreateSection;
  op.pageProtection = PAGE_READWRITE;
  feed->Deliver(op);
  feed->CloseFile(id);
  feed->RemoveFile(name);
}

void VolumeAttachment::Delete(const std::wstring& device, const std::wstring& path) {
  // Done even without a feed: a file made later under this name must not be taken for one already
  // recorded.
  Forget(device, path);
  OperationFeed* feed = FeedOf(device);
  if (feed == nullptr) return;
  const ULONG_PTR id = nextFileObject_++;
  const std::u16string name = Utf16Of(path);
  feed->AddFile(name, 0);
  feed->OpenFile(id, name);
  FilterOperation op;
  op.majorFunction = IRP_MJ_SET_INFORMATION;
  op.fileObject = id;
  op.informationClass = FileDispositionInformation;
  // A delete reaches the filter as a disposition set on an open file, so it needs the same opening
  // and closing as a modification.
  op.deleteFile = TRUE;
  feed->Deliver(op);
  feed->CloseFile(id);
  feed->RemoveFile(name);
}

void VolumeAttachment::Rename(const std::wstring& device, const std::wstring& path, const std::wstring& newPath) {
  Forget(device, path);
  OperationFeed* feed = FeedOf(device);
  if (feed == nullptr) return;
  {
    // The new name's CREATE is in this log.
    std::lock_guard<std::mutex> hold(recordedLock_);
    // This insertion does not look at the limit and may carry the set past it; FirstSinceRotation
    // compares with >=, so it still empties the set.
    recorded_.emplace(device, newPath);
  }
  const ULONG_PTR id = nextFileObject_++;
  const std::u16string name = Utf16Of(path);
  const std::u16string target = Utf16Of(newPath);
  feed->AddFile(name, 0);
  feed->OpenFile(id, name);
  FilterOperation op;
  op.majorFunction = IRP_MJ_SET_INFORMATION;
  op.fileObject = id;
  op.informationClass = FileRenameInformation;
  op.renameTarget = target;
  op.replaceIfExists = TRUE;
  feed->Deliver(op);
  feed->CloseFile(id);
  feed->RemoveFile(name);
  // Both names are taken out, so the feed keeps no file whichever name it has after the rename.
  feed->RemoveFile(target);
}

// The order of the changes matters, because each may set or clear marks the next one reads. A
// create, a modification and a close after writing give one CREATE: the mark it sets stops both
// Modify calls, then the close clears it, and a later modification is recorded.
void VolumeAttachment::Deliver(const std::vector<Change>& changes) {
  for (const Change& change : changes) {
    switch (change.kind) {
      case Change::kOverflow:
        // Events were lost, as when the pending queue is full.
        QVRSetError(filter_result::kResultRecordLimitError, STATUS_BUFFER_OVERFLOW);
        break;
      case Change::kCreate:
        Create(change.device, change.path);
        break;
      case Change::kModify:
        if (!change.directory) Modify(change.device, change.path);
        break;
      case Change::kCloseWrite:
        // The writer is done: its next modification counts again. A close
        // after writing that no modification came before (a write through
        // a mapping) is recorded itself.
        if (!change.directory) Modify(change.device, change.path);
        Forget(change.device, change.path);
        break;
      case Change::kDelete:
        Delete(change.device, change.path);
        break;
      case Change::kRename:
        if (change.newDevice == change.device) {
          Rename(change.device, change.path, change.newPath);
        } else {
          // Two volumes on one Linux file system: gone from one, new on the other.
          Delete(change.device, change.path);
          Create(change.newDevice, change.newPath);
        }
        break;
    }
  }
}

// The table's first level holds the volumes, named by device; the levels below hold path
// components. A volume with no rules below it stands for its whole tree, "\". Without a table the
// list is empty.
std::vector<std::pair<std::wstring, std::wstring>> QVRFilterTableTrees() {
  std::vector<std::pair<std::wstring, std::wstring>> trees;
  FilterDriverState& driver = QVRDriver();
  // Held until the return, since the walk follows pointers into the table. The names are copied
  // into the result, which can be used after the lock is released.
  SpinLockGuard guard(driver.filterTableLock);
  FilterRuleTable* table = driver.filterTable;
  if (table == nullptr) return trees;
  for (ULONG b = 0; b < table->capacity; ++b) {
    for (FilterRuleNode* volume = table->buckets[b]; volume != nullptr; volume = volume->next) {
      const std::wstring device = Wide(volume->name, volume->length);
      if (volume->childTable == nullptr || volume->childTable->count == 0)
        trees.emplace_back(device, L"\\");
      else
        CollectTrees(volume->childTable, device, L"", trees);
    }
  }
  return trees;
}
