// What the fake service plays: the state snapshot it sends each client on
// connect and its scripted replies by incoming wire code. Tests write it,
// the fake reads it; one instruction a line, fields separated by tabs (so
// texts may hold spaces):
//
//   text     <text>                        a snapshot text, in list order
//   counter  <int64>                       a snapshot counter, in list order
//   flags    <uint32>                      the snapshot's flag word
//   reply    <code> <to> <count> message <code> <value> <value64> <value2> <text>
//   reply    <code> <to> <count> state
//   reply    <code> <to> <count> login     a sign-in request, which no
//                                          client handles
//   reply    <code> <to> <count> loginresult <result>
//                                          a sign-in result with the code,
//                                          quota and keys empty
//
// A reply answers every received frame of the wire code: <count> copies of
// a generic message, of the snapshot or of a sign-in message, <to> "asker"
// (the connection the frame came on) or "broadcast" (every client, through
// the broadcast queue). Several replies to one code are sent in script
// order, so a sign-in may get interim results before its final one.
//
// A sign-in request is logged with its user name, its credential as
// hexadecimal bytes, its setup flag and its machine to replace: the log is
// the test's view of what the client put on the pipe, password included.
#pragma once

#include "common/transport/PipeMessage.h"
#include "common/transport/StatePipeMessage.h"

#include <wx/string.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct FakeServiceReply {
  int32_t incomingCode = 0;
  bool broadcast = false;
  int count = 1;
  bool state = false;  // the snapshot rather than a generic message
  bool login = false;  // a sign-in request rather than a generic message
  bool loginResult = false;  // a sign-in result with `result`
  int32_t result = 0;
  int32_t code = 0;
  int32_t value = 0;
  int64_t value64 = 0;
  int32_t value2 = 0;
  wxString text;
};

class FakeServiceScript {
 public:
  // False, with `error` saying which line, when a line can't be read.
  bool Parse(const std::string& text, std::string* error);

  std::unique_ptr<StatePipeMessage> MakeSnapshot() const;
  // The message one copy of the reply sends.
  std::unique_ptr<PipeMessageBase> MakeReply(const FakeServiceReply& reply) const;
  const std::vector<FakeServiceReply>& GetReplies() const { return m_replies; }

  // The lines of the instructions, for the tests that write a script.
  static std::string Text(const wxString& text);
  static std::string Counter(int64_t value);
  static std::string Flags(uint32_t flags);
  static std::string ReplyMessage(int32_t incomingCode, bool broadcast, int count, const PipeMessage& message);
  static std::string ReplyState(int32_t incomingCode, bool broadcast, int count);
  static std::string ReplyLogin(int32_t incomingCode, bool broadcast, int count);
  static std::string ReplyLoginResult(int32_t incomingCode, bool broadcast, int count, int32_t result);

 private:
  StatePipeMessage m_snapshot;
  std::vector<FakeServiceReply> m_replies;
};

// The type code of the frame that carries the message.
int32_t WireCodeOf(const PipeMessageBase& message);

// One received frame as the fake logs it: a JSON object of its class id, its
// wire code and its decoded fields, on one line.
std::string DescribeFrameAsJson(const PipeMessageBase& message);
