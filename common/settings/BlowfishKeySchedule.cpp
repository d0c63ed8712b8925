#include "common/settings/BlowfishKeySchedule.h"

#include <openssl/blowfish.h>
#include <openssl/crypto.h>

#include <climits>
#include <cstring>

static_assert(sizeof(BF_KEY) == sizeof(uint32_t) * (18 + 4 * 256), "the schedule holds a BF_KEY");

// The BF_* functions are deprecated in OpenSSL 3 in favour of the legacy
// provider's EVP cipher; they are still part of libcrypto, and they are the
// schedule the stored formats describe.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

BlowfishKeySchedule::BlowfishKeySchedule() { std::memset(m_words, 0, sizeof m_words); }

BlowfishKeySchedule::~BlowfishKeySchedule() { OPENSSL_cleanse(m_words, sizeof m_words); }

BlowfishKeySchedule::BlowfishKeySchedule(const BlowfishKeySchedule& other) : m_set(other.m_set) {
  std::memcpy(m_words, other.m_words, sizeof m_words);
}

BlowfishKeySchedule& BlowfishKeySchedule::operator=(const BlowfishKeySchedule& other) {
  if (this != &other) {
    std::memcpy(m_words, other.m_words, sizeof m_words);
    m_set = other.m_set;
  }
  return *this;
}

void BlowfishKeySchedule::SetKey(const void* key, size_t length) {
  if (length == 0) return;
  // BF_set_key uses at most the first 72 bytes itself.
  const int used = length > 72 ? 72 : static_cast<int>(length);
  BF_set_key(reinterpret_cast<BF_KEY*>(m_words), used, static_cast<const unsigned char*>(key));
  m_set = true;
}

void BlowfishKeySchedule::Encrypt(const void* in, void* out, size_t length) const { Run(true, in, out, length); }

void BlowfishKeySchedule::Decrypt(const void* in, void* out, size_t length) const { Run(false, in, out, length); }

void BlowfishKeySchedule::Run(bool encrypt, const void* in, void* out, size_t length) const {
  const auto* key = reinterpret_cast<const BF_KEY*>(m_words);
  const auto* from = static_cast<const unsigned char*>(in);
  auto* to = static_cast<unsigned char*>(out);
  const int mode = encrypt ? BF_ENCRYPT : BF_DECRYPT;
  for (size_t at = 0; at < length; at += kBlockSize) {
    if (length - at >= kBlockSize) {
      BF_ecb_encrypt(from + at, to + at, key, mode);
    } else {
      // A last partial block is ciphered as a whole one whose missing bytes
      // are zero; only its present bytes go out.
      unsigned char block[kBlockSize] = {};
      std::memcpy(block, from + at, length - at);
      BF_ecb_encrypt(block, block, key, mode);
      std::memcpy(to + at, block, length - at);
    }
  }
}

void BlowfishKeySchedule::DecryptCbc(const void* in, void* out, size_t length,
                                     const unsigned char iv[kBlockSize]) const {
  unsigned char vector[kBlockSize];
  std::memcpy(vector, iv, kBlockSize);
  BF_cbc_encrypt(static_cast<const unsigned char*>(in), static_cast<unsigned char*>(out),
                 static_cast<long>(length / kBlockSize * kBlockSize), reinterpret_cast<const BF_KEY*>(m_words), vector,
                 BF_DECRYPT);
}

#pragma GCC diagnostic pop
