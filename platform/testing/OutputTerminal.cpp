/*
 * Asks the kernel about standard output itself, so redirecting it to a file gives false and 0
 * columns.
 */
#include "platform/testing/OutputTerminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace platform {
namespace testing {

bool OutputIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

std::size_t OutputTerminalColumns() {
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

}  // namespace testing
}  // namespace platform
