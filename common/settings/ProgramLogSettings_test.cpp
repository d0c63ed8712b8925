/*
 * Tests the program log, its trimming and the crash reports through real files. The fixture maps
 * Q: to a fresh folder, stores Q:\data as the data directory and creates the options section; a
 * test then starts logging when it needs to, and the teardown undoes what that changed in the
 * framework. Results are checked by reading the log file back and splitting its lines into stamp,
 * program and text. Where several processes or a crash matter, a child program does the work and
 * writes to the same log.
 */
#include "common/settings/ProgramLogSettings.h"

#include "common/foundation/OemResources.h"
#include "common/foundation/ProgramLog.h"
#include "common/foundation/RegistryKey.h"
#include "common/foundation/ThreadLogNull.h"
#include "common/settings/FileLocations.h"
#include "common/settings/OptionsSettings.h"
#include "common/settings/SettingsSection.h"
#include "common/testing/CapturingLog.h"
#include "common/testing/ScopedBranding.h"
#include "common/testing/ScopedLocale.h"
#include "platform/diagnostics.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/Files.h"
#include "platform/testing/MachineRoot.h"

#include <gtest/gtest.h>
#include <wx/datetime.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using platform::testing::ReadFileBytes;
using platform::testing::WriteFileBytes;
using testing_support::CapturingLog;
using testing_support::ScopedBranding;
using testing_support::ScopedLocale;

// Indexed by wxDateTime's month, which counts from 0. The names are fixed here and not asked of
// the locale, because the log's stamps must be English everywhere.
constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// A plain 24 hours. A clock change shifts a stamp by an hour at most, which doesn't matter as the
// tests stay a day or more away from the two-week limit.
constexpr time_t kDay = 24 * 60 * 60;
// The longest a logging or trimming child may take, even on a loaded
// machine or under a sanitizer; its wait then fails rather than hangs.
constexpr std::chrono::minutes kChildPatience(5);

// "15Mar2024 12:34:56 " for a local time, as the log writes it.
std::string StampOf(time_t time) {
  // The result is 19 characters long with its final space, the length that the comparison of
  // stamps counts on.
  const wxDateTime::Tm tm = wxDateTime(time).GetTm();
  char text[32];
  std::snprintf(text, sizeof text, "%02d%s%04d %02d:%02d:%02d ", static_cast<int>(tm.mday),
                kMonths[static_cast<int>(tm.mon)], tm.year, static_cast<int>(tm.hour), static_cast<int>(tm.min),
                static_cast<int>(tm.sec));
  return text;
}

// The lines of a log (each without its CR LF); the text after the last
// CR LF, if any, as a last line.
std::vector<std::string> LinesOf(const std::string& content) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < content.size()) {
    // A lone LF doesn't end a line here. It stays inside the text, where the "." of ParseLine's
    // pattern doesn't match it, so such a line is reported as not whole.
    const size_t end = content.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(content.substr(start));
      break;
    }
    lines.push_back(content.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// A whole log line: its time stamp, program and text.
struct LogLine {
  std::string stamp;
  std::string program;
  std::string text;
};

bool ParseLine(const std::string& line, LogLine& parsed) {
  // Compiled once, since it is matched against tens of thousands of lines. The program name ends
  // at the first colon, so a level stays in the text: "... tool: Error: x" gives "tool" and
  // "Error: x".
  static const std::regex pattern(
      "^(\\d\\d(?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)\\d{4} \\d\\d:\\d\\d:\\d\\d) ([^:]+): (.*)$");
  std::smatch match;
  if (!std::regex_match(line, match, pattern)) return false;
  parsed = LogLine{match[1], match[2], match[3]};
  return true;
}

// The texts of a log's lines; a line that is not whole fails the test.
std::vector<std::string> TextsOf(const std::string& content, const std::string& program) {
  std::vector<std::string> texts;
  for (const std::string& line : LinesOf(content)) {
    LogLine parsed;
    // EXPECT, because ASSERT can't be used in a function that returns a value. A line that doesn't
    // parse still adds an empty text, so the count remains that of the lines.
    EXPECT_TRUE(ParseLine(line, parsed)) << "not a whole line: " << line;
    EXPECT_EQ(parsed.program, program) << line;
    texts.push_back(parsed.text);
  }
  EXPECT_TRUE(content.empty() || content.compare(content.size() - 2, 2, "\r\n") == 0) << "the last line is cut";
  return texts;
}

// A German locale, whose month names differ from the English ones.
constexpr const char* kGermanLocale = "de_DE.UTF-8";

// Q: mapped to a fresh folder with the data directory Q:\data, the branding
// and the options loaded. The program log is opened by the tests that need
// it and taken down again at the end, with the framework's settings.
class ProgramLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_q = platform::testing::MakeTestDirectory("q");
    ASSERT_TRUE(platform::SetDriveMapping(L'Q', m_q));
    fs::create_directories(Data(""));
    RegistryKey root(GetMachineRegistryPath());
    ASSERT_TRUE(root.Create());
    ASSERT_TRUE(root.SetStringValue(GetDataPathValueName(), "Q:\\data"));
    InitOptionsSettings();
    // These settings belong to the whole process and InitLogging changes them, so they are kept
    // for TearDown.
    m_level = wxLog::GetLogLevel();
    m_verbose = wxLog::GetVerbose();
    m_timestamp = wxLog::GetTimestamp();
    // Swapping the target out and straight back reads it without a side effect;
    // wxLog::GetActiveTarget could create a default target when there is none.
    m_target = wxLog::SetActiveTarget(nullptr);
    wxLog::SetActiveTarget(m_target);
  }

  void TearDown() override {
    StopLogging();
    ReleaseOptionsSettings();
    wxLog::SetLogLevel(m_level);
    wxLog::SetVerbose(m_verbose);
    wxLog::SetTimestamp(m_timestamp);
  }

  void StartLogging() {
    ASSERT_TRUE(InitLogging());
    // Set only after InitLogging has succeeded, so StopLogging touches nothing when there is
    // nothing to take down.
    m_started = true;
  }

  // Deletes the filter (which puts the target behind it back) and the file
  // target, and makes the test's own target active again.
  void StopLogging() {
    // A test may stop the log itself and TearDown calls this again, so a second call must do
    // nothing.
    if (!m_started) return;
    m_started = false;
    // The platform layer's reports reach the log through this sink, so it is cut before the
    // targets are deleted.
    platform::SetDiagnosticSink(nullptr);
    std::unique_ptr<wxLog>(wxLog::SetActiveTarget(nullptr)).reset();
    wxLog* behind = wxLog::SetActiveTarget(m_target);
    // Behind the filter lies the file target or, when the file couldn't be opened, the target that
    // was active before. Only the first was created by InitLogging and may be deleted here; the
    // other belongs to someone else.
    if (dynamic_cast<wxLogWin32*>(behind)) std::unique_ptr<wxLog>(behind).reset();
  }

  // A fresh option value in the registry, read by the next options section.
  void SetOption(const wxString& name, DWORD value) {
    // The log level is read when logging starts, so this has to come before StartLogging to have
    // an effect.
    ReleaseOptionsSettings();
    RegistryKey options(GetMachineRegistryPath() + "\\options");
    ASSERT_TRUE(options.Create());
    ASSERT_TRUE(options.SetDwordValue(name, value));
    InitOptionsSettings();
  }

  std::string Data(const std::string& name) const { return m_q + "/data/" + name; }
  // The same file that the programs know as a path on Q:, named here by its Linux path because the
  // checks go through std::filesystem.
  std::string LogPath() const { return Data(wxString(GetOemCodeName()).ToStdString() + ".log"); }
  std::string LogContent() const { return ReadFileBytes(LogPath()); }
  static std::string Program() { return GetProgramFileName().ToStdString(); }

  static std::string LinuxPathOf(const wxString& windowsPath) {
    std::string linuxPath;
    EXPECT_TRUE(platform::WindowsPathToLinux(windowsPath.ToStdWstring(), linuxPath)) << windowsPath;
    return linuxPath;
  }

  ScopedBranding m_branding;
  std::string m_q;
  bool m_started = false;
  // The target that StopLogging makes active again. A test that puts its own target in front
  // stores it here.
  wxLog* m_target = nullptr;
  wxLogLevel m_level = 0;
  bool m_verbose = false;
  wxString m_timestamp;
};

// Runs the program-log child to its end.
platform::testing::ProcessResult RunChild(const std::vector<std::string>& arguments) {
  return platform::testing::RunProcess(PROGRAM_LOG_CHILD_PATH, arguments);
}

constexpr const char* kChildProgram = "programlogchild";

// The numbers N of the texts "TAG line N", in the order they came.
std::vector<int> NumbersOf(const std::vector<std::string>& texts, const std::string& tag) {
  std::vector<int> numbers;
  // The space and the word after the tag belong to the match, so "T1" doesn't pick up the lines of
  // a "T10". Lines with another tag are skipped.
  const std::string head = tag + " line ";
  for (const std::string& text : texts)
    if (text.compare(0, head.size(), head) == 0) numbers.push_back(std::stoi(text.substr(head.size())));
  return numbers;
}

// The numbers 0 to count - 1. Comparing them with NumbersOf shows a lost, a doubled and a
// misplaced line alike.
std::vector<int> Sequence(int count) {
  std::vector<int> numbers(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) numbers[static_cast<size_t>(i)] = i;
  return numbers;
}

// ---------------------------------------------------------------------------
// Lines

TEST_F(ProgramLogTest, ALineIsItsTimeStampProgramLevelAndText) {
  // The calls may run across a change of second, so the times before and after them are taken, and
  // a stamp may match any second in between.
  const time_t before = std::time(nullptr);
  StartLogging();
  wxLogError("first %d", 1);
  wxLogWarning("second");
  wxLogMessage("third Gr\u00fc\u00dfe \u2603");
  // Formatted once by the framework: a "%" that an argument brings stays.
  wxLogMessage("done %s", "100%d %s");
  wxLogDebug("never");
  {
    ThreadLogNull quiet;
    wxLogError("silenced");
  }
  const time_t after = std::time(nullptr);

  const std::string content = LogContent();
  const std::vector<std::string> texts = TextsOf(content, Program());
  // The literal is split after \x9F because the "e" that follows is itself a hex digit and would
  // be read as part of the escape.
  const std::string third = "third Gr\xC3\xBC\xC3\x9F" "e \xE2\x98\x83";  // UTF-8
  // Errors and warnings carry their level in front, messages don't. The debug line and the one
  // logged under ThreadLogNull are missing altogether.
  EXPECT_EQ(texts, (std::vector<std::string>{"Error: first 1", "Warning: second", third, "done 100%d %s"}));
  for (const std::string& line : LinesOf(content)) {
    bool matched = false;
    for (time_t t = before; t <= after && !matched; ++t) matched = line.compare(0, 19, StampOf(t)) == 0;
    EXPECT_TRUE(matched) << "not the local time of the call: " << line;
  }
}

TEST_F(ProgramLogTest, TheLayersReportsGoIntoTheLog) {
  StartLogging();
  // Only its address is used: a template file that isn't null makes the layer refuse the call and
  // report it.
  int fake = 0;
  EXPECT_EQ(CreateFileW(L"Q:\\x", GENERIC_READ, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, &fake),
            INVALID_HANDLE_VALUE);
  const std::vector<std::string> texts = TextsOf(LogContent(), Program());
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].rfind("Error: CreateFileW: a template file is not supported", 0), 0u) << texts[0];
}

TEST_F(ProgramLogTest, TimeStampsAreEnglishInAnyLocale) {
  ScopedLocale german(kGermanLocale);
  if (!german.IsSet())
    std::fprintf(stderr, "note: no %s locale here; the stamps are checked in this one\n", kGermanLocale);

  // Makes DoLogString callable from here, so the test can choose the time; a line logged through
  // wxLogMessage bears the current one.
  class ExposedLog : public wxLogWin32 {
   public:
    using wxLogWin32::DoLogString;
    using wxLogWin32::wxLogWin32;
  };
  HANDLE file = CreateFileW(L"Q:\\stamps.log", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  std::string expected;
  {
    ExposedLog log(file);
    // The doubled percent sign must come out as a single one, which shows that text around the
    // date fields is kept.
    wxLog::SetTimestamp("%d%b%Y %H:%M:%S 100%% tool");
    for (int month = 0; month < 12; ++month) {
      // Day, hour, minute and second have one digit each, so missing zero padding would show as
      // well.
      const time_t time = wxDateTime(7, static_cast<wxDateTime::Month>(month), 2024, 9, 5, 3).GetTicks();
      log.DoLogString("x", time);
      expected += std::string("07") + kMonths[month] + "2024 09:05:03 100% tool: x\r\n";
    }
  }
  EXPECT_EQ(ReadFileBytes(m_q + "/stamps.log"), expected);
}

TEST_F(ProgramLogTest, TheLoglevelOptionDecidesWhatIsWritten) {
  // Level 3 is the one that adds no line about a change. Level 0 drops even errors, 2 ends with
  // warnings and 3 with messages; from 5 on, status, info and verbose texts come too. Debug and
  // trace texts are logged in each round and never expected, not even at 7.
  const struct {
    DWORD loglevel;
    std::vector<std::string> texts;
  } cases[] = {
      {0, {"Changing log level to 0"}},
      {2, {"Changing log level to 2", "Error: e", "Warning: w"}},
      {3, {"Error: e", "Warning: w", "m"}},
      {5, {"Changing log level to 5", "Error: e", "Warning: w", "m", "s", "i", "v"}},
      {7, {"Changing log level to 7", "Error: e", "Warning: w", "m", "s", "i", "v"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "loglevel " << c.loglevel);
    // Each round starts without a file, so the content compared at its end is that round's alone.
    fs::remove(LogPath());
    SetOption("loglevel", c.loglevel);
    StartLogging();
    wxLogError("e");
    wxLogWarning("w");
    wxLogMessage("m");
    wxLogGeneric(wxLOG_Status, "s");
    wxLogInfo("i");
    wxLogVerbose("v");
    wxLogDebug("d");
    wxLogGeneric(wxLOG_Trace, "t");
    StopLogging();
    EXPECT_EQ(TextsOf(LogContent(), Program()), c.texts);
  }
}

TEST_F(ProgramLogTest, WithoutItsFileTheLogGoesOnWhereItWas) {
  fs::create_directories(LogPath());  // a directory in the log file's place
  CapturingLog capture;
  m_target = &capture;
  // Succeeds although the file can't be opened, because InitLogging fails only when the data
  // directory stays unknown.
  StartLogging();
  wxLogMessage("later");
  // 5 is ERROR_ACCESS_DENIED, the error Windows gives when a directory is opened as a file.
  EXPECT_TRUE(capture.Contains("Unable to open logfile Q:\\data\\" + wxString(GetOemCodeName()) + ".log: 5"));
  EXPECT_TRUE(capture.Contains("later"));
  StopLogging();
}

TEST_F(ProgramLogTest, LinesOfTwoProcessesStayWhole) {
  constexpr int kCount = 10000;
  platform::testing::ChildProcess first(PROGRAM_LOG_CHILD_PATH, {"log", std::to_string(kCount), "A"});
  // Started before the first one is waited for, so that both write at the same time.
  platform::testing::ChildProcess second(PROGRAM_LOG_CHILD_PATH, {"log", std::to_string(kCount), "B"});
  ASSERT_EQ(first.Wait(kChildPatience).Code(), 0);
  ASSERT_EQ(second.Wait(kChildPatience).Code(), 0);
  // This process hasn't opened the log, so each line must come from one of the children. Lines of
  // A and B may mix freely, but each tag's numbers must keep their order. Two lines run together
  // would parse as one and show as a count below 20000.
  const std::vector<std::string> texts = TextsOf(LogContent(), kChildProgram);
  EXPECT_EQ(texts.size(), static_cast<size_t>(2 * kCount));
  EXPECT_EQ(NumbersOf(texts, "A"), Sequence(kCount));
  EXPECT_EQ(NumbersOf(texts, "B"), Sequence(kCount));
}

// ---------------------------------------------------------------------------
// Trimming

TEST_F(ProgramLogTest, RotateLogKeepsTheLinesOfTheLastTwoWeeks) {
  // Stamps in English are read back whatever the locale.
  ScopedLocale german(kGermanLocale);
  const time_t now = std::time(nullptr);
  const auto dated = [now](time_t daysAgo, const std::string& text) {
    return StampOf(now - daysAgo * kDay) + "backup: " + text;
  };
  // A line without a stamp shares the fate of the dated line before it, and one at the very start,
  // with none before it, is dropped. The 15-day-old line stands behind newer ones, so trimming has
  // to judge each line and can't just cut off the head. Some kept lines end in a bare LF and the
  // last has no end at all; both must come through byte for byte.
  const std::string old = "undated start\r\n" + dated(20, "old one\r\n") + "  continuation of old\r\n";
  const std::string kept1 = dated(1, "kept one\r\n") + "  continuation kept\n" + dated(2, "kept two\n");
  const std::string old2 = dated(15, "old again\r\n") + "  its continuation\r\n";
  const std::string kept2 = dated(0, "last\r\n") + "an unterminated tail";
  WriteFileBytes(LogPath(), old + kept1 + old2 + kept2);

  StartLogging();
  RotateLog();
  EXPECT_EQ(LogContent(), kept1 + kept2);
  // The old content isn't set aside under another name.
  EXPECT_FALSE(fs::exists(LogPath() + ".1"));

  // The file target writes through the rotation's handle at the new end.
  WriteFileBytes(LogPath(), dated(0, "fresh\r\n"));
  RotateLog();
  wxLogMessage("after");
  const std::string content = LogContent();
  ASSERT_EQ(content.compare(0, dated(0, "fresh\r\n").size(), dated(0, "fresh\r\n")), 0) << content;
  // The time was taken once at the start, so dated gives exactly the text written above and its
  // length marks where the new line begins.
  EXPECT_EQ(TextsOf(content.substr(dated(0, "fresh\r\n").size()), Program()), std::vector<std::string>{"after"});

  // A log of old lines only is emptied.
  WriteFileBytes(LogPath(), old + old2);
  RotateLog();
  EXPECT_EQ(LogContent(), "");
}

TEST_F(ProgramLogTest, RotateLogCutsALargeLogToItsLast25Megabytes) {
  // One day old, so the age limit drops nothing and only the size can.
  const std::string stamp = StampOf(std::time(nullptr) - kDay) + "backup: ";
  std::string content;
  content.reserve(31 * 1024 * 1024);
  for (int i = 0; content.size() < 30u * 1024 * 1024; ++i) {
    content += stamp;
    content += "line " + std::to_string(i) + std::string(60, '.') + "\r\n";
  }
  WriteFileBytes(LogPath(), content);
  StartLogging();
  RotateLog();
  const std::string trimmed = LogContent();
  // 26214400 is 25 * 1024 * 1024. The last 25 megabytes may begin in the middle of a line; the
  // search finds that line's end and the kept part starts behind it, which makes it the limit at
  // most and usually a little less. The numbered lines keep a wrong tail from matching.
  const size_t cut = content.find('\n', content.size() - 26214400) + 1;
  EXPECT_LE(trimmed.size(), 26214400u);
  EXPECT_EQ(trimmed.size(), content.size() - cut);
  // Compared as a bool, so that a failure doesn't print both texts of 25 megabytes.
  EXPECT_TRUE(trimmed == content.substr(cut)) << "not the log's tail from its first whole line";
}

TEST_F(ProgramLogTest, ThreadsLoggingDuringTrimmingsLoseNoLines) {
  StartLogging();
  // Old lines give each trimming something to read and drop.
  const std::string oldLine = StampOf(std::time(nullptr) - 30 * kDay) + "backup: old" + std::string(80, '.') + "\r\n";
  std::string old;
  while (old.size() < 2 * 1024 * 1024) old += oldLine;
  WriteFileBytes(LogPath(), old);

  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &running] {
      // Lives as long as the thread logs. wxLog itself would hold back the messages of a secondary
      // thread until the main thread flushes them, which the loop below doesn't do.
      ThreadLogRoute route;
      for (int i = 0; i < kLines; ++i) wxLogMessage("T%d line %d", t, i);
      --running;
    });
  }
  int rotations = 0;
  // Trims at least once, even if the threads are done before the loop begins.
  while (running.load() > 0 || rotations == 0) {
    RotateLog();
    ++rotations;
  }
  for (std::thread& thread : threads) thread.join();
  RotateLog();

  const std::string content = LogContent();
  // A NUL byte would be a gap left by a write at the old end of a file that had just been
  // shortened.
  EXPECT_EQ(content.find('\0'), std::string::npos);
  // The old lines name "backup" as their program, so one that survived would fail here as well.
  const std::vector<std::string> texts = TextsOf(content, Program());
  EXPECT_EQ(texts.size(), static_cast<size_t>(kThreads * kLines));
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(NumbersOf(texts, "T" + std::to_string(t)), Sequence(kLines)) << t;
}

TEST_F(ProgramLogTest, ProcessesLoggingDuringATrimmingInAnotherLoseNoLines) {
  // One day old and so kept: each trimming has 2 megabytes to carry over while the other process
  // adds its lines.
  const std::string recentLine = StampOf(std::time(nullptr) - kDay) + "backup: kept" + std::string(80, '.') + "\r\n";
  std::string recent;
  while (recent.size() < 2 * 1024 * 1024) recent += recentLine;
  WriteFileBytes(LogPath(), recent);
  StartLogging();

  // This process trims while another one logs.
  constexpr int kLines = 1500;
  platform::testing::ChildProcess writer(PROGRAM_LOG_CHILD_PATH, {"log", std::to_string(kLines), "W"});
  ASSERT_TRUE(writer.Started());
  std::atomic<bool> writerDone{false};
  int writerCode = -1;
  // The wait blocks, so it has a thread of its own and leaves this one free to trim. The exit code
  // is read only after the join.
  std::thread waiter([&] {
    writerCode = writer.Wait(kChildPatience).Code();
    writerDone = true;
  });
  // Between two trimmings the writer gets a good part of its lines in:
  // trimming back to back would leave it only the moments in between.
  constexpr uintmax_t kGrowthBetweenTrimmings = 8 * 1024;
  int rotations = 0;
  while (!writerDone.load() || rotations == 0) {
    RotateLog();
    ++rotations;
    const uintmax_t size = fs::file_size(LogPath());
    // The flag is asked here too, because a writer that has ended no longer makes the file grow
    // and the loop would never finish.
    while (!writerDone.load() && fs::file_size(LogPath()) < size + kGrowthBetweenTrimmings)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Joined before the assertion: a failing ASSERT returns at once, and destroying a thread not yet
  // joined ends the process.
  waiter.join();
  ASSERT_EQ(writerCode, 0);

  // Another process trims while this one logs.
  platform::testing::ChildProcess trimmer(PROGRAM_LOG_CHILD_PATH, {"rotate", "10"});
  ASSERT_TRUE(trimmer.Started());
  std::atomic<bool> trimmerDone{false};
  int trimmerCode = -1;
  std::thread trimWaiter([&] {
    trimmerCode = trimmer.Wait(kChildPatience).Code();
    trimmerDone = true;
  });
  // Logging goes on until the trimming process has ended and at least 1500 lines are out. The
  // total is known only then, so the last check takes it from this counter.
  int logged = 0;
  while (!trimmerDone.load() || logged < kLines) wxLogMessage("P line %d", logged++);
  trimWaiter.join();
  ASSERT_EQ(trimmerCode, 0);

  const std::string content = LogContent();
  EXPECT_EQ(content.find('\0'), std::string::npos);
  std::vector<std::string> texts;
  // The lines come from three programs here, which TextsOf would reject, so they are parsed one by
  // one.
  for (const std::string& line : LinesOf(content)) {
    LogLine parsed;
    ASSERT_TRUE(ParseLine(line, parsed)) << "not a whole line: " << line;
    texts.push_back(parsed.text);
  }
  EXPECT_EQ(NumbersOf(texts, "W"), Sequence(kLines));
  EXPECT_EQ(NumbersOf(texts, "P"), Sequence(logged));
}

// ---------------------------------------------------------------------------
// Crash reports

TEST_F(ProgramLogTest, ACrashWritesAPrivateReportAndEndsTheProcessWithOne) {
  const wxString dumpPath = MakeCrashDumpPath("backup");
  const wxString version = FormatProductVersion("_", false);
  ASSERT_EQ(dumpPath, "Q:\\data\\" + wxString(GetOemCodeName()) + "backup-" + version + ".dmp");
  const std::string dump = LinuxPathOf(dumpPath);
  const std::string victim = Data("victim");
  // An old report is readable by everyone and its permissions must not pass to the new one. A link
  // must be replaced by the report, not followed to the file it points to.
  struct Case {
    const char* kind;
    const char* before;  // what lies at the report's path: "", "old" or "link"
  } cases[] = {
      {"worker", "old"},
      {"main", "link"},
      {"overflow", ""},
      {"twins", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    fs::remove(LogPath());
    // Removes a link itself and not its target.
    fs::remove(dump);
    if (std::string(c.before) == "old") {
      WriteFileBytes(dump, "old report");
      fs::permissions(dump, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
    } else if (std::string(c.before) == "link") {
      WriteFileBytes(victim, "victim");
      fs::create_symlink(victim, dump);
    }
    const platform::testing::ProcessResult result = RunChild({"crash", c.kind});
    EXPECT_EQ(result.code, 1) << result.err;
    // symlink_status doesn't follow links, so a link left at the path would fail here even though
    // it leads to a regular file.
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(dump)));
    EXPECT_EQ(fs::symlink_status(dump).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(ReadFileBytes(dump).rfind("Crash report of process", 0), 0u);
    if (std::string(c.before) == "link") {
      EXPECT_EQ(ReadFileBytes(victim), "victim");
    }
    const std::vector<std::string> texts = TextsOf(LogContent(), kChildProgram);
    // Exactly one line for each kind of crash; the log was removed at the start of the round, so
    // earlier ones don't count.
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Error: Saved minidump file to " + dumpPath.ToStdString()), 1)
        << LogContent();
  }
}

TEST_F(ProgramLogTest, TheCrashMessageNamesTheReport) {
  // The "%s" shows that the path goes into the message as plain text and isn't taken for a format.
  const wxString dumpPath = "Q:\\data\\report 100%s.dmp";
  InstallCrashHandler(dumpPath, true);
  // Takes the handler off the test process again; the message stays available and needs no crash.
  SetUnhandledExceptionFilter(nullptr);
  const wxString message = GetCrashMessage();
  const wxString product = GetOemString(kOemProductName);
  EXPECT_TRUE(message.StartsWith(product + " ")) << message;
  EXPECT_TRUE(message.Contains(dumpPath)) << message;
  EXPECT_TRUE(message.Contains(wxString(GetOemString(kOemProductNameInMessages)) + " support (" +
                               FormatOemString(kOemWebAddress, wxString()) + ")"))
      << message;
}

}  // namespace
