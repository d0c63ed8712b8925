// A Blowfish key schedule: the expanded key with which file data of the
// Blowfish encryption types, and the key files of the URL source, are
// ciphered.
//
// The schedule is the cryptographic library's own (its BF_* functions, not
// the EVP cipher): the stored formats set it from keys of any length from
// 1 byte up (the library uses at most the first 72), which is what BF_set_key
// does, and the ECB blocks of the data streams need no provider state. Once
// set, a schedule is only read, so streams of several threads may share it.
#pragma once

#include <cstddef>
#include <cstdint>

class BlowfishKeySchedule {
 public:
  static constexpr size_t kBlockSize = 8;

  BlowfishKeySchedule();
  ~BlowfishKeySchedule();
  BlowfishKeySchedule(const BlowfishKeySchedule& other);
  BlowfishKeySchedule& operator=(const BlowfishKeySchedule& other);

  // Expands the key (1 byte or more; an empty key leaves the schedule unset).
  void SetKey(const void* key, size_t length);
  bool IsSet() const { return m_set; }

  // ECB over ceil(length / 8) blocks; `in` and `out` may be the same.
  void Encrypt(const void* in, void* out, size_t length) const;
  void Decrypt(const void* in, void* out, size_t length) const;
  // CBC decryption of `length` (a multiple of 8) bytes under the vector.
  void DecryptCbc(const void* in, void* out, size_t length, const unsigned char iv[kBlockSize]) const;

 private:
  void Run(bool encrypt, const void* in, void* out, size_t length) const;

  // The library's BF_KEY: 18 subkeys and four S-boxes of 256 words.
  uint32_t m_words[18 + 4 * 256];
  bool m_set = false;
};
