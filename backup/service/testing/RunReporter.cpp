/*
 * Turns the notification texts of one backup or restore into phrases on a console, a progress line
 * and a closing summary. Take parses each text, counts it, holds its words for the next full line,
 * and returns true only for the message that ends this run. Tick, called in between, samples the
 * amount done and shows percentage, rate and time left from those samples. Finish comes last: it
 * closes the progress line, prints the counts and returns the summary, which Describe can put into
 * one sentence. The run's kind, fixed at construction, decides which totals, progress and end
 * message matter.
 */
#include "backup/service/testing/RunReporter.h"

#include "common/foundation/ServiceState.h"
#include "common/transport/PipeMessageCodes.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace testing_support {

namespace {

// What a notification says when it is printed; "{bytes}" stands for its
// value64 as a byte count. A code without words here is only counted or
// summed: the per-file and per-batch ones and the amounts. The starts,
// the ends, the network state and the returns to full speed have words
// of their own (RunReporter::Meaning).
struct CodeWords {
  int32_t code;
  // May hold "{bytes}" once: only the first one is filled in.
  const char* words;
};

// Meaning takes the first entry that matches, and only for codes its switch has not answered
// itself. The two throttled codes pass through the switch to set a flag and still get their words
// here.
constexpr CodeWords kWords[] = {
    {PipeCode::kReservedBackupActive, "a backup is active"},
    {PipeCode::kScanStarted, "scanning the selection"},
    {PipeCode::kScanFinished, "scan done"},
    {PipeCode::kManifestSyncStarted, "synchronising the manifest with the servers"},
    {PipeCode::kManifestReceiving, "receiving the servers' manifest ({bytes})"},
    {PipeCode::kFileStateCheckStarted, "checking the file states against the manifest"},
    {PipeCode::kFileStateCheckSucceeded, "file states match"},
    {PipeCode::kTotalsKnown, "{bytes} to back up"},
    {PipeCode::kDeletionPassStarted, "deletion pass on the servers"},
    {PipeCode::kDeletionPassEnded, "deletion pass done"},
    {PipeCode::kPrepareStageFinished, "prepare stage finished"},
    {PipeCode::kRestoreTotalKnown, "{bytes} to restore"},
    {PipeCode::kPrepareThrottled, "preparing slowed down: the user is active"},
    {PipeCode::kSendThrottled, "sending slowed down: the user is active"},
    {PipeCode::kChangeLogWaitStarted, "waiting for the change monitor's log"},
    {PipeCode::kChangeLogWaitEnded, "log read"},
    {PipeCode::kBandwidthTestStarted, "bandwidth test of {bytes} started"},
    {PipeCode::kBandwidthTestEnded, "bandwidth test ended"},
    {PipeCode::kSnapshotStarted, "taking a shadow-copy snapshot"},
    {PipeCode::kSnapshotDone, "snapshot taken"},
    {PipeCode::kSystemStateRestoreStarted, "system-state restore started"},
    {PipeCode::kSystemStateRestoreEnded, "system-state restore ended"},
    {PipeCode::kSeedReportStarted, "reporting the completed data seed to the servers"},
    {PipeCode::kSeedReportEnded, "seed report done"},
    {PipeCode::kHistoryWritten, "history record written"},
};

// Codes that come once per file, per batch or per amount: counted or
// summed, never printed one by one.
constexpr int32_t kCountedOnly[] = {
    PipeCode::kPrepareFile,      PipeCode::kPrepareFileCleared, PipeCode::kSendFile,
    PipeCode::kSendFileCleared,  PipeCode::kPrepareProgress,    PipeCode::kSendProgress,
    PipeCode::kFileAdded,        PipeCode::kSendTotalGrew,      PipeCode::kBatchUploadStarted,
    PipeCode::kBatchUploadEnded, PipeCode::kRecordingStarted,   PipeCode::kRecordingEnded,
    PipeCode::kBatchSent,        PipeCode::kBatchConfirmed,     PipeCode::kRestoreFile,
    PipeCode::kRestoreFileCleared, PipeCode::kRestoreProgress,  PipeCode::kRestoreTotalGrew,
    PipeCode::kPrepareTotalGrew, PipeCode::kBandwidthTestProgress, PipeCode::kSystemStateRestoreProgress,
};

// The window the rate is taken over: the one the status programs' rates
// are taken over.
constexpr std::chrono::milliseconds kRateWindow{ServiceState::kRateWindowMs};
// A shorter span gives no rate worth showing.
constexpr std::chrono::milliseconds kShortestRateSpan{500};
constexpr char kIndent[] = "   ";
constexpr char kPhraseSeparator[] = ", ";

// Replaces the first occurrence only; a text without it comes back unchanged, so words with no
// marker can go through here too.
std::string Replace(std::string text, const std::string& what, const std::string& with) {
  const size_t at = text.find(what);
  return at == std::string::npos ? text : text.replace(at, what.size(), with);
}

std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", seconds);
  return text;
}

// "m:ss", or "h:mm:ss" from an hour on.
std::string Clockface(int64_t seconds) {
  char text[32];
  // 3725 seconds give "1:02:05" (3725 / 3600 = 1, 62 % 60 = 2, 3725 % 60 = 5); 65 give "1:05".
  if (seconds >= 3600)
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  else
    std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  return text;
}

// Zero takes the plural: "0 files", "1 file", "2 files".
std::string Plural(int count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

// queuedFiles is the file total a restore's progress is set against; a backup's progress does not
// use it. The start time taken here is what Take and Finish measure the run's seconds from.
RunReporter::RunReporter(DemoConsole& console, Kind kind, std::string name, int queuedFiles)
    : m_console(console), m_queuedFiles(queuedFiles), m_started(Clock::now()) {
  m_summary.name = std::move(name);
  m_summary.kind = kind;
  // The run's progress is measured from its own start.
  m_console.EndStatus();
}

// Expects "code value value64 value2 text": "7 0 1500 2 a b" gives 7, 0, 1500, 2 and the text "a
// b". Anything that does not open with four numbers is kept whole as text and not marked generic.
RunReporter::Fields RunReporter::Parse(const std::string& description) {
  Fields fields;
  std::istringstream in(description);
  if (!(in >> fields.code >> fields.value >> fields.value64 >> fields.value2)) {
    // A number too large for its field fails the stream as well and lands here. Numbers read
    // before the failure stay set, so callers must test generic before they use any of them.
    fields.text = description;
    return fields;
  }
  fields.generic = true;
  // The text is the rest after the one space that follows value2; it may
  // hold spaces of its own.
  std::getline(in, fields.text);
  // Nothing after value2 leaves the text empty, hence the test before its first character is read.
  if (!fields.text.empty() && fields.text[0] == ' ') fields.text.erase(0, 1);
  return fields;
}

// Returns true once at most, for the first end message of this run's own kind. Typed messages, and
// the end of a run of the other kind, are told on the console but never end this one.
bool RunReporter::Take(const std::string& description) {
  const Fields message = Parse(description);
  if (!message.generic) {
    // A new connection's first message is the service's whole state.
    Say(message.text.rfind("state", 0) == 0 ? "the pipe reconnected (the service's state)"
                                            : "typed message " + message.text);
    return false;
  }
  Count(message);
  const std::string words = Meaning(message);
  if (!words.empty()) Say(words);
  const int32_t endCode = m_summary.kind == Kind::kBackup ? PipeCode::kBackupEnded : PipeCode::kRestoreEnded;
  // A repeated end message has been counted above, but must not overwrite the summary of the
  // first.
  if (message.code != endCode || m_ended) return false;
  m_ended = true;
  // Describe takes a non-empty endMessage as the sign that the run ended.
  m_summary.endMessage = description;
  m_summary.result = message.value;
  m_summary.bytes = message.value64;
  m_summary.files = message.value2;
  // Fixed at the moment the end arrives, so time spent before Finish is called does not add to the
  // run.
  m_summary.seconds = std::chrono::duration<double>(Clock::now() - m_started).count();
  return true;
}

// Keeps the tallies that Tick, ProgressText and Counts read. Totals and their growth are taken
// only from messages of the run's own kind, so a backup's total cannot disturb a restore's
// percentage; the count per code goes up regardless.
void RunReporter::Count(const Fields& message) {
  ++m_counts[message.code];
  switch (message.code) {
    case PipeCode::kTotalsKnown:
      if (m_summary.kind != Kind::kBackup) break;
      // The known total is assigned, while later growth is added: 1000 followed by a growth of 200
      // makes 1200.
      m_total = message.value64;
      m_totalKnown = true;
      break;
    case PipeCode::kSendTotalGrew:
      if (m_summary.kind == Kind::kBackup) m_total += message.value64;
      break;
    case PipeCode::kRestoreTotalKnown:
      if (m_summary.kind != Kind::kRestore) break;
      m_total = message.value64;
      m_totalKnown = true;
      break;
    case PipeCode::kRestoreTotalGrew:
      if (m_summary.kind == Kind::kRestore) m_total += message.value64;
      break;
    case PipeCode::kPrepareProgress:
      // Progress messages carry increments, not running totals: 300 and then 200 make 500.
      m_summary.prepared += message.value64;
      break;
    case PipeCode::kSendProgress:
      m_summary.sent += message.value64;
      break;
    case PipeCode::kRestoreProgress:
      m_summary.restored += message.value64;
      break;
    default:
      break;
  }
}

// Returns the phrase for a message, or an empty string when nothing is to be printed. It also
// updates the throttle flags, so it must run once per message and in the order they arrive.
std::string RunReporter::Meaning(const Fields& message) {
  switch (message.code) {
    case PipeCode::kBackupStarted: {
      static const char* const kReasons[] = {"", " (asked over the pipe)", " (scheduled)", " (automatic or a retry)"};
      // Guards the index into kReasons; any other value2 gives a plain "backup started".
      const bool known = message.value2 >= 1 && message.value2 <= 3;
      return std::string("backup started") + (known ? kReasons[message.value2] : "");
    }
    case PipeCode::kRestoreStarted:
      return message.value2 ? "restore started (internal)" : "restore started";
    case PipeCode::kBackupEnded:
    case PipeCode::kRestoreEnded:
      // The end of this run gets a line of its own (Describe); the other
      // kind's end is said in passing.
      if (message.code == (m_summary.kind == Kind::kBackup ? PipeCode::kBackupEnded : PipeCode::kRestoreEnded))
        return std::string();
      return std::string(message.code == PipeCode::kBackupEnded ? "a backup" : "a restore") + " ended: " +
             ResultText(message.value);
    case PipeCode::kPrepareThrottled:
      // Remembered so that the next return to full speed is worth saying; the words themselves
      // come from kWords below.
      m_prepareThrottled = true;
      break;
    case PipeCode::kSendThrottled:
      m_sendThrottled = true;
      break;
    case PipeCode::kPrepareFullSpeed:
    case PipeCode::kSendFullSpeed: {
      // Also sent as each stage starts and ends: worth words only after a
      // slow-down.
      bool& throttled = message.code == PipeCode::kPrepareFullSpeed ? m_prepareThrottled : m_sendThrottled;
      if (!throttled) return std::string();
      // A second full-speed message in a row stays silent. Preparing and sending have a flag each,
      // so one recovering says nothing about the other.
      throttled = false;
      return message.code == PipeCode::kPrepareFullSpeed ? "preparing at full speed again"
                                                         : "sending at full speed again";
    }
    case PipeCode::kNetworkStateChanged:
      return std::string("network ") + (message.value64 == 1 ? "connected" : "gone") + ", internet " +
             (message.value2 ? "reachable" : "unreachable");
    case PipeCode::kSystemStateRestoreEnded:
      return "system-state restore ended: " + ResultText(message.value);
    default:
      break;
  }
  for (const CodeWords& entry : kWords) {
    // For kTotalsKnown with a value64 of 1500000 this gives "1.5 MB to back up".
    if (entry.code == message.code) return Replace(entry.words, "{bytes}", Bytes(message.value64));
  }
  if (std::find(std::begin(kCountedOnly), std::end(kCountedOnly), message.code) != std::end(kCountedOnly))
    return std::string();
  // A code this report has no words for still shows, with its fields.
  return "message " + std::to_string(message.code) + " (" + std::to_string(message.value) + " " +
         std::to_string(message.value64) + " " + std::to_string(message.value2) +
         (message.text.empty() ? "" : " " + message.text) + ")";
}

// Holds phrases back so that several share a line, and prints the held ones first when the new one
// would not fit. With phrases of 30 and 20 characters held, the length is 3 + 32 + 22 = 57; at a
// width of 80 a phrase of 22 still fits (79), one of 23 starts a new line. A phrase too long for
// any line is held alone, uncut.
void RunReporter::Say(const std::string& phrase) {
  size_t length = std::string(kIndent).size();
  for (const std::string& held : m_phrases) length += held.size() + std::string(kPhraseSeparator).size();
  if (!m_phrases.empty() && length + phrase.size() > m_console.Width() - 1) FlushPhrases();
  m_phrases.push_back(phrase);
  // Kept apart from the held phrases, so the progress line can still show it after they have been
  // flushed.
  m_latest = phrase;
}

// Does nothing when no phrase is held, so callers need not check and no bare indent is printed.
void RunReporter::FlushPhrases() {
  if (m_phrases.empty()) return;
  std::string line = kIndent;
  for (size_t i = 0; i < m_phrases.size(); ++i) line += (i ? kPhraseSeparator : "") + m_phrases[i];
  m_phrases.clear();
  m_console.Line(line);
}

void RunReporter::Tick() {
  if (m_ended) return;
  const Clock::time_point now = Clock::now();
  // Held between 0 and the total: with 1050 sent of 1000, done is 1000. This keeps the time left
  // from going negative.
  const int64_t done = std::max<int64_t>(
      0, std::min(m_total, m_summary.kind == Kind::kBackup ? m_summary.sent : m_summary.restored));
  // The oldest sample goes only once the one after it is a full window old, so the remaining span
  // still covers the window. Two samples always stay after a slow tick, enough for a rate.
  m_samples.emplace_back(now, done);
  while (m_samples.size() > 2 && now - m_samples[1].first >= kRateWindow) m_samples.pop_front();
  if (m_console.IsTerminal()) {
    m_console.Status(ProgressText());
    return;
  }
  // The log gets progress only once there is an amount to measure it by,
  // and after the lines that came before it.
  if (!m_totalKnown || !m_console.PlainStatusDue()) return;
  FlushPhrases();
  m_console.Status(ProgressText());
}

// Builds the progress line from the latest sample, so Tick must add one first. While the total is
// unknown, a terminal gets the latest phrase and a log gets an empty string.
std::string RunReporter::ProgressText() {
  const bool terminal = m_console.IsTerminal();
  if (!m_totalKnown) return terminal && !m_latest.empty() ? kIndent + m_latest + " ..." : std::string();
  const bool backup = m_summary.kind == Kind::kBackup;
  // Answers an empty run here, which also keeps the division by m_total below from meeting zero.
  if (m_total <= 0) {
    const std::string nothing = std::string(kIndent) + (backup ? "nothing to send" : "nothing to restore");
    return terminal && !m_latest.empty() ? nothing + "  (" + m_latest + ")" : nothing;
  }
  const int64_t done = m_samples.empty() ? 0 : m_samples.back().second;
  // Rounds down: 999 of 1000 shows 99%, and 100% appears only when all is done.
  const int percent = static_cast<int>(std::min<int64_t>(100, done * 100 / m_total));
  // Stays 0, shown as dashes, with fewer than two samples, too short a span, or no progress within
  // the window. Going from 2000000 to 12000000 bytes in 5 seconds gives 2000000, shown as "2.0
  // MB/s".
  double rate = 0;
  if (m_samples.size() > 1) {
    const auto span = m_samples.back().first - m_samples.front().first;
    if (span >= kShortestRateSpan)
      rate = static_cast<double>(m_samples.back().second - m_samples.front().second) /
             std::chrono::duration<double>(span).count();
  }
  std::string text = kIndent;
  char head[16];
  std::snprintf(head, sizeof head, "%3d%%  ", percent);
  text += head;
  text += Bytes(done) + " of " + Bytes(m_total) + (backup ? " sent  " : " restored  ");
  text += rate > 0 ? Bytes(static_cast<int64_t>(rate)) + "/s  " : std::string("-- /s  ");
  // A backup shows its kSendFile messages with no file total; a restore sets its
  // kRestoreFileCleared messages against the queued files.
  if (backup)
    text += Plural(m_counts[PipeCode::kSendFile], "file", "files") + "  ";
  else
    text += std::to_string(m_counts[PipeCode::kRestoreFileCleared]) + " of " +
            Plural(m_queuedFiles, "file", "files") + "  ";
  // The 0.5 rounds to the nearest second: 9000000 bytes left at 2000000 a second are 4.5, shown as
  // "0:05". The test on the rate also prevents a division by zero.
  text += rate > 0 ? Clockface(static_cast<int64_t>(static_cast<double>(m_total - done) / rate + 0.5)) + " left"
                   : std::string("--:-- left");
  if (terminal && !m_latest.empty()) text += "  (" + m_latest + ")";
  return text;
}

std::vector<std::string> RunReporter::Counts() const {
  // Looks codes up with find because operator[] would insert missing ones, which a const method
  // cannot do.
  const auto count = [this](int32_t code) {
    const auto found = m_counts.find(code);
    return found == m_counts.end() ? 0 : found->second;
  };
  std::vector<std::string> counts;
  if (m_summary.kind == Kind::kBackup) {
    const int prepared = count(PipeCode::kPrepareFile), sent = count(PipeCode::kSendFile);
    counts.push_back(prepared == 0 && sent == 0 ? std::string("no file prepared or sent")
                                                : Plural(prepared, "file", "files") + " prepared, " +
                                                      std::to_string(sent) + " sent");
    const int begun = count(PipeCode::kBatchUploadStarted), uploaded = count(PipeCode::kBatchSent),
              confirmed = count(PipeCode::kBatchConfirmed);
    // Three batches begun, sent and confirmed make one phrase; 3, 3 and 2 are spelled out one by
    // one, so an unfinished batch shows. With no batch at all nothing is added.
    if (begun == uploaded && uploaded == confirmed) {
      if (confirmed > 0) counts.push_back(Plural(confirmed, "batch", "batches") + " uploaded and confirmed");
    } else {
      counts.push_back(Plural(begun, "batch upload", "batch uploads") + " begun, " + std::to_string(uploaded) +
                       " sent, " + std::to_string(confirmed) + " confirmed");
    }
  } else {
    counts.push_back(Plural(count(PipeCode::kRestoreFileCleared), "file", "files") + " restored");
  }
  const int recorded = count(PipeCode::kRecordingStarted);
  if (recorded > 0) counts.push_back("results recorded " + Plural(recorded, "time", "times"));
  return counts;
}

// Works from the summary alone. Without an end message the result, files and bytes were never
// filled in, so only the waiting time is given.
std::string RunReporter::Describe(const Summary& run) {
  const bool backup = run.kind == Kind::kBackup;
  const std::string name = backup ? "backup" : "restore";
  if (run.endMessage.empty()) return "the " + name + " did not end: no end came in " + Seconds(run.seconds);
  return name + " ended: " + ResultText(run.result) + ", " + Plural(run.files, "file", "files") + ", " +
         std::to_string(run.bytes) + " bytes" +
         (backup ? " selected, " + Bytes(run.sent) + " sent" : std::string()) + ", " + Seconds(run.seconds);
}

RunReporter::Summary RunReporter::Finish() {
  // The progress line must be closed before ordinary lines follow it.
  m_console.EndStatus();
  // A run that ended keeps the time Take recorded; one that did not is measured up to now.
  if (!m_ended) m_summary.seconds = std::chrono::duration<double>(Clock::now() - m_started).count();
  // The counts join phrases still held from the run, so they may share a line with the last of
  // them.
  for (const std::string& count : Counts()) Say(count);
  FlushPhrases();
  return m_summary;
}

// Each code not listed counts as failed, positive ones too; the number stays in the text so that
// failures can be told apart.
std::string RunReporter::ResultText(int32_t result) {
  const std::string code = "result " + std::to_string(result);
  switch (result) {
    case 0:
      return code + " (success)";
    case -9:
      return code + " (stopped on request)";
    case -29:
      return code + " (stopped for standby)";
    case -30:
      return code + " (stopped with the service)";
    default:
      return code + " (failed)";
  }
}

// Uses decimal units, 1 kB being 1000 bytes. The unit is chosen by magnitude and the sign kept, so
// -1500 gives "-1.5 kB"; GB is the largest, so 2500000000000 gives "2500.00 GB".
std::string RunReporter::Bytes(int64_t bytes) {
  const double value = static_cast<double>(bytes);
  const double size = value < 0 ? -value : value;
  char text[32];
  if (size < 1e3)
    std::snprintf(text, sizeof text, "%lld B", static_cast<long long>(bytes));
  else if (size < 1e6)
    std::snprintf(text, sizeof text, "%.1f kB", value / 1e3);
  else if (size < 1e9)
    std::snprintf(text, sizeof text, "%.1f MB", value / 1e6);
  else
    std::snprintf(text, sizeof text, "%.2f GB", value / 1e9);
  return text;
}

}  // namespace testing_support
