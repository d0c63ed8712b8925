/*
 * Adapts the restore download's coding interface to the encoding layer. Each Open method wraps a
 * caller's stream in a new one: the reply in a limited window, stored data in an AES or Blowfish
 * decoder, decoded data in a progress filter. A decoder hands out its plain stream and answers for
 * the padding. The remaining methods forward to free functions, and the two cipher steps overwrite
 * the caller's buffer.
 */
#include "backup/service/EncodingRestoreCoding.h"

#include "backup/encoding/CipherSteps.h"
#include "backup/encoding/EncodeWholeFile.h"
#include "backup/encoding/IOStreamAES.h"
#include "backup/encoding/wxBlowfishInputStream.h"
#include "backup/encoding/wxLimitedInputStream.h"
#include "backup/encoding/wxRestoreFilterInputStream.h"
#include "common/streams/IOStreamWxStream.h"
#include "common/streams/wxStreamIOStream.h"
#include "platform/system.h"

namespace {

class LimitedWindow : public RestoreWindow {
 public:
  explicit LimitedWindow(wxInputStream& reply) : m_stream(reply, 0) {}
  wxInputStream& Stream() override { return m_stream; }
  void SetLimit(int64_t limit) override { m_stream.SetLimit(limit, 0); }
  int64_t GetPosition() const override { return m_stream.GetPosition(); }

 private:
  wxLimitedInputStream m_stream;
};

// Data -> IOStream -> AES -> wx stream, as the stream framework joins them.
class AesDecoder : public RestoreDecoder {
 public:
  AesDecoder(wxInputStream& stored, const AesKeySchedule& decrypt)
      : m_inner(&stored, false), m_aes(&m_inner, decrypt, false), m_stream(&m_aes, false) {}
  wxInputStream& Stream() override { return m_stream; }
  // The verdict comes from the cipher stage in the middle of the chain, not from the outer stream
  // that callers read.
  bool IsPaddingValid() const override { return m_aes.IsPaddingValid(); }

 private:
  // Keep this order: members are built as declared and destroyed in reverse, and each later stage
  // is given a pointer to the one before it.
  IOStreamWxStream m_inner;
  IOStreamAES m_aes;
  wxStreamIOStream m_stream;
};

class BlowfishDecoder : public RestoreDecoder {
 public:
  BlowfishDecoder(wxInputStream& stored, const BlowfishKeySchedule& key) : m_stream(stored, key) {}
  wxInputStream& Stream() override { return m_stream; }
  bool IsPaddingValid() const override { return m_stream.IsPaddingValid(); }

 private:
  wxBlowfishInputStream m_stream;
};

}  // namespace

bool EncodingRestoreCoding::IsInternalFile(const wxString& manifestPath) const {
  // Without the leading :: the name would find this method itself and recurse without end.
  return ::IsInternalFile(manifestPath);
}

std::unique_ptr<RestoreWindow> EncodingRestoreCoding::OpenWindow(wxInputStream& reply) {
  return std::make_unique<LimitedWindow>(reply);
}

std::unique_ptr<RestoreDecoder> EncodingRestoreCoding::OpenAes(wxInputStream& stored, const AesKeySchedule& decrypt) {
  return std::make_unique<AesDecoder>(stored, decrypt);
}

std::unique_ptr<RestoreDecoder> EncodingRestoreCoding::OpenBlowfish(wxInputStream& stored,
                                                                    const BlowfishKeySchedule& key) {
  return std::make_unique<BlowfishDecoder>(stored, key);
}

std::unique_ptr<wxInputStream> EncodingRestoreCoding::OpenProgress(wxInputStream& decoded, BroadcastQueue* queue) {
  // The tick count is taken when the filter is opened, not at its first read.
  return std::make_unique<wxRestoreFilterInputStream>(decoded, queue, 0, GetTickCount());
}

void EncodingRestoreCoding::BlowfishEcb(bool encrypt, void* bytes, size_t length, const BlowfishKeySchedule& key) {
  // The buffer is passed as both source and destination, so a caller that still needs the input
  // must copy it first.
  BlowfishEcbBuffer(encrypt, bytes, bytes, length, key);
}

void EncodingRestoreCoding::AesBySegment(bool encrypt, void* bytes, size_t length, const AesKeySchedule& key,
                                         uint64_t firstSegment) {
  AesCbcBySegment(encrypt, bytes, bytes, length, key, firstSegment);
}

size_t EncodingRestoreCoding::Pkcs7Padding(const void* bytes, size_t length, size_t blockSize) {
  return CheckPkcs7Padding(bytes, length, blockSize);
}

bool EncodingRestoreCoding::AllBlowfishKeysTried(uint32_t keyTrialMask, int keyCount) {
  // The :: again picks the free function over this method.
  return ::AllBlowfishKeysTried(keyTrialMask, keyCount);
}
