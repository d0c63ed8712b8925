// Attachment to the volumes and the changes delivered on them.
//
// Each attached volume (a disk file system's, platform/change_watch.h) has
// its volume filter: an operation feed with the volume's device name and
// the flag that has its changes recorded. The volume filters follow the
// volume table: the mount table's changes add the new volumes and remove
// those that went.
//
// The changes Linux reports become the operations the filter would have
// seen: a create an open that created the file, a delete a disposition, a
// rename a rename (its RENAME and CREATE lines), an overflow of the
// kernel's queue the last error of a full pending queue (the service's
// pass then fails and recovers). Linux says that a file was modified, not
// which bytes: a modification is recorded as a write through a writable
// section (SECTION_SYNC), the filter's record of a change whose range it
// does not know, which the service answers by comparing the file's pages
// with their stored signatures. A created file keeps its CREATE, a deleted
// or renamed one its DELETE or RENAME, so that a file new at a path is
// never taken for a change of the one that was there. After the CREATE or
// SECTION_SYNC of a name its further modifications add nothing until the
// writer closes it, the log is rotated, or the name is renamed or deleted:
// the service reads the file's content only after the rotation, so the one
// line stands for all of them.
#pragma once

#include "filter/OperationFeed.h"

#include "platform/change_watch.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

class VolumeAttachment {
 public:
  VolumeAttachment();
  ~VolumeAttachment();
  VolumeAttachment(const VolumeAttachment&) = delete;
  VolumeAttachment& operator=(const VolumeAttachment&) = delete;

  // The volume filters for these volumes (new ones attached, gone ones
  // detached).
  void Attach(const std::vector<platform::changewatch::AttachedVolume>& volumes);
  // The changes, in order.
  void Deliver(const std::vector<platform::changewatch::Change>& changes);
  // A rotation switched the log file: every modification counts again.
  void LogRotated();

  // The devices attached now.
  std::vector<std::wstring> Devices() const;

 private:
  OperationFeed* FeedOf(const std::wstring& device);
  void Create(const std::wstring& device, const std::wstring& path);
  void Modify(const std::wstring& device, const std::wstring& path);
  void Delete(const std::wstring& device, const std::wstring& path);
  void Rename(const std::wstring& device, const std::wstring& path, const std::wstring& newPath);
  bool FirstSinceRotation(const std::wstring& device, const std::wstring& path);
  void Forget(const std::wstring& device, const std::wstring& path);

  std::map<std::wstring, std::unique_ptr<OperationFeed>> feeds_;
  std::mutex recordedLock_;
  // Names with a CREATE or SECTION_SYNC line in the current log.
  std::set<std::pair<std::wstring, std::wstring>> recorded_;
  ULONG_PTR nextFileObject_ = 1;
};

// The trees the filter table names, as device and path ("\" for a whole
// volume), for the watches that stand in where fanotify is refused.
std::vector<std::pair<std::wstring, std::wstring>> QVRFilterTableTrees();
