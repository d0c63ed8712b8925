/*
 * Checks ParseServerResponse with tables: each row gives a reply, the code it must return and, for
 * unknown replies, the exact log line. A CapturingLog is in place while the parser runs, so the
 * silence of known replies is checked as well as their codes. The expected codes are written out a
 * second time instead of being read from the parser's table, so an entry changed or dropped there
 * makes a test fail.
 */
#include "common/settings/ServerResponse.h"

#include "common/testing/CapturingLog.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using testing_support::CapturingLog;

// The literal with its high bit set does not fit int32_t, so the cast gives the negative value
// with the same bits: 0x8000000F becomes -2147483648 + 15 = -2147483633, the number written out
// for MACHINE CREATION FAILED below.
constexpr int32_t Hex(uint32_t bits) { return static_cast<int32_t>(bits); }

// A reason added to the parser's table needs a row here too, since nothing compares the two lists.
TEST(ServerResponse, EveryKnownReasonInAnyCase) {
  const struct {
    const char* reason;
    int32_t code;
  } cases[] = {
      {"INVALID EMAIL ADDRESS", -14},
      {"MACHINE TRANSFER FAILED", Hex(0x80000012u)},
      {"MACHINE CREATION FAILED", -2147483633},
      {"USER CREATION FAILED", 2},
      {"USER QUOTA INITIALIZATION FAILED", Hex(0x80000011u)},
      {"INVALID PASSWORD", 4},
      {"TOO MANY MACHINES", Hex(0x8000000Fu)},
      {"COULD NOT FIND MACHINE", 13},
      {"ENCRYPTION ALREADY SET", -6},
      {"REFERRAL DUPLICATE MACHINE ID", -18},
      {"NO USER SENT", 6},
      {"NO MACHINE SENT", 6},
      {"NO PASSWORD SENT", 6},
      {"NO EMAIL ADDRESS SENT", 6},
      {"COULD NOT FIND USER", 3},
      {"CLIENT UPGRADE REQUIRED", 15},
      {"DB ERROR", Hex(0x80000011u)},
      {"MISMATCHED KEY", Hex(0x80000018u)},
      {"PASSWORD NOT COMPLEX ENOUGH", Hex(0x80000019u)},
      {"PASSWORD CHANGE REQUIRED", Hex(0x8000001Au)},
      {"INSUFFICIENT QUOTA", 10},
      {"INVALID REGION", Hex(0x8000001Bu)},
      {"INVALID SERIAL ID", -41},
      {"TOO MANY AUTH FAILURES", Hex(0x8000001Cu)},
      {"PLATFORM MISMATCH", Hex(0x8000001Du)},
  };
  CapturingLog log;
  for (const auto& c : cases) {
    const wxString reason(c.reason);
    // Three spellings of each reason: as listed, in lower case, and with only the first letter a
    // capital, so DB ERROR is also sent as "db error" and "Db error". The prefix stays in capitals
    // because it is matched exactly.
    for (const wxString& written : {reason, reason.Lower(), reason.Left(1) + reason.Mid(1).Lower()}) {
      SCOPED_TRACE(written.ToStdString());
      EXPECT_EQ(ParseServerResponse("ERROR: " + written), c.code);
    }
  }
  EXPECT_TRUE(log.Messages().empty());
}

TEST(ServerResponse, OkInAnyCase) {
  CapturingLog log;
  for (const char* reply : {"OK", "ok", "Ok", "oK"}) EXPECT_EQ(ParseServerResponse(reply), 0) << reply;
  EXPECT_TRUE(log.Messages().empty());
}

TEST(ServerResponse, UnknownRepliesAreLoggedWithTheirCode) {
  const struct {
    const char* reply;
    int32_t code;
    const char* logged;
  } cases[] = {
      // Anything but OK and the exact prefix: the whole reply is logged.
      {"OK ", settings_result::kResultUnrecognizedServerResponse, "Unrecognized response from servers: OK "},
      {"", settings_result::kResultUnrecognizedServerResponse, "Unrecognized response from servers: "},
      {"error: DB ERROR", settings_result::kResultUnrecognizedServerResponse,
       "Unrecognized response from servers: error: DB ERROR"},
      {"Error: DB ERROR", settings_result::kResultUnrecognizedServerResponse,
       "Unrecognized response from servers: Error: DB ERROR"},
      {"ERROR:DB ERROR", settings_result::kResultUnrecognizedServerResponse,
       "Unrecognized response from servers: ERROR:DB ERROR"},
      {" ERROR: DB ERROR", settings_result::kResultUnrecognizedServerResponse,
       "Unrecognized response from servers:  ERROR: DB ERROR"},
      // The prefix with a reason that is not known: the upper-cased reason is
      // logged; blanks and line ends are part of it.
      {"ERROR: ", settings_result::kResultUnrecognizedServerError, "Unrecognized server error: "},
      {"ERROR: invalid region x", settings_result::kResultUnrecognizedServerError,
       "Unrecognized server error: INVALID REGION X"},
      {"ERROR: DB ERROR\r\n", settings_result::kResultUnrecognizedServerError,
       "Unrecognized server error: DB ERROR\r\n"},
      {"ERROR:  DB ERROR", settings_result::kResultUnrecognizedServerError, "Unrecognized server error:  DB ERROR"},
      {"ERROR: DB", settings_result::kResultUnrecognizedServerError, "Unrecognized server error: DB"},
      {"ERROR: ok", settings_result::kResultUnrecognizedServerError, "Unrecognized server error: OK"},
      // Only the serial-id reason may go on.
      {"ERROR: INVALID SERIAL ID 0815", -41, nullptr},
      {"ERROR: invalid serial idx", -41, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    // Made anew for each row, so the messages compared below come from this one reply.
    CapturingLog log;
    EXPECT_EQ(ParseServerResponse(c.reply), c.code);
    // A row without a log text expects an empty list, not a list holding one empty string: the
    // serial-id rows must leave the log silent.
    const std::vector<wxString> expected = c.logged ? std::vector<wxString>{c.logged} : std::vector<wxString>{};
    EXPECT_EQ(log.Messages(), expected);
  }
}

}  // namespace
