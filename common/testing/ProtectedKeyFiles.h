// Protected key files of the URL key source for tests, made with OpenSSL's
// own Blowfish-CBC (the legacy provider), and the resource keys of the
// machine's deployment settings they are protected with.
#pragma once

#include "platform/protect.h"
#include "platform/root.h"

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace testing_support {

// Resource key n of the tests: 56 bytes of their own.
inline std::string ResourceKey(int number) {
  std::string key;
  for (int i = 0; i < 56; ++i) key += static_cast<char>(number * 17 + i * 3);
  return key;
}

// Adds the ten resource keys to the machine root's protected.conf.
inline void WriteResourceKeys() {
  static const char kDigits[] = "0123456789abcdef";
  const std::string path = platform::MachineRootFile(platform::kProtectedConfFile);
  std::ofstream conf(path, std::ios::app);
  for (int n = 1; n <= 10; ++n) {
    std::string hex;
    for (unsigned char c : ResourceKey(n)) {
      hex += kDigits[c >> 4];
      hex += kDigits[c & 15];
    }
    conf << "encryption.resourcekey." << n << "=" << hex << "\n";
  }
  conf.close();
  std::filesystem::permissions(path, std::filesystem::perms(0640));
}

// IV, SHA-1 of the key, Blowfish-CBC (16-byte key, PKCS#5) of the key.
inline std::string MakeProtectedKeyFile(const std::string& resourceKey, const std::string& plain) {
  static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  static OSSL_PROVIDER* base = OSSL_PROVIDER_load(nullptr, "default");
  (void)legacy;
  (void)base;
  const std::string iv = "IV-bytes";
  std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> cipher(EVP_CIPHER_fetch(nullptr, "BF-CBC", nullptr),
                                                                 &EVP_CIPHER_free);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  EVP_EncryptInit_ex2(context.get(), cipher.get(), reinterpret_cast<const unsigned char*>(resourceKey.data()),
                      reinterpret_cast<const unsigned char*>(iv.data()), nullptr);
  std::string out(plain.size() + 8, '\0');
  int length = 0;
  int final = 0;
  EVP_EncryptUpdate(context.get(), reinterpret_cast<unsigned char*>(&out[0]), &length,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(&out[0]) + length, &final);
  out.resize(static_cast<size_t>(length + final));
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), digest);
  return iv + std::string(reinterpret_cast<char*>(digest), sizeof digest) + out;
}

}  // namespace testing_support
