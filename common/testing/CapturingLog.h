// A log target for tests: collects every message that reaches it, from any
// thread, and makes itself the process's target while it lives.
#pragma once

#include <wx/log.h>

#include <mutex>
#include <vector>

namespace testing_support {

class CapturingLog : public wxLog {
 public:
  CapturingLog() : m_previous(wxLog::SetActiveTarget(this)) {}
  ~CapturingLog() override { wxLog::SetActiveTarget(m_previous); }
  CapturingLog(const CapturingLog&) = delete;
  CapturingLog& operator=(const CapturingLog&) = delete;

  std::vector<wxString> Messages() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_messages;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_messages.clear();
  }
  // True when some message contains the text.
  bool Contains(const wxString& text) {
    std::lock_guard<std::mutex> guard(m_lock);
    for (const wxString& message : m_messages) {
      if (message.Contains(text)) return true;
    }
    return false;
  }

 protected:
  void DoLogRecord(wxLogLevel, const wxString& msg, const wxLogRecordInfo&) override {
    std::lock_guard<std::mutex> guard(m_lock);
    m_messages.push_back(msg);
  }

 private:
  wxLog* m_previous;
  std::mutex m_lock;
  std::vector<wxString> m_messages;
};

}  // namespace testing_support
