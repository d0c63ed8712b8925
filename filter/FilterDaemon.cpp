// The change monitor as a program: the driver's entry, the attachment to
// the disk volumes, and the loop that carries Linux's changes into the
// filter until the program is told to stop, when the log is flushed with a
// SHUTDOWN marker.
//
// Usage: <prefix>filter [--service NAME] [--service-uid UID] [--inotify]
//   --service      the service key's name (default: the program's name)
//   --service-uid  the account besides root that may open the control device
//   --inotify      watch the filter table's trees with inotify even where
//                  fanotify would be allowed
#include "filter/ControlDevice.h"
#include "filter/DebugTrace.h"
#include "filter/DriverEntry.h"
#include "filter/FilterDriver.h"
#include "filter/FilterLogLine.h"
#include "filter/ServiceKey.h"
#include "filter/VolumeAttachment.h"

#include "platform/change_watch.h"
#include "platform/console.h"
#include "platform/errors.h"

#include <atomic>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace {

// The loop's wait, which the control device's threads wake.
std::atomic<platform::StopSignalWait*> loopWait{nullptr};
std::atomic<VolumeAttachment*> attached{nullptr};
std::atomic<platform::changewatch::ChangeWatcher*> watching{nullptr};
std::atomic<bool> tableChanged{false};

void Wake() {
  if (platform::StopSignalWait* wait = loopWait.load()) wait->Wake();
}

// A rotation asks the loop to take in every change the kernel has queued
// and waits until it has: a change made before the service asked for the
// log goes into that log, however far the loop had fallen behind.
std::mutex drainLock;
std::condition_variable drained;
uint64_t drainsAsked = 0;
uint64_t drainsDone = 0;
bool looping = true;

// The bound of a rotation's wait for the loop. The loop takes in a backlog
// of the whole file system's events (every process's writes, not only the
// backup set's), which on a loaded machine takes many seconds; a rotation
// that went on without it would hand the service a log short of changes
// made before it asked, and the run would take those files for unchanged.
// Below the two minutes the service waits for the device's answer, so that
// the rotation still answers.
constexpr auto kRotationDrainBound = std::chrono::seconds(90);

void BeforeRotation() {
  std::unique_lock<std::mutex> lock(drainLock);
  if (!looping) return;
  const uint64_t asked = ++drainsAsked;
  Wake();
  // Bounded: a loop that can't answer at all leaves the rotation to what it
  // has.
  drained.wait_for(lock, kRotationDrainBound, [&] { return drainsDone >= asked || !looping; });
}

// Reads and delivers what the kernel holds now: at least as many bytes of
// the queue as it held when called, whatever comes in behind them. The
// queue is read in the order it was filled, so every change made before
// the call is delivered; a time bound instead would cut a backlog short
// while other writers keep the queue from ever running dry.
void Drain(platform::changewatch::ChangeWatcher& watcher, VolumeAttachment& attachment,
           std::vector<platform::changewatch::Change>& changes) {
  const size_t owed = watcher.Pending();
  size_t taken = 0;
  for (;;) {
    platform::StopSignalWait::Watched pending;
    pending.descriptor = watcher.Descriptor();
    platform::StopSignalWait::Look(&pending, 1);
    if (!pending.ready) break;
    changes.clear();
    const size_t read = watcher.Read(changes);
    attachment.Deliver(changes);
    taken += read;
    // A read that took nothing of a readable queue would take nothing the
    // next time either.
    if (taken >= owed || read == 0) break;
  }
}

// At the end of a rotation, when no pass holds the old log any more: a
// name recorded from now on is recorded in the new log.
void AfterRotation() {
  if (platform::changewatch::ChangeWatcher* watcher = watching.load()) watcher->LogRotated();
  if (VolumeAttachment* attachment = attached.load()) attachment->LogRotated();
}

void AfterFilterTable() {
  tableChanged = true;
  Wake();
}

std::u16string Utf16OfAscii(const std::string& text) { return std::u16string(text.begin(), text.end()); }

bool SameVolumes(const std::vector<platform::changewatch::AttachedVolume>& a,
                 const std::vector<platform::changewatch::AttachedVolume>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].device != b[i].device || a[i].linuxRoot != b[i].linuxRoot || a[i].markPoint != b[i].markPoint)
      return false;
  return true;
}

int Usage(const char* program) {
  std::fprintf(stderr, "usage: %s [--service NAME] [--service-uid UID] [--inotify]\n", program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::setlocale(LC_ALL, "C.UTF-8")) std::setlocale(LC_ALL, "");
  std::string program = argv[0];
  const size_t slash = program.rfind('/');
  std::string service = slash == std::string::npos ? program : program.substr(slash + 1);
  unsigned serviceUid = 0;
  bool forceInotify = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--service" && i + 1 < argc) {
      service = argv[++i];
    } else if (arg == "--service-uid" && i + 1 < argc) {
      char* end = nullptr;
      const unsigned long uid = std::strtoul(argv[++i], &end, 10);
      if (end == nullptr || *end != 0) return Usage(argv[0]);
      serviceUid = static_cast<unsigned>(uid);
    } else if (arg == "--inotify") {
      forceInotify = true;
    } else {
      return Usage(argv[0]);
    }
  }

  // The stop signals arrive through the loop, not as handlers: taken
  // before any other thread starts, so that none of them sees one. The wait
  // lives as long as the process, since those threads may wake it until
  // the end.
  static platform::StopSignalWait wait;
  if (!wait.Valid()) {
    std::fprintf(stderr, "%s: the stop signals can't be waited for (error %u)\n", argv[0],
                 static_cast<unsigned>(GetLastError()));
    return 1;
  }
  loopWait = &wait;

  FilterDriverInstance instance;
  const std::u16string keyPath = ServiceKeyPath(Utf16OfAscii(service));
  UNICODE_STRING registryPath;
  registryPath.Buffer = const_cast<KWCHAR*>(keyPath.data());
  registryPath.Length = static_cast<USHORT>(keyPath.size() * sizeof(KWCHAR));
  registryPath.MaximumLength = registryPath.Length;
  QVRSetControlHooks(BeforeRotation, AfterRotation, AfterFilterTable);
  const NTSTATUS entry = DriverEntry(instance, &registryPath, serviceUid);
  if (!NT_SUCCESS(entry)) {
    std::fprintf(stderr, "%s: the driver did not load (%08x)\n", argv[0], static_cast<unsigned>(entry));
    return 1;
  }

  std::unique_ptr<platform::changewatch::ChangeWatcher> watcher;
  if (!forceInotify) watcher = platform::changewatch::OpenFanotifyWatcher();
  if (!watcher) {
    watcher = platform::changewatch::OpenInotifyWatcher();
    if (!watcher) {
      std::fprintf(stderr, "%s: neither fanotify nor inotify can be had\n", argv[0]);
      QVRDeleteControlDevice();
      return 1;
    }
  }
  std::fprintf(stderr, "%s: watching with %s\n", argv[0], watcher->UsesFanotify() ? "fanotify" : "inotify");
  VolumeAttachment attachment;
  attached = &attachment;
  watching = watcher.get();
  watcher->Refresh();
  attachment.Attach(watcher->Volumes());
  if (!watcher->UsesFanotify()) watcher->WatchTrees(QVRFilterTableTrees());
  platform::changewatch::MountTableWatch mounts;
  // Attached: the device takes opens.
  QVRControlDeviceReady();

  std::vector<platform::changewatch::Change> changes;
  auto lastVolumeCheck = std::chrono::steady_clock::now();
  for (;;) {
    platform::StopSignalWait::Watched watched[2];
    watched[0].descriptor = watcher->Descriptor();
    watched[1].descriptor = mounts.Descriptor();
    watched[1].urgent = true;
    if (!wait.Wait(watched, 2, 1000)) break;
    if (watched[0].ready) {
      changes.clear();
      watcher->Read(changes);
      attachment.Deliver(changes);
    }
    uint64_t asked;
    {
      std::lock_guard<std::mutex> lock(drainLock);
      asked = drainsAsked;
    }
    if (asked > drainsDone) {
      Drain(*watcher, attachment, changes);
      std::lock_guard<std::mutex> lock(drainLock);
      drainsDone = asked;
      drained.notify_all();
    }
    if (tableChanged.exchange(false) && !watcher->UsesFanotify()) watcher->WatchTrees(QVRFilterTableTrees());
    // The wait above took the mount table's change, if there was one.
    bool refresh = mounts.Changed(watched[1].events);
    const auto now = std::chrono::steady_clock::now();
    if (!refresh && now - lastVolumeCheck > std::chrono::seconds(5)) {
      lastVolumeCheck = now;
      refresh = !SameVolumes(platform::changewatch::AttachedVolumes(), watcher->Volumes());
    }
    if (refresh) {
      watcher->Refresh();
      attachment.Attach(watcher->Volumes());
    }
  }

  {
    std::lock_guard<std::mutex> lock(drainLock);
    looping = false;
    drained.notify_all();
  }
  // What is still queued by the kernel goes in before the log is closed.
  Drain(*watcher, attachment, changes);
  QVRDeleteControlDevice();
  attached = nullptr;
  watching = nullptr;
  QVRShutdownFlush();
  return 0;
}
