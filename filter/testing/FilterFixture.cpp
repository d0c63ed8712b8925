/*
 * Prepares and clears the state a filter test runs in, and converts between test text and the
 * UTF-16LE of the filter's files. SetUp puts the debugger sink and the fixed clock in place before
 * it makes the driver, then points the driver at changes.log in a new test directory. Rule text
 * passes through U16 and Utf16LeBytes into a file that the filter loads by its NT name. The log
 * comes back the other way, through WriteAndReadLog.
 */
#include "filter/testing/FilterFixture.h"

#include "filter/DebugTrace.h"
#include "filter/FilterLogLine.h"
#include "filter/FilterRuleTable.h"
#include "platform/kernel.h"
#include "platform/testing/Files.h"
#include "platform/testing/MachineRoot.h"

#include <mutex>

namespace filter_testing {

namespace {

// The sink is a plain function without a context argument, so its text lives at file level; the
// lock covers each append, clear and copy.
std::mutex debugLock;
std::string debugText;

void CaptureDebugger(const char* text) {
  std::lock_guard<std::mutex> guard(debugLock);
  debugText += text;
}

}  // namespace

std::u16string U16(const std::string& text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    uint32_t v;
    size_t n;
    if (c < 0x80) {
      v = c;
      n = 1;
    } else if ((c & 0xE0) == 0xC0) {
      v = c & 0x1F;
      n = 2;
    } else if ((c & 0xF0) == 0xE0) {
      v = c & 0x0F;
      n = 3;
    } else {
      v = c & 0x07;
      n = 4;
    }
    // Each further byte adds six bits: E2 82 AC gives 2, then 0x82, then 0x20AC. The size check
    // stops a sequence cut off by the end of the text.
    for (size_t k = 1; k < n && i + k < text.size(); ++k) v = v << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += n;
    if (v >= 0x10000) {
      // U+1F600 leaves 0xF600 here, which becomes the pair D83D DE00.
      v -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(v));
    }
  }
  return out;
}

std::string Utf16LeBytes(const std::u16string& text) {
  std::string bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return bytes;
}

std::string TimeText(int reading) { return std::to_string(kTestTime + reading); }

void FilterTest::SetUp() {
  {
    std::lock_guard<std::mutex> guard(debugLock);
    debugText.clear();
  }
  platform::kernel::SetDebuggerSink(CaptureDebugger);
  platform::kernel::SetSystemTimeForTesting(kTestTime, 0);
  directory_ = platform::testing::MakeTestDirectory("filter");
  driver_ = std::make_unique<FilterDriverInstance>();
  // A failed assertion returns from SetUp, so the log name is set only on a driver that is OK.
  ASSERT_TRUE(driver_->IsOk());
  driver_->SetLogFileName(NtName("changes.log").c_str());
}

void FilterTest::TearDown() {
  // The driver goes before the count below, which must not include blocks it still holds.
  driver_.reset();
  QVRTraceMask = 0;
  platform::kernel::FailPoolAllocations(0, 0);
  platform::kernel::SetSystemTimeForTesting(0);
  platform::kernel::SetDebuggerSink(nullptr);
  // Every block the filter took on every path is back.
  EXPECT_EQ(platform::kernel::OutstandingPoolBlocks(), 0);
}

std::string FilterTest::LinuxPath(const std::string& name) const { return directory_ + "/" + name; }

std::u16string FilterTest::NtName(const std::string& name) const {
  std::wstring windows = platform::testing::WindowsPathOf(LinuxPath(name));
  std::u16string out = u"\\??\\";
  for (wchar_t c : windows) out.push_back(static_cast<char16_t>(c));
  return out;
}

bool FilterTest::LoadRules(RuleTableKind kind, const std::string& text) {
  std::string name = kind == kFilterTable ? "filter.rules" : "blacklist.rules";
  platform::testing::WriteFileBytes(LinuxPath(name), Utf16LeBytes(U16(text)));
  std::u16string ntName = NtName(name);
  UNICODE_STRING fileName;
  RtlInitUnicodeString(&fileName, ntName.c_str());
  FilterRuleTable* table = nullptr;
  // A failed load returns before the install, so this call puts no table in place.
  if (!NT_SUCCESS(QVRLoadFilterRules(&fileName, &table))) return false;
  QVRInstallRuleTable(kind, table);
  return true;
}

void FilterTest::WatchWholeVolume() {
  // A failed assertion leaves only this helper: the calling test runs on with the failure
  // recorded.
  ASSERT_TRUE(LoadRules(kFilterTable, std::string(kVolume) + ":\\\n"));
  ASSERT_TRUE(LoadRules(kBlacklistTable, ""));
}

std::string FilterTest::LogBytes() const { return platform::testing::ReadFileBytes(LinuxPath("changes.log")); }

std::string FilterTest::WriteAndReadLog() {
  EXPECT_EQ(QVRDumpLogFile(), STATUS_SUCCESS);
  std::string bytes = LogBytes();
  EXPECT_EQ(bytes.size() % 2, 0u);
  std::string text;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    // The low byte comes first: 41 00 is 0x0041, "A".
    uint32_t c = static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (c < 0x80) {
      text.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      text.push_back(static_cast<char>(0xC0 | (c >> 6)));
      text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      text.push_back(static_cast<char>(0xE0 | (c >> 12)));
      text.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return text;
}

std::string FilterTest::DebugOutput() const {
  std::lock_guard<std::mutex> guard(debugLock);
  return debugText;
}

}  // namespace filter_testing
