// An AES-256 key schedule for the AES encryption type: the key and the
// direction it was set for (encryption for backups, decryption for
// restores).
//
// The schedule keeps the 32 key bytes; the cipher itself runs through an
// AesCbcContext made from it, which expands the key once into the
// library's EVP context (where the processor's AES instructions are used).
// A schedule is only read once set, so streams of several threads may share
// it; each stream makes its own context.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>

class AesKeySchedule {
 public:
  static constexpr size_t kKeyLength = 32;

  AesKeySchedule() = default;
  ~AesKeySchedule();
  AesKeySchedule(const AesKeySchedule& other) = default;
  AesKeySchedule& operator=(const AesKeySchedule& other) = default;

  // Sets the schedule from the first 32 bytes of `key`.
  void SetKey(const void* key, bool encrypt);
  bool IsSet() const { return m_set; }
  bool IsEncrypt() const { return m_encrypt; }
  const unsigned char* GetKey() const { return m_key; }

 private:
  unsigned char m_key[kKeyLength] = {};
  bool m_set = false;
  bool m_encrypt = true;
};

// AES-256-CBC without padding over whole 16-byte blocks, with a fresh
// initialisation vector for each run.
class AesCbcContext {
 public:
  static constexpr size_t kBlockSize = 16;

  // A context for the schedule's key in the given direction.
  AesCbcContext(const AesKeySchedule& schedule, bool encrypt);
  explicit AesCbcContext(const AesKeySchedule& schedule) : AesCbcContext(schedule, schedule.IsEncrypt()) {}
  ~AesCbcContext();
  AesCbcContext(const AesCbcContext&) = delete;
  AesCbcContext& operator=(const AesCbcContext&) = delete;

  // False when the library refused the key.
  bool IsOk() const { return m_context != nullptr; }

  // Starts a run under the vector.
  [[nodiscard]] bool Start(const unsigned char iv[kBlockSize]);
  // Ciphers the next bytes of the run; pieces need not be whole blocks, the
  // library holds a partial block back until the next piece completes it.
  // Returns the bytes written to `out` (at most length + 15), -1 on failure.
  [[nodiscard]] int Update(const void* in, size_t length, void* out);
  // One whole run: `length` (a multiple of 16) bytes under the vector.
  [[nodiscard]] bool Run(const unsigned char iv[kBlockSize], const void* in, void* out, size_t length);

 private:
  EVP_CIPHER_CTX* m_context = nullptr;
};
