/*
 * These tests check the finished log lines of the SQL failure helpers, level prefix included. Each
 * test catches the lines in a CapturingLog of its own, passes one shared exception through the
 * overloads and compares the lines in the order they were logged.
 */
#include "common/database/SqlFailureLog.h"

#include "common/testing/CapturingLog.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// SQLITE_BUSY is 5, which is the number the expected lines show where the format has %d.
const wxSQLite3Exception kBusy(SQLITE_BUSY, "database is locked");

// The exception's message as it goes into the line (the wrapper puts the
// engine's name of the code before the text it was given).
std::string Message() { return std::string(kBusy.GetMessage().utf8_str()); }

// Covers the call without a leading argument and the calls with one, given as a plain C string and
// as a wxString; both must come out right through %s.
TEST(SqlFailureLogTest, AFailureLineHasTheCodeAndTheMessageAfterTheLeadingArguments) {
  testing_support::CapturingLog log;
  LogSqlFailure("Failed to open scan cache (%d: %s)", kBusy);
  LogSqlFailure("Failed to add to %s contents (%d: %s)", "fs", kBusy);
  LogSqlFailure("Failed to update VSS file list for set %s: %d, %s", wxString("{set}"), kBusy);
  EXPECT_EQ(log.LevelledMessages(), (Lines{"E: Failed to open scan cache (5: " + Message() + ")",
                                           "E: Failed to add to fs contents (5: " + Message() + ")",
                                           "E: Failed to update VSS file list for set {set}: 5, " + Message()}));
}

// Covers none, one and two leading arguments. The 12LL has to reach %lld as a 64-bit value, ahead
// of the message.
TEST(SqlFailureLogTest, AMessageLineHasTheMessageAlone) {
  testing_support::CapturingLog log;
  LogSqlMessage("Failed to open history: %s", kBusy);
  LogSqlMessage("Unable to open config store %s: %s", wxString("C:\\conf.dat"), kBusy);
  LogSqlMessage("Error retrieving patch line for %s at %lld: %s", wxString("C:\\a"), 12LL, kBusy);
  EXPECT_EQ(log.LevelledMessages(), (Lines{"E: Failed to open history: " + Message(),
                                           "E: Unable to open config store C:\\conf.dat: " + Message(),
                                           "E: Error retrieving patch line for C:\\a at 12: " + Message()}));
}

TEST(SqlFailureLogTest, AWarningLineIsAFailureLineAtWarningLevel) {
  testing_support::CapturingLog log;
  LogSqlWarning("Failed to get changed files (%d: %s)", kBusy);
  EXPECT_EQ(log.LevelledMessages(), (Lines{"W: Failed to get changed files (5: " + Message() + ")"}));
}

}  // namespace
