/*
 * Runs AES-256-CBC through OpenSSL: a schedule holds the raw key, and a context expands it once at
 * construction, then reuses it for run after run. Start has to come before Update, because
 * construction leaves the vector unset; Run makes both calls. When setup fails the context stays
 * null, and the later calls report failure.
 */
#include "common/settings/AesKeySchedule.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <cstring>

AesKeySchedule::~AesKeySchedule() { OPENSSL_cleanse(m_key, sizeof m_key); }

void AesKeySchedule::SetKey(const void* key, bool encrypt) {
  std::memcpy(m_key, key, kKeyLength);
  m_encrypt = encrypt;
  m_set = true;
}

AesCbcContext::AesCbcContext(const AesKeySchedule& schedule, bool encrypt) {
  if (!schedule.IsSet()) return;
  m_context = EVP_CIPHER_CTX_new();
  if (!m_context) return;
  if (EVP_CipherInit_ex2(m_context, EVP_aes_256_cbc(), schedule.GetKey(), nullptr, encrypt ? 1 : 0, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(m_context, 0) != 1) {
    EVP_CIPHER_CTX_free(m_context);
    m_context = nullptr;
  }
}

AesCbcContext::~AesCbcContext() { EVP_CIPHER_CTX_free(m_context); }

bool AesCbcContext::Start(const unsigned char iv[kBlockSize]) {
  // The expanded key stays; only the vector (and any held-back bytes) is new.
  return m_context && EVP_CipherInit_ex2(m_context, nullptr, nullptr, iv, -1, nullptr) == 1;
}

int AesCbcContext::Update(const void* in, size_t length, void* out) {
  // OpenSSL takes the length as an int and can write a held-back partial block on top of it, so
  // the limit leaves one block of room.
  if (!m_context || length > static_cast<size_t>(INT_MAX) - kBlockSize) return -1;
  if (length == 0) return 0;
  int written = 0;
  if (EVP_CipherUpdate(m_context, static_cast<unsigned char*>(out), &written, static_cast<const unsigned char*>(in),
                       static_cast<int>(length)) != 1)
    return -1;
  return written;
}

bool AesCbcContext::Run(const unsigned char iv[kBlockSize], const void* in, void* out, size_t length) {
  if (length % kBlockSize != 0 || !Start(iv)) return false;
  return Update(in, length, out) == static_cast<int>(length);
}
