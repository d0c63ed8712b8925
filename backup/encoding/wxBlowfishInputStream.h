// Reads Blowfish-encrypted data in the stored format of CipherSteps.h and
// delivers the plaintext: whole blocks are decrypted as they come, a partial
// block waits in the parent for the next read, and when the parent has
// nothing after the data just decrypted, its padding is checked and removed.
//
// Invalid padding (a wrong key, damaged data) never fails a read: the bytes
// are delivered as they are and the padding-valid flag records it, which
// tells a restore whether the key was right. The key schedule is
// referenced; neither it nor the parent is owned.
#pragma once

#include "common/settings/BlowfishKeySchedule.h"
#include "common/streams/UnclearedRead.h"

#include <wx/stream.h>

#include <cstdint>
#include <vector>

class wxBlowfishInputStream : public UnclearedRead<wxFilterInputStream> {
 public:
  wxBlowfishInputStream(wxInputStream& parent, const BlowfishKeySchedule& schedule);

  bool IsPaddingValid() const { return m_paddingValid; }
  int64_t GetDelivered() const { return m_delivered; }

 protected:
  size_t OnSysRead(void* buffer, size_t size) override;

 private:
  // The algorithm proper over `size` (at least 8) bytes.
  size_t DecryptNext(unsigned char* bytes, size_t size);

  const BlowfishKeySchedule& m_schedule;
  // Decrypted bytes that a read of less than a block did not take.
  std::vector<unsigned char> m_ready;
  int64_t m_delivered = 0;
  bool m_paddingValid = true;
};
