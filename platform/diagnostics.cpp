/*
 * Passes each diagnostic line to the installed sink, or to standard error without one; the atomic
 * pointer allows swapping it while other threads report.
 */
#include "platform/diagnostics.h"

#include <atomic>
#include <cstdio>

namespace platform {
namespace {
std::atomic<DiagnosticSink> g_sink{nullptr};
}

DiagnosticSink SetDiagnosticSink(DiagnosticSink sink) { return g_sink.exchange(sink); }

void ReportDiagnostic(const char* line) {
  if (DiagnosticSink sink = g_sink.load()) {
    sink(line);
    return;
  }
  std::fprintf(stderr, "platform: %s\n", line);
}

}  // namespace platform
