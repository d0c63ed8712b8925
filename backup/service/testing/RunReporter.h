// One backup or restore run as the service's pipe notifications tell it,
// written for a reader on the demo's console.
//
// Each notification is printed by its meaning, several to a line, in the
// order they came. The ones that come per file or per batch (hundreds in a
// run) are counted instead and their counts close the run; the byte
// amounts feed one progress line (percent, rate, files, time left);
// Describe gives what the run did: result, files, bytes and time.
// It takes the messages as the test pipe client describes them
// ("<code> <value> <value64> <value2> <text>", see PipeClients.h).
#pragma once

#include "backup/service/testing/DemoConsole.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

class RunReporter {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Kind { kBackup, kRestore };

  // What a run came to: for the driver's checks and the demo's closing table.
  struct Summary {
    std::string name;
    Kind kind = Kind::kBackup;
    // The end's message as described; empty when no end came.
    std::string endMessage;
    int32_t result = -1;
    // The end's bytes and files (for a backup those of its history record).
    int64_t bytes = 0;
    int32_t files = 0;
    // The progress notifications' sums, as they came (a negative send
    // report takes bytes back).
    int64_t prepared = 0;
    int64_t sent = 0;
    int64_t restored = 0;
    double seconds = 0;
  };

  // `name` is the run's name in the closing table; `queuedFiles` the files
  // a restore was asked for (0 for a backup, whose count comes only with
  // its end).
  RunReporter(DemoConsole& console, Kind kind, std::string name, int queuedFiles = 0);

  // Takes the next message; true when it is the run's end.
  bool Take(const std::string& description);
  // Redraws the progress line; called between messages too, so the rate
  // and the time left move while nothing comes.
  void Tick();
  // Prints what is still held back and the counts.
  Summary Finish();

  // What the run did, in a line: its result, files, bytes and time.
  static std::string Describe(const Summary& run);
  // The words for a run's result code.
  static std::string ResultText(int32_t result);
  // A byte count for a reader: "512 B", "80.5 kB", "24.0 MB", "1.20 GB".
  static std::string Bytes(int64_t bytes);

 private:
  // A generic message's fields; `generic` false for a snapshot or a typed
  // message, which keeps its description in `text`.
  struct Fields {
    bool generic = false;
    int32_t code = -1;
    int32_t value = 0;
    int64_t value64 = 0;
    int32_t value2 = 0;
    std::string text;
  };
  static Fields Parse(const std::string& description);

  // The meaning of a message that is printed, empty for one that is only
  // counted or summed.
  std::string Meaning(const Fields& message);
  void Count(const Fields& message);
  void Say(const std::string& phrase);
  void FlushPhrases();
  std::string ProgressText();
  std::vector<std::string> Counts() const;

  DemoConsole& m_console;
  Summary m_summary;
  const int m_queuedFiles;
  const Clock::time_point m_started;
  bool m_ended = false;

  // The amounts the progress line is made of, as the status programs
  // count them: the backup's bytes to send (its totals and what later
  // notices add) or the restore's total, and the bytes done against it.
  int64_t m_total = 0;
  bool m_totalKnown = false;
  // (when, bytes done): the samples the rate is taken over.
  std::deque<std::pair<Clock::time_point, int64_t>> m_samples;
  // How many of each code came.
  std::map<int32_t, int> m_counts;
  // The user-activity slow-downs in force, by their code.
  bool m_prepareThrottled = false;
  bool m_sendThrottled = false;

  // Phrases not printed yet; the newest also shows on the status line.
  std::vector<std::string> m_phrases;
  std::string m_latest;
};

}  // namespace testing_support
