// A log target for tests: collects every message that reaches it, with its
// level, from any thread, and makes itself the process's target while it
// lives. Asked to, it also turns verbose messages on meanwhile.
#pragma once

#include <wx/log.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

class CapturingLog : public wxLog {
 public:
  enum Verbosity { kAsBefore, kVerbose };

  explicit CapturingLog(Verbosity verbosity = kAsBefore)
      : m_previous(wxLog::SetActiveTarget(this)), m_verbosity(verbosity), m_wasVerbose(wxLog::GetVerbose()) {
    if (m_verbosity == kVerbose) wxLog::SetVerbose(true);
  }
  ~CapturingLog() override {
    if (m_verbosity == kVerbose) wxLog::SetVerbose(m_wasVerbose);
    wxLog::SetActiveTarget(m_previous);
  }
  CapturingLog(const CapturingLog&) = delete;
  CapturingLog& operator=(const CapturingLog&) = delete;

  std::vector<wxString> Messages() {
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<wxString> messages;
    for (const auto& record : m_records) messages.push_back(record.second);
    return messages;
  }
  // The errors and warnings as "E: text" and "W: text", in UTF-8; with
  // `withLower` every message below a warning too (verbose ones among
  // them), as "V: text".
  std::vector<std::string> LevelledMessages(bool withLower = false) {
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<std::string> messages;
    for (const auto& record : m_records) {
      const char* prefix = record.first <= wxLOG_Error     ? "E: "
                           : record.first == wxLOG_Warning ? "W: "
                           : withLower                     ? "V: "
                                                           : nullptr;
      if (prefix) messages.push_back(prefix + std::string(record.second.utf8_str()));
    }
    return messages;
  }
  // True when some line of LevelledMessages begins with the text ("E: ..."
  // for an error).
  bool HasLineStartingWith(const std::string& start) {
    for (const std::string& line : LevelledMessages()) {
      if (line.rfind(start, 0) == 0) return true;
    }
    return false;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_records.clear();
  }
  // True when some message contains the text.
  bool Contains(const wxString& text) {
    std::lock_guard<std::mutex> guard(m_lock);
    for (const auto& record : m_records) {
      if (record.second.Contains(text)) return true;
    }
    return false;
  }

 protected:
  void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&) override {
    std::lock_guard<std::mutex> guard(m_lock);
    m_records.emplace_back(level, msg);
  }

 private:
  wxLog* m_previous;
  Verbosity m_verbosity;
  bool m_wasVerbose;
  std::mutex m_lock;
  std::vector<std::pair<wxLogLevel, wxString>> m_records;
};

}  // namespace testing_support
