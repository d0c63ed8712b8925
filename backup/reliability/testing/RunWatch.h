// What a reliability test sees of one run of the service while it goes: the
// progress the service broadcasts over its pipe and the lines the test
// server writes into its request log, counted from the run's own start
// message on, and one action taken at the moment the run reaches a chosen
// point of its progress.
//
// The action runs on the thread that delivered the message or the line that
// completed the point (the pipe client's thread or the request log's
// follower), before that thread looks at anything else, so a kill comes as
// close to the point as the delivery allows rather than when a test thread
// next wakes up.
#pragma once

#include "common/transport/PipeMessage.h"
#include "common/transport/PipeMessageCodes.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace reliability_testing {

// The run's progress as far as it has come. A backup's counts start with its
// kBackupStarted message, a restore's with its kRestoreStarted: what arrives
// before that (the end of the run before, a state snapshot) is not counted.
struct RunProgress {
  bool started = false;
  std::map<int32_t, int> messages;  // by generic code
  int received = 0;                 // every message and line counted
  // The prepare stage: files whose preparing was reported, the last one's name.
  int prepareFiles = 0;
  std::string lastPrepared;
  // The upload: files whose sending began, the last one's name, and the
  // bytes the upload reported from its first batch on (an interrupted run's
  // bytes, reported before the upload, do not count).
  bool uploading = false;
  int sendFiles = 0;
  std::string lastSent;
  int64_t sentBytes = 0;
  // The recording of confirmed batches (a kRecordingStarted that follows a
  // kBatchConfirmed) and the run's own recording steps after its stages
  // (the databases, then the history row).
  int confirmedBatches = 0;
  int batchRecordings = 0;
  int batchRecordingsEnded = 0;
  int runRecordings = 0;
  bool backupEnded = false;
  // A restore's files and decoded bytes.
  int restoreFiles = 0;
  int64_t restoredBytes = 0;
  bool restoreEnded = false;
  // The server's request log: upload commands with their patch lists
  // ("backup2 <n> files"), committed batches, files served by a restore.
  int serverUploads = 0;
  int serverCommits = 0;
  int serverRestores = 0;
  // What came last, for a report of where the run was.
  std::string last;

  // The counts in a line, for the report of a point that was not reached.
  std::string Summary() const {
    return "prepared " + std::to_string(prepareFiles) + " files, sent " + std::to_string(sendFiles) + " files (" +
           std::to_string(sentBytes) + " bytes), " + std::to_string(confirmedBatches) + " batches confirmed, " +
           std::to_string(batchRecordings) + " recorded; server: " + std::to_string(serverUploads) + " uploads, " +
           std::to_string(serverCommits) + " commits, " + std::to_string(serverRestores) +
           " files restored; restore: " + std::to_string(restoreFiles) + " files, " + std::to_string(restoredBytes) +
           " bytes; last: " + last;
  }
};

class RunWatch {
 public:
  using Point = std::function<bool(const RunProgress&)>;
  using Action = std::function<void()>;

  // Watches the next run from its start message (`startCode`): the counts
  // begin again, and `action` runs once, at the moment `point` holds. A
  // null point only counts.
  void Arm(int32_t startCode, Point point, Action action) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_progress = RunProgress();
    m_atFire = RunProgress();
    m_startCode = startCode;
    m_point = std::move(point);
    m_action = std::move(action);
    m_fired = false;
    m_awaitingRecording = false;
    m_inBatchRecording = false;
    m_changed.notify_all();
  }
  // Stops acting; the counts go on.
  void Disarm() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_point = nullptr;
    m_action = nullptr;
  }

  // From the pipe client's thread.
  void OnPipeMessage(const PipeMessageBase& message) {
    if (message.GetClassId() != PipeClassId::kPipeMessage) return;
    const auto& generic = static_cast<const PipeMessage&>(message);
    std::lock_guard<std::mutex> hold(m_lock);
    const int32_t code = generic.GetCode();
    if (!m_progress.started) {
      if (code != m_startCode) return;
      m_progress.started = true;
    }
    RunProgress& p = m_progress;
    ++p.messages[code];
    ++p.received;
    const std::string text(generic.GetText().utf8_str());
    p.last = "message " + std::to_string(code) + " " + std::to_string(generic.GetValue64()) +
             (text.empty() ? "" : " ") + text;
    switch (code) {
      case PipeCode::kPrepareFile:
        ++p.prepareFiles;
        p.lastPrepared = text;
        break;
      case PipeCode::kBatchUploadStarted:
        p.uploading = true;
        break;
      case PipeCode::kSendFile:
        ++p.sendFiles;
        p.lastSent = text;
        break;
      case PipeCode::kSendProgress:
        if (p.uploading) p.sentBytes += generic.GetValue64();
        break;
      case PipeCode::kBatchConfirmed:
        ++p.confirmedBatches;
        m_awaitingRecording = true;
        break;
      case PipeCode::kRecordingStarted:
        if (m_awaitingRecording) {
          ++p.batchRecordings;
          m_inBatchRecording = true;
        } else {
          ++p.runRecordings;
        }
        m_awaitingRecording = false;
        break;
      case PipeCode::kRecordingEnded:
        if (m_inBatchRecording) ++p.batchRecordingsEnded;
        m_inBatchRecording = false;
        break;
      case PipeCode::kBackupEnded:
        p.backupEnded = true;
        break;
      case PipeCode::kRestoreFile:
        ++p.restoreFiles;
        break;
      case PipeCode::kRestoreProgress:
        p.restoredBytes += generic.GetValue64();
        break;
      case PipeCode::kRestoreEnded:
        p.restoreEnded = true;
        break;
      default:
        break;
    }
    Reached();
  }

  // From the request log's follower: one line without its line feed.
  void OnServerLine(const std::string& line) {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_progress.started) return;
    RunProgress& p = m_progress;
    const size_t space = line.find(' ');
    if (space == std::string::npos || line.compare(0, 5, "data#") != 0) return;
    const std::string text = line.substr(space + 1);
    if (IsUploadLine(text)) ++p.serverUploads;
    else if (text.rfind("committed ", 0) == 0) ++p.serverCommits;
    else if (IsServedRestoreLine(text)) ++p.serverRestores;
    else return;
    ++p.received;
    p.last = "server " + text;
    Reached();
  }

  RunProgress Progress() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_progress;
  }
  // The progress at the moment the action ran.
  RunProgress ProgressWhenFired() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_atFire;
  }
  // Waits (at most `patience`) until the action has run or the condition
  // holds of the progress; whether the action ran.
  [[nodiscard]] bool WaitForFireOr(const Point& condition, std::chrono::milliseconds patience) {
    std::unique_lock<std::mutex> hold(m_lock);
    m_changed.wait_for(hold, patience, [&] { return m_fired || condition(m_progress); });
    return m_fired;
  }
  // Waits until nothing new has come for `quiet` (at most `patience` in
  // all): what was on its way to the test when a process stopped has come.
  void WaitForQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds patience) {
    const auto end = std::chrono::steady_clock::now() + patience;
    std::unique_lock<std::mutex> hold(m_lock);
    for (;;) {
      const int seen = m_progress.received;
      const bool changed = m_changed.wait_for(hold, quiet, [&] { return m_progress.received != seen; });
      if (!changed || std::chrono::steady_clock::now() >= end) return;
    }
  }

 private:
  static bool IsUploadLine(const std::string& text) {
    // "backup2 <n> files" once the patch list is read; the credential line
    // before it is "backup2 <redacted>...".
    for (const char* command : {"backup2 ", "backup "}) {
      const std::string start(command);
      if (text.rfind(start, 0) != 0) continue;
      const size_t digits = text.find_first_not_of("0123456789", start.size());
      return digits != start.size() && digits != std::string::npos &&
             text.compare(digits, std::string::npos, " files") == 0;
    }
    return false;
  }
  // "restore <path> at <time>" for a file the server sends.
  static bool IsServedRestoreLine(const std::string& text) {
    if (text.rfind("restore ", 0) != 0 || text.rfind("restore served ", 0) == 0) return false;
    const size_t at = text.rfind(" at ");
    if (at == std::string::npos) return false;
    return text.find(": not held", at) == std::string::npos;
  }

  // Under the lock, after each counted message or line.
  void Reached() {
    if (!m_fired && m_point && m_point(m_progress)) {
      m_fired = true;
      m_atFire = m_progress;
      if (m_action) m_action();
    }
    m_changed.notify_all();
  }

  mutable std::mutex m_lock;
  std::condition_variable m_changed;
  RunProgress m_progress;
  RunProgress m_atFire;
  int32_t m_startCode = PipeCode::kBackupStarted;
  Point m_point;
  Action m_action;
  bool m_fired = false;
  bool m_awaitingRecording = false;
  bool m_inBatchRecording = false;
};

}  // namespace reliability_testing
