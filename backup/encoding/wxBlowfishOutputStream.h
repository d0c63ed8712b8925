// The Blowfish cipher stream of the Blowfish encryption types, in the stored
// format of CipherSteps.h: ECB blocks, PKCS#7 padding of 1 to 8 bytes at the
// end (written by Close).
//
// Bytes are ciphered in whole blocks through a 4096-byte output buffer, so
// each write to the parent carries at most 4096 bytes; fewer than 8 bytes
// wait for the next write or for Close. In the decrypt direction with a
// known expected total, the padding of the block that ends exactly at that
// total is tested and, when valid, not written.
//
// A parent that takes fewer bytes than offered puts the stream into the
// write-error state. The key schedule is referenced, not copied; neither it
// nor the parent is owned.
#pragma once

#include "common/settings/BlowfishKeySchedule.h"

#include <wx/stream.h>

#include <cstdint>
#include <memory>

class wxBlowfishOutputStream : public wxFilterOutputStream {
 public:
  static constexpr size_t kOutputBufferSize = 4096;

  // The system passes encrypt and an expected total of -1 (none).
  wxBlowfishOutputStream(wxOutputStream& parent, const BlowfishKeySchedule& schedule, bool encrypt = true,
                         int64_t expectedTotal = -1);
  ~wxBlowfishOutputStream() override;

  // Encrypting: pads the last block and writes it; the stream then ends, so
  // a second close does nothing. False when the stream was in an error state
  // or the parent did not take the block.
  [[nodiscard]] bool Close() override;

  // Bytes accepted so far.
  int64_t GetAccepted() const { return m_accepted; }
  bool WasPaddingRemoved() const { return m_paddingRemoved; }

 protected:
  size_t OnSysWrite(const void* buffer, size_t size) override;

 private:
  // Ciphers `length` (a multiple of 8) bytes into the output buffer and
  // writes them; `endPosition` is the stream position after them. False when
  // the parent took fewer.
  [[nodiscard]] bool WriteBlocks(const unsigned char* bytes, size_t length, int64_t endPosition);
  void Cipher(const unsigned char* in, unsigned char* out, size_t length) const;

  const BlowfishKeySchedule& m_schedule;
  unsigned char m_partial[BlowfishKeySchedule::kBlockSize];
  size_t m_partialFill = 0;
  std::unique_ptr<unsigned char[]> m_output;
  int64_t m_accepted = 0;
  int64_t m_expectedTotal;
  bool m_encrypt;
  bool m_onBoundary = true;
  bool m_paddingRemoved = false;
};
