#include "backup/service/testing/DemoConsole.h"

#include "platform/testing/OutputTerminal.h"

#include <cstdio>

namespace testing_support {

namespace {

// Carriage return, then erase to the end of the line.
constexpr char kEraseLine[] = "\r\033[K";
// A terminal that reports no size.
constexpr size_t kDefaultTerminalWidth = 80;

size_t TerminalWidth() {
  const size_t columns = platform::testing::OutputTerminalColumns();
  return columns == 0 ? kDefaultTerminalWidth : columns;
}

// The text cut to `columns` characters, never inside a UTF-8 sequence.
std::string Fit(const std::string& text, size_t columns) {
  size_t characters = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool starts = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (starts && ++characters > columns) return text.substr(0, i);
  }
  return text;
}

}  // namespace

DemoConsole::DemoConsole()
    : m_terminal(platform::testing::OutputIsTerminal()),
      m_width(m_terminal ? TerminalWidth() : kPlainWidth),
      m_plainSince(Clock::now()) {}

void DemoConsole::Line(const std::string& text) {
  Erase();
  std::printf("%s\n", text.c_str());
  Draw();
  std::fflush(stdout);
}

void DemoConsole::Status(const std::string& text) {
  if (!m_terminal) {
    if (!PlainStatusDue()) return;
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
    m_plainSince = Clock::now();
    return;
  }
  if (m_shown && text == m_status) return;
  m_status = text;
  Erase();
  Draw();
  std::fflush(stdout);
}

bool DemoConsole::PlainStatusDue() const { return !m_terminal && Clock::now() - m_plainSince >= kPlainStatusInterval; }

void DemoConsole::EndStatus() {
  Erase();
  std::fflush(stdout);
  m_status.clear();
  m_plainSince = Clock::now();
}

void DemoConsole::Erase() {
  if (!m_shown) return;
  std::fputs(kEraseLine, stdout);
  m_shown = false;
}

void DemoConsole::Draw() {
  if (!m_terminal || m_status.empty()) return;
  // One column short of the width: a line that fills the last column
  // leaves some terminals on the next line, where the carriage return no
  // longer reaches it.
  std::fputs(Fit(m_status, m_width - 1).c_str(), stdout);
  m_shown = true;
}

}  // namespace testing_support
