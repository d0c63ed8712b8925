// The AES-256 cipher stream of the AES encryption type, in the stored
// format of CipherSteps.h: CBC per 4096-byte segment under the vector of the
// segment's number, PKCS#7 padding at the end.
//
// Writing: plaintext collects until a whole segment is there, which is then
// encrypted and written to the inner stream; AddPadding after the last
// plaintext and then Finish encrypt the rest (the last, shorter segment) and
// write everything out. Write takes the bytes it is given out of the
// caller's buffer (it splices them, nothing is copied).
//
// Reading: ciphertext is read ahead by one segment more than the caller
// asked for, so that the last segment, whose padding is removed, is always
// known to be the last when it is decrypted. A last segment whose padding is
// not valid (a wrong key, damaged data) is delivered whole and clears the
// padding-valid flag: reading never fails on it.
//
// The key schedule is copied at construction (an encryption schedule for
// writing, a decryption schedule for reading). The segment counter starts at
// 0; the patch encoder sets it before each page it writes.
#pragma once

#include "common/settings/AesKeySchedule.h"
#include "common/streams/IOBuffer.h"
#include "common/streams/IOStream.h"

#include <cstdint>

class IOStreamAES : public IOStreamFilter {
 public:
  IOStreamAES(IOStream* inner, const AesKeySchedule& schedule, bool ownsInner);
  ~IOStreamAES() override;

  bool CanSeek() const override { return false; }
  bool NeedsFinish() const override { return true; }
  [[nodiscard]] int Rewind() override;
  [[nodiscard]] int Seek(int64_t offset, int origin, int64_t* newPosition) override;
  [[nodiscard]] int SetSize(int64_t size) override;
  [[nodiscard]] int Read(IOBuffer& buffer, uint32_t count) override;
  // Encrypts whole segments straight from the caller's bytes.
  [[nodiscard]] int WriteBytes(const void* bytes, uint32_t count) override;
  [[nodiscard]] int Write(IOBuffer& buffer, uint32_t count) override;
  [[nodiscard]] int Finish() override;

  // Appends p bytes of value p, p = 16 - (pending length mod 16).
  void AddPadding();

  void SetSegmentCounter(uint64_t segment) { m_segment = segment; }
  uint64_t GetSegmentCounter() const { return m_segment; }
  // False once a last segment read had no valid padding.
  bool IsPaddingValid() const { return m_paddingValid; }

 private:
  // Ciphers the first `length` (a multiple of 16, at most one segment)
  // bytes of `from` under the current segment's vector into `out`, consumes
  // them from `from` and moves to the next segment.
  [[nodiscard]] bool CipherSegment(IOBuffer& from, uint32_t length, unsigned char* out);
  // Encrypts pending plaintext: whole segments, which go on to the inner
  // stream at once, or in final mode all of it (the last segment then waits
  // in the encrypted output). The inner stream's negative result, -1 when the
  // cipher failed, else 0.
  [[nodiscard]] int EncryptPending(bool final);
  // Writes one ciphertext segment on (see EncryptPending).
  [[nodiscard]] int PassOn(const unsigned char* ciphertext, uint32_t length);
  // Writes the encrypted output to the inner stream until it is empty or
  // the inner stream takes nothing; the inner stream's negative result, else 0.
  [[nodiscard]] int WriteEncrypted();
  // Moves up to `count` bytes of decrypted output to the caller.
  uint32_t Deliver(IOBuffer& buffer, uint32_t count);

  AesCbcContext m_cipher;
  uint64_t m_segment = 0;
  IOBuffer m_rawInput;
  IOBuffer m_decrypted;
  IOBuffer m_encrypted;
  IOBuffer m_pending;
  bool m_paddingValid = true;
};
