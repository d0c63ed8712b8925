// The file changes the change monitor records, as Linux reports them: the
// disk volumes to attach to, the changes on them (fanotify, or inotify where
// fanotify is refused), and the mount table's changes.
//
// - The attached volumes are those of the volume table (volumes.h) whose
//   root lies on a disk file system: never a network, FUSE, pseudo (proc,
//   sysfs ...), overlay or memory (tmpfs, ramfs) file system, as the driver
//   attaches only to disk file systems.
// - fanotify: one filesystem mark with directory handles and names
//   (FAN_REPORT_DFID_NAME) on each file system that holds an attached
//   volume; creates, deletes, renames (one event with both names),
//   modifications and closes after writing. Each change is named by the
//   volume it lies on, the deepest one whose root holds it, and its path
//   there ("\dir\name", each component as the system sees Linux names).
//   Changes on no attached volume are dropped. A directory moved in from
//   another volume, or from none, is reported with what it holds, as made.
//   No descriptor on a marked file system is kept, so it can be unmounted.
//   A change made through a bind mount is named by its path as the marked
//   mount shows it: where the bound directory comes from.
// - inotify: watches on given trees (and on every directory below them up
//   to the file systems mounted inside, followed as directories are made
//   and moved in; a new directory's contents are listed once it is
//   watched); renames are paired by their cookie. A tree's root that goes
//   (deleted, moved away) is waited for on its nearest ancestor and watched
//   again, with what it holds reported as made, once it is back. Setting the
//   trees again keeps the watches that still hold, so no change queued on
//   them is lost; a directory that can't be watched counts as lost events.
// - Either queue's overflow is a change of its own kind (kOverflow): events
//   were lost.
#pragma once

#include "platform/types.h"

#include <memory>
#include <string>
#include <vector>

namespace platform {
namespace changewatch {

struct AttachedVolume {
  std::wstring device;    // \Device\HarddiskVolumeN
  std::string linuxRoot;
  std::string markPoint;  // the mount point of the file system that holds it
};

// The volumes of the volume table on disk file systems.
std::vector<AttachedVolume> AttachedVolumes();
// Whether a mount type is a disk file system's.
bool IsDiskFileSystem(const std::string& type);

struct Change {
  enum Kind { kCreate, kDelete, kRename, kModify, kCloseWrite, kOverflow };
  Kind kind = kCreate;
  bool directory = false;
  std::wstring device;  // empty for kOverflow
  std::wstring path;    // "\dir\name" on the device
  std::wstring newDevice;  // a rename's new name; empty when it left the attached volumes
  std::wstring newPath;
};

class ChangeWatcher {
 public:
  virtual ~ChangeWatcher();
  // The descriptor that is readable while changes are pending.
  virtual int Descriptor() const = 0;
  // Re-reads the volume table and attaches to what it holds now (fanotify:
  // marks the new file systems, inotify: re-resolves the trees).
  virtual void Refresh() = 0;
  // inotify only: the trees to watch, as device and path on it.
  virtual void WatchTrees(const std::vector<std::pair<std::wstring, std::wstring>>& trees) = 0;
  // Appends the pending changes, as many as a few megabytes of the queue
  // hold in one call (the descriptor stays readable while more are
  // pending); never blocks but for a few milliseconds while the second half
  // of a rename is due. Changes made by this process itself (its own log)
  // are left out where the kernel says who made them (fanotify). Returns
  // the bytes of the queue it took, in the measure of Pending.
  virtual size_t Read(std::vector<Change>& changes) = 0;
  // The bytes of events the kernel holds for this watcher now (0 when it
  // can't say). The queue is read in the order it was filled, so once a
  // reader has taken this many, every change made before the call is in.
  virtual size_t Pending() const;
  virtual bool UsesFanotify() const = 0;
  // The change log was rotated: every modification is reported again.
  // (fanotify reports a file's first modification and then ignores its
  // further ones until it is closed after writing, or until this call.)
  virtual void LogRotated() {}
  // The volumes attached at the last refresh.
  virtual std::vector<AttachedVolume> Volumes() const = 0;
};

// fanotify when the kernel allows it (root's CAP_SYS_ADMIN), else null with
// the last error set.
std::unique_ptr<ChangeWatcher> OpenFanotifyWatcher();
// inotify on trees; null with the last error when inotify is unavailable.
std::unique_ptr<ChangeWatcher> OpenInotifyWatcher();

// /proc/self/mountinfo, which is readable with POLLPRI when the mount table
// changed.
class MountTableWatch {
 public:
  MountTableWatch();
  ~MountTableWatch();
  MountTableWatch(const MountTableWatch&) = delete;
  MountTableWatch& operator=(const MountTableWatch&) = delete;
  int Descriptor() const { return fd_; }
  // Whether the table changed since the last call (never blocks). A poll
  // of the descriptor takes the change with it: a caller that polls it
  // passes the events that poll returned.
  bool Changed(short polled = 0);

 private:
  int fd_ = -1;
};

}  // namespace changewatch
}  // namespace platform
