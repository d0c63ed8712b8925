// The log line of a failed database operation, written the same way by every
// store: the store's own text with the engine's error code and message (or
// the message alone) put in after the text's leading arguments.
//
//   LogSqlFailure(kAddFailed, ListName(fs), e);  // "... %s contents (%d: %s)"
//   LogSqlMessage(kOpenFailed, e);               // "... restores: %s"
//
// Errors go out at error level; LogSqlWarning is for the reads that may
// fail without harm (the change journal is optional).
#pragma once

#include <wx/log.h>
#include <wx/wxsqlite3.h>

// The format takes the leading arguments, then %d for the error code and %s
// for the message.
inline void LogSqlFailure(const char* format, const wxSQLite3Exception& failure) {
  wxLogError(format, failure.GetErrorCode(), failure.GetMessage());
}

template <typename Leading>
void LogSqlFailure(const char* format, const Leading& leading, const wxSQLite3Exception& failure) {
  wxLogError(format, leading, failure.GetErrorCode(), failure.GetMessage());
}

// The format takes the leading arguments, then %s for the message.
inline void LogSqlMessage(const char* format, const wxSQLite3Exception& failure) {
  wxLogError(format, failure.GetMessage());
}

template <typename Leading>
void LogSqlMessage(const char* format, const Leading& leading, const wxSQLite3Exception& failure) {
  wxLogError(format, leading, failure.GetMessage());
}

template <typename First, typename Second>
void LogSqlMessage(const char* format, const First& first, const Second& second, const wxSQLite3Exception& failure) {
  wxLogError(format, first, second, failure.GetMessage());
}

// As LogSqlFailure, at warning level.
inline void LogSqlWarning(const char* format, const wxSQLite3Exception& failure) {
  wxLogWarning(format, failure.GetErrorCode(), failure.GetMessage());
}
