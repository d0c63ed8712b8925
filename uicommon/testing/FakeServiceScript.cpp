/*
 * Reads a script into the snapshot and the replies the fake service plays, builds the messages for
 * them and describes received frames as JSON. The static writers produce the lines that Parse
 * reads, so a change to the order of the fields has to be made on both sides. Texts are written
 * without escaping: a tab or newline in one would end its field or line.
 */
#include "uicommon/testing/FakeServiceScript.h"

#include "common/foundation/MemoryBuffer.h"
#include "common/transport/LoginPipeMessage.h"
#include "common/transport/LoginResultPipeMessage.h"

#include <cstdio>
#include <sstream>

namespace {

// A tab at the end adds no empty field, while an empty field between two tabs is kept: "text\t"
// gives one field, "a\t\tb" three. Parse therefore accepts both lengths where the last text may be
// empty.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, '\t')) fields.push_back(field);
  return fields;
}

std::string Utf8(const wxString& text) { return std::string(text.utf8_str()); }

std::string JsonText(const wxString& text) {
  std::string out = "\"";
  for (const char c : Utf8(text)) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string JsonHexBytes(const MemoryBuffer& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out = "\"";
  const auto* data = static_cast<const unsigned char*>(bytes.GetData());
  for (size_t i = 0; i < bytes.GetDataLen(); ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0x0f];
  }
  return out + "\"";
}

// Ends without a tab, so a caller begins its part with one: code 5, broadcast and count 2 give
// "reply\t5\tbroadcast\t2".
std::string ReplyStart(int32_t incomingCode, bool broadcast, int count) {
  return "reply\t" + std::to_string(incomingCode) + (broadcast ? "\tbroadcast\t" : "\tasker\t") +
         std::to_string(count);
}

}  // namespace

// Stops at the first bad line; instructions before it stay in the script, and a second call would
// add to them. `error` is written on failure alone and must not be null then.
bool FakeServiceScript::Parse(const std::string& text, std::string* error) {
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    // Skipped lines still count, so the number in the error is that of the text. Fields returns
    // nothing for an empty line, and f[0] below needs an entry.
    if (line.empty()) continue;
    const std::vector<std::string> f = Fields(line);
    // A number that can't be converted or is out of range throws here just as an unknown
    // instruction does, so both end in the same error.
    try {
      if (f[0] == "text" && f.size() <= 2) {
        m_snapshot.AddText(wxString::FromUTF8(f.size() == 2 ? f[1] : std::string()));
      } else if (f[0] == "counter" && f.size() == 2) {
        m_snapshot.AddValue(std::stoll(f[1]));
      } else if (f[0] == "flags" && f.size() == 2) {
        m_snapshot.SetFlags(static_cast<uint32_t>(std::stoul(f[1])));
      } else if (f[0] == "reply" && f.size() >= 5 && (f[2] == "asker" || f[2] == "broadcast")) {
        FakeServiceReply reply;
        reply.incomingCode = std::stoi(f[1]);
        reply.broadcast = f[2] == "broadcast";
        reply.count = std::stoi(f[3]);
        if (f[4] == "state" && f.size() == 5) {
          reply.state = true;
        } else if (f[4] == "login" && f.size() == 5) {
          reply.login = true;
        } else if (f[4] == "loginresult" && f.size() == 6) {
          reply.loginResult = true;
          reply.result = static_cast<int32_t>(std::stol(f[5]));
        } else if (f[4] == "message" && (f.size() == 9 || f.size() == 10)) {
          // Nine fields mean an empty text, whose trailing tab Fields dropped.
          reply.code = std::stoi(f[5]);
          reply.value = std::stoi(f[6]);
          reply.value64 = std::stoll(f[7]);
          reply.value2 = std::stoi(f[8]);
          if (f.size() == 10) reply.text = wxString::FromUTF8(f[9]);
        } else {
          throw std::invalid_argument("reply");
        }
        m_replies.push_back(reply);
      } else {
        throw std::invalid_argument("instruction");
      }
    } catch (const std::exception&) {
      *error = "line " + std::to_string(number) + ": " + line;
      return false;
    }
  }
  return true;
}

std::unique_ptr<StatePipeMessage> FakeServiceScript::MakeSnapshot() const {
  return std::make_unique<StatePipeMessage>(m_snapshot.GetTexts(), m_snapshot.GetValues(), m_snapshot.GetFlags());
}

// Parse sets at most one of the three flags; with none set the reply is a generic message.
std::unique_ptr<PipeMessageBase> FakeServiceScript::MakeReply(const FakeServiceReply& reply) const {
  if (reply.state) return MakeSnapshot();
  if (reply.login) return std::make_unique<LoginPipeMessage>(wxString::FromUTF8("fixture"), MemoryBuffer(), false, wxString());
  if (reply.loginResult) {
    return std::make_unique<LoginResultPipeMessage>(reply.result, 0, 0, 0, MachineKeyMap(), MemoryBuffer());
  }
  return std::make_unique<PipeMessage>(reply.code, reply.value, reply.value64, reply.value2, reply.text);
}

std::string FakeServiceScript::Text(const wxString& text) { return "text\t" + Utf8(text) + "\n"; }

std::string FakeServiceScript::Counter(int64_t value) { return "counter\t" + std::to_string(value) + "\n"; }

std::string FakeServiceScript::Flags(uint32_t flags) { return "flags\t" + std::to_string(flags) + "\n"; }

// The order after "message" is the one Parse reads from f[5] to f[9]. Code 7 with values 1, 2, 3
// and no text ends in "message\t7\t1\t2\t3\t", which is read back as nine fields.
std::string FakeServiceScript::ReplyMessage(int32_t incomingCode, bool broadcast, int count,
                                            const PipeMessage& message) {
  return "reply\t" + std::to_string(incomingCode) + (broadcast ? "\tbroadcast\t" : "\tasker\t") +
         std::to_string(count) + "\tmessage\t" + std::to_string(message.GetCode()) + "\t" +
         std::to_string(message.GetValue()) + "\t" + std::to_string(message.GetValue64()) + "\t" +
         std::to_string(message.GetValue2()) + "\t" + Utf8(message.GetText()) + "\n";
}

std::string FakeServiceScript::ReplyState(int32_t incomingCode, bool broadcast, int count) {
  return "reply\t" + std::to_string(incomingCode) + (broadcast ? "\tbroadcast\t" : "\tasker\t") +
         std::to_string(count) + "\tstate\n";
}

// Serializes the whole message and decodes its header, so the code is the one in the frame,
// whatever the message's class.
int32_t WireCodeOf(const PipeMessageBase& message) {
  MemoryBuffer frame;
  message.Serialize(frame);
  return PipeMessageHeader::Decode(frame.GetData()).typeCode;
}

std::string FakeServiceScript::ReplyLogin(int32_t incomingCode, bool broadcast, int count) {
  return ReplyStart(incomingCode, broadcast, count) + "\tlogin\n";
}

std::string FakeServiceScript::ReplyLoginResult(int32_t incomingCode, bool broadcast, int count, int32_t result) {
  return ReplyStart(incomingCode, broadcast, count) + "\tloginresult\t" + std::to_string(result) + "\n";
}

// The class id decides the cast, so it has to match the object's real type. Classes without a
// branch show their id and code alone. FakeServiceProcess::Logged compares whole lines, so the
// order and spelling of the fields matter.
std::string DescribeFrameAsJson(const PipeMessageBase& message) {
  std::ostringstream out;
  out << "{\"class\":" << static_cast<int>(message.GetClassId()) << ",\"code\":" << WireCodeOf(message);
  if (message.GetClassId() == PipeClassId::kPipeMessage) {
    const auto& generic = static_cast<const PipeMessage&>(message);
    out << ",\"value\":" << generic.GetValue() << ",\"value64\":" << generic.GetValue64()
        << ",\"value2\":" << generic.GetValue2() << ",\"text\":" << JsonText(generic.GetText());
  } else if (message.GetClassId() == PipeClassId::kState) {
    const auto& state = static_cast<const StatePipeMessage&>(message);
    out << ",\"texts\":[";
    for (size_t i = 0; i < state.GetTexts().size(); ++i) out << (i ? "," : "") << JsonText(state.GetTexts()[i]);
    out << "],\"values\":[";
    for (size_t i = 0; i < state.GetValues().size(); ++i) out << (i ? "," : "") << state.GetValues()[i];
    out << "],\"flags\":" << state.GetFlags();
  } else if (message.GetClassId() == PipeClassId::kLogin) {
    const auto& login = static_cast<const LoginPipeMessage&>(message);
    out << ",\"user\":" << JsonText(login.GetUserName()) << ",\"credential\":" << JsonHexBytes(login.GetCredential())
        << ",\"setup\":" << (login.IsSetup() ? "true" : "false")
        << ",\"machine\":" << JsonText(login.GetMachineToReplace());
  }
  out << "}";
  return out.str();
}
