// Whether a test program's standard output is a terminal, and how wide it
// is: for the demo's status line, which is redrawn in place only on one.
#pragma once

#include <cstddef>

namespace platform {
namespace testing {

// True when standard output is a terminal rather than a file or a pipe.
bool OutputIsTerminal();

// The terminal's width in columns; 0 when it reports none (or standard
// output is no terminal).
std::size_t OutputTerminalColumns();

}  // namespace testing
}  // namespace platform
