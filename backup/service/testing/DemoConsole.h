// The demo's console: the lines of its report and, below them, one live
// status line (a run's progress).
//
// On a terminal the status line is rewritten in place (a carriage return
// and an erase to the end of the line), and every report line first erases
// it and draws it again below itself, so the two never mix. Into a pipe or
// a file, CTest's log for one, rewritten lines would only pile up, so there
// the status goes out as an ordinary line, at most once every few seconds.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace testing_support {

class DemoConsole {
 public:
  using Clock = std::chrono::steady_clock;
  // How often the status goes out as a line where it can't be rewritten.
  static constexpr std::chrono::seconds kPlainStatusInterval{5};
  // The width assumed where there is no terminal to ask.
  static constexpr size_t kPlainWidth = 100;

  // Over the process's standard output.
  DemoConsole();
  DemoConsole(const DemoConsole&) = delete;
  DemoConsole& operator=(const DemoConsole&) = delete;

  bool IsTerminal() const { return m_terminal; }
  // The columns a line can take without wrapping.
  size_t Width() const { return m_width; }

  // One line of the report.
  void Line(const std::string& text);
  // The status line's new text.
  void Status(const std::string& text);
  // Whether the next Status goes out as a line (never on a terminal):
  // whoever holds report lines back prints them first, so the log keeps
  // the order in which things happened.
  bool PlainStatusDue() const;
  // Erases the status line; the next one starts afresh.
  void EndStatus();

 private:
  void Erase();
  void Draw();

  const bool m_terminal;
  const size_t m_width;
  std::string m_status;
  bool m_shown = false;
  // Since when the status has been kept back from the log.
  Clock::time_point m_plainSince;
};

}  // namespace testing_support
