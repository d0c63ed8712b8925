// The log texts of the stream framework, grouped by the stream that logs
// them. They are the lines the support staff search the logs for: each
// stays as it is.
#pragma once

namespace streams_text {

// The Win32 file input stream (wxWin32InputStream.cpp): the handle, then
// the stream's last-error code at the failure.
constexpr const char* kInputLengthFailed = "can't find length of file on handle 0x%08x: %d";
constexpr const char* kInputSeekFailed = "can't seek file on handle 0x%08x: %d";
constexpr const char* kInputTellFailed = "can't tell file on handle 0x%08x: %d";
constexpr const char* kInputReadFailed = "can't read from file on handle 0x%08x: %d";

// The Win32 file output stream (wxWin32OutputStream.cpp); each takes the
// handle.
constexpr const char* kOutputLengthFailed = "can't find length of file on handle 0x%08x";
constexpr const char* kOutputSeekFailed = "can't seek file on handle 0x%08x";
constexpr const char* kOutputTellFailed = "can't tell file on handle 0x%08x";
constexpr const char* kOutputReadFailed = "can't read from file on handle 0x%08x";
constexpr const char* kOutputWriteFailed = "can't write to file on handle 0x%08x";
constexpr const char* kOutputSetEndFailed = "can't set end of file on handle 0x%08x";

}  // namespace streams_text
