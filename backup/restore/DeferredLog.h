// Log lines a worker thread wrote, held back so that another thread writes
// them as its own, in the order its work was asked for: the placing
// threads' lines and the look-up thread's, written by the restoring thread
// as if it had done that work itself. Installed as the worker thread's log
// (wxLog::SetThreadActiveTarget) while the work runs.
#pragma once

#include <wx/log.h>

#include <vector>

class DeferredLog : public wxLog {
 public:
  struct Line {
    wxLogLevel level;
    wxString text;
    const char* filename;
    int line;
    const char* func;
    const char* component;
  };
  std::vector<Line> Take() { return std::move(m_lines); }
  // Writes the lines through the calling thread's log.
  static void Replay(const std::vector<Line>& lines) {
    for (const Line& line : lines)
      wxLog::OnLog(line.level, line.text, wxLogRecordInfo(line.filename, line.line, line.func, line.component));
  }

 protected:
  // The text comes with any system error already spelled out, so the
  // replay passes it on as it is.
  void DoLogRecord(wxLogLevel level, const wxString& text, const wxLogRecordInfo& info) override {
    m_lines.push_back(Line{level, text, info.filename, info.line, info.func, info.component});
  }

 private:
  std::vector<Line> m_lines;
};
