// The restore download's view of the stored formats, on the encoding
// layer's streams and cipher steps: the limited window over the reply, the
// AES and Blowfish decoding streams with their padding verdicts, the
// progress filter, and the in-place steps of a conversion.
#pragma once

#include "backup/protocol/RestoreDownload.h"

class EncodingRestoreCoding : public RestoreCoding {
 public:
  bool IsInternalFile(const wxString& manifestPath) const override;
  std::unique_ptr<RestoreWindow> OpenWindow(wxInputStream& reply) override;
  std::unique_ptr<RestoreDecoder> OpenAes(wxInputStream& stored, const AesKeySchedule& decrypt) override;
  std::unique_ptr<RestoreDecoder> OpenBlowfish(wxInputStream& stored, const BlowfishKeySchedule& key) override;
  std::unique_ptr<wxInputStream> OpenProgress(wxInputStream& decoded, BroadcastQueue* queue) override;
  void BlowfishEcb(bool encrypt, void* bytes, size_t length, const BlowfishKeySchedule& key) override;
  void AesBySegment(bool encrypt, void* bytes, size_t length, const AesKeySchedule& key,
                    uint64_t firstSegment) override;
  size_t Pkcs7Padding(const void* bytes, size_t length, size_t blockSize) override;
  bool AllBlowfishKeysTried(uint32_t keyTrialMask, int keyCount) override;
};
