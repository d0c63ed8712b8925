// Where the layer tells a person about something it could not do.
//
// The layer sits below the program log, so it has no log of its own: its
// lines go to standard error until a program installs a sink (the program
// log does so when it opens).
#pragma once

namespace platform {

typedef void (*DiagnosticSink)(const char* line);

// Installs the sink for the layer's diagnostic lines; null restores the
// default (standard error). Returns the previous sink.
DiagnosticSink SetDiagnosticSink(DiagnosticSink sink);

// Writes one diagnostic line (without a line end) to the current sink.
void ReportDiagnostic(const char* line);

}  // namespace platform
