// The cipher between an encoder's data and its Reed-Solomon stream:
// Blowfish as a framework filter, or AES as an IOStream filter framed by
// the two adapters, or nothing for the service's own files.
#pragma once

#include "backup/encoding/IOStreamAES.h"
#include "backup/encoding/wxBlowfishOutputStream.h"
#include "common/settings/AesKeySchedule.h"
#include "common/settings/BlowfishKeySchedule.h"
#include "common/streams/IOStreamWxStream.h"
#include "common/streams/wxStreamIOStream.h"

#include <wx/stream.h>

#include <memory>

class CipherOutputChain {
 public:
  // At most one schedule; none passes the data through as it is.
  CipherOutputChain(wxOutputStream& coder, const BlowfishKeySchedule* blowfish, const AesKeySchedule* aes)
      : m_coder(coder) {
    if (aes) {
      m_aes = new IOStreamAES(new IOStreamWxStream(&coder, false), *aes, true);
      m_aesFrame = std::make_unique<wxStreamIOStream>(m_aes, true);
    } else if (blowfish) {
      m_blowfish = std::make_unique<wxBlowfishOutputStream>(coder, *blowfish);
    }
  }

  // Where the plain data goes.
  wxOutputStream& Input() {
    if (m_aesFrame) return static_cast<wxOutputStream&>(*m_aesFrame);
    if (m_blowfish) return *m_blowfish;
    return m_coder;
  }
  // The AES stream, to set its segment counter; null without AES.
  IOStreamAES* Aes() { return m_aes; }

  // Pads and writes out what the cipher holds, then deletes it; false when
  // that failed. Without padAes an AES stream that was padded already (the
  // patch encoder pads the file's last page itself) only writes out.
  [[nodiscard]] bool Close(bool padAes = true) {
    bool ok = true;
    if (m_blowfish) {
      ok = m_blowfish->Close();
      m_blowfish.reset();
    }
    if (m_aes) {
      if (padAes) m_aes->AddPadding();
      ok = m_aes->Finish() >= 0;
      m_aesFrame.reset();
      m_aes = nullptr;
    }
    return ok;
  }

 private:
  wxOutputStream& m_coder;
  std::unique_ptr<wxBlowfishOutputStream> m_blowfish;
  IOStreamAES* m_aes = nullptr;  // owned by m_aesFrame
  std::unique_ptr<wxStreamIOStream> m_aesFrame;
};
