/*
 * Holds the process's single exit flag, false from program start.
 */
#include "uicommon/UiShuttingDown.h"

std::atomic<bool> UiShuttingDown{false};
