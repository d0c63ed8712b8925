// The process-wide exit flag of the windowed programs: set once by the
// application's exit processing, before it stops the pipe thread, so that
// connections ending from then on open no replacement and post to no
// listener. Written by the UI thread and read by the pipe thread.
#pragma once

#include <atomic>

extern std::atomic<bool> UiShuttingDown;
