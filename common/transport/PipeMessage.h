// Pipe message framing, the base of every message class, the generic
// command-and-notification message and the factory that turns a received
// frame into a message.
//
// A frame is a 12-byte header followed by its body, with no separators
// between frames:
//
//   offset 0  int32  type code (a generic code, or a typed message's code)
//   offset 4  int64  body length
//
// all little-endian and without padding. A receiver takes only the low 32
// bits of the body length, as an unsigned number, and accepts bodies of at
// most 4096 bytes. Senders do not check that limit: what one message
// carries must fit within it.
//
// A message is a value: the sender builds it, the transport serialises it
// into one frame and frees it, and the receiver builds an object of its own
// from the frame. A message belongs to one thread at a time and ownership
// passes with the pointer (std::unique_ptr here). The factory and the
// readers keep no state.
//
// The generic message's body:
//
//   offset 0   int32  value
//   offset 4   int64  value64
//   offset 12  int32  value2
//   offset 16  int64  n, the byte count of the text
//   offset 24  n      the text in UTF-8
#pragma once

#include "common/foundation/MemoryBuffer.h"

#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <memory>

// The largest body a receiver accepts.
constexpr size_t kMaxPipeMessageBodyLength = 4096;

struct PipeMessageHeader {
  static constexpr size_t kSize = 12;

  int32_t typeCode = 0;
  int64_t bodyLength = 0;

  // The header in the first kSize bytes at `bytes`.
  static PipeMessageHeader Decode(const void* bytes);
  // The length a receiver goes by: the low 32 bits, unsigned; the high
  // 32 bits are not used.
  uint32_t GetReceivedBodyLength() const { return static_cast<uint32_t>(static_cast<uint64_t>(bodyLength)); }
};

// Class ids, on which receivers dispatch. A property of the class in
// memory; the frame carries the type code instead.
enum class PipeClassId : int32_t {
  kPipeMessage = 0,
  kUpdate = 2,
  kLogin = 3,
  kLoginResult = 4,
  kEncryption = 9,
  kLoginTokenResult = 10,
  kState = 11,
  kSetProxyAuthInfo = 14,
  kSetNetworkSharePassword = 15,
  kValidateShareCredentials = 17,
  kGetMachinesResult = 18,
  kGetMachines = 19,
};

class PipeMessageBase {
 public:
  virtual ~PipeMessageBase() = default;

  // Replaces the buffer's contents with the complete frame, header and
  // body, and sets the buffer's length to the frame's.
  virtual void Serialize(MemoryBuffer& buffer) const = 0;
  // A new message of the same class with equal fields; byte blocks and
  // collections are copies, not shared.
  virtual std::unique_ptr<PipeMessageBase> Clone() const = 0;

  PipeClassId GetClassId() const { return m_classId; }

 protected:
  explicit PipeMessageBase(PipeClassId classId) : m_classId(classId) {}
  PipeMessageBase(const PipeMessageBase&) = default;
  PipeMessageBase& operator=(const PipeMessageBase&) = delete;

 private:
  const PipeClassId m_classId;
};

// The generic message: a code (command, notification or reply; also the
// frame's type code, see PipeMessageCodes.h) and up to four arguments, each
// 0 or empty when not given. The one-number constructors tell `value` from
// `value64` by type: pass an int64_t for value64.
class PipeMessage : public PipeMessageBase {
 public:
  explicit PipeMessage(int32_t code);
  PipeMessage(int32_t code, int32_t value);
  PipeMessage(int32_t code, int64_t value64);
  PipeMessage(int32_t code, int64_t value64, int32_t value2);
  PipeMessage(int32_t code, const wxString& text);
  PipeMessage(int32_t code, int32_t value, int64_t value64, int32_t value2, const wxString& text);

  void Serialize(MemoryBuffer& buffer) const override;
  std::unique_ptr<PipeMessageBase> Clone() const override;

  int32_t GetCode() const { return m_code; }
  int32_t GetValue() const { return m_value; }
  int64_t GetValue64() const { return m_value64; }
  int32_t GetValue2() const { return m_value2; }
  const wxString& GetText() const { return m_text; }

 private:
  int32_t m_code;
  int32_t m_value = 0;
  int64_t m_value64 = 0;
  int32_t m_value2 = 0;
  wxString m_text;
};

// The message a received frame carries, or null when it carries none: a
// type code above 102 (every negative one included) or one that no class
// uses, a body longer than kMaxPipeMessageBodyLength, or a body the class's
// reader does not accept (too short, or a count that runs past its end).
// Bytes after a message's last field are ignored. Nothing is logged: the
// connection drops such a frame and goes on with the next.
std::unique_ptr<PipeMessageBase> CreatePipeMessage(int32_t typeCode, const MemoryBuffer& body);

// The generic message of a body: null for a body shorter than 24 bytes or a
// text that runs past its end; `code` is the frame's type code.
std::unique_ptr<PipeMessage> ReadPipeMessage(int32_t code, const MemoryBuffer& body);

// --- Frames in a byte range ----------------------------------------------------

// What a frame reader finds at the start of a byte range that should hold
// one whole frame. Only kFrameRead lets a reader go on with the next frame:
// the others mean a broken frame, after which the stream cannot be trusted.
enum class PipeFrameResult {
  kFrameRead,         // one frame; its message may still be null (see above)
  kInvalidHeader,     // fewer than 12 bytes
  kBodyTooLong,       // a body length above kMaxPipeMessageBodyLength
  kIncompleteBody,    // fewer body bytes than the header announces
};

// The error text a receiver logs for a broken frame (empty for kFrameRead).
const wchar_t* GetPipeFrameErrorText(PipeFrameResult result);

// Reads the frame at the start of `bytes`. On kFrameRead, `frameLength`
// (when given) is the header and body length, so the next frame starts
// there, and `message` is CreatePipeMessage's result.
PipeFrameResult ReadPipeMessageFrame(const void* bytes, size_t length, std::unique_ptr<PipeMessageBase>& message,
                                     size_t* frameLength = nullptr);
