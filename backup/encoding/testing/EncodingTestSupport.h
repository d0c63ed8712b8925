// What the encoding tests share: test data, hex texts, in-memory IOStreams
// and the reference ciphers the tests compute expected bytes with, straight
// from OpenSSL and independent of the code under test.
#pragma once

#include "common/streams/IOBuffer.h"
#include "common/streams/IOStreamWxStream.h"

#include <openssl/evp.h>
#include <wx/mstream.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace encoding_testing {

inline std::string RandomData(size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(count, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

inline std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

inline std::string ToHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : bytes) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xF];
  }
  return hex;
}

// An IOStream that collects what is written to it.
class StringSink {
 public:
  StringSink() : m_memory(new wxMemoryOutputStream), m_stream(m_memory, true) {}
  IOStream& Stream() { return m_stream; }
  std::string Bytes() const {
    const size_t length = static_cast<size_t>(m_memory->GetLength());
    std::string bytes(length, '\0');
    if (length > 0) m_memory->CopyTo(&bytes[0], length);
    return bytes;
  }

 private:
  wxMemoryOutputStream* m_memory;
  IOStreamWxStream m_stream;
};

// An IOStream that reads the given bytes.
class StringSource {
 public:
  explicit StringSource(const std::string& bytes)
      : m_bytes(bytes), m_stream(new wxMemoryInputStream(m_bytes.data(), m_bytes.size()), true) {}
  IOStream& Stream() { return m_stream; }

 private:
  std::string m_bytes;
  IOStreamWxStream m_stream;
};

// One CBC run of OpenSSL's EVP cipher, no padding.
inline std::string ReferenceCbc(const EVP_CIPHER* cipher, bool encrypt, const std::string& key, const std::string& iv,
                                const std::string& in) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  EVP_CipherInit_ex2(context.get(), cipher, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0, nullptr);
  EVP_CIPHER_CTX_set_padding(context.get(), 0);
  std::string out(in.size() + 32, '\0');
  int length = 0;
  int final = 0;
  EVP_CipherUpdate(context.get(), reinterpret_cast<unsigned char*>(&out[0]), &length,
                   reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(context.get(), reinterpret_cast<unsigned char*>(&out[0]) + length, &final);
  out.resize(static_cast<size_t>(length + final));
  return out;
}

// The vector of AES segment n, written out as the format states it.
inline std::string SegmentIv(uint64_t segment) {
  std::string iv(8, '\0');
  for (int i = 7; i >= 0; --i) iv += static_cast<char>(segment >> (8 * i));
  return iv;
}

// The stored AES form of a plaintext, built by hand: PKCS#7 padding, then
// CBC per 4096-byte segment under the segment vectors.
inline std::string ReferenceAesFormat(const std::string& key, std::string plain) {
  const size_t p = 16 - plain.size() % 16;
  plain.append(p, static_cast<char>(p));
  std::string out;
  for (size_t at = 0, segment = 0; at < plain.size(); at += 4096, ++segment)
    out += ReferenceCbc(EVP_aes_256_cbc(), true, key, SegmentIv(segment), plain.substr(at, 4096));
  return out;
}

// What the servers do with a patch: each page overwrites its range of the
// previous stored data, which is then cut or extended to the padded size.
// The header text is returned too; a patch with bytes past its pages gives
// nothing.
inline std::string ApplyPatch(std::string stored, const std::string& patch, std::string* header) {
  size_t at = 0;
  auto line = [&] {
    const size_t end = patch.find('\n', at);
    const std::string text = patch.substr(at, end - at);
    at = end + 1;
    return text;
  };
  const int count = std::stoi(line());
  struct Page {
    long long offset;
    long long length;
  };
  std::vector<Page> pages;
  for (int i = 0; i < count - 1; ++i) {
    const std::string text = line();
    pages.push_back({std::stoll(text), std::stoll(text.substr(text.rfind(':') + 1))});
  }
  const long long padded = std::stoll(line());
  *header = patch.substr(0, at);
  for (const Page& page : pages) {
    if (stored.size() < static_cast<size_t>(page.offset + page.length))
      stored.resize(static_cast<size_t>(page.offset + page.length));
    stored.replace(static_cast<size_t>(page.offset), static_cast<size_t>(page.length), patch, at,
                   static_cast<size_t>(page.length));
    at += static_cast<size_t>(page.length);
  }
  // Bytes past the pages make no stored data: the caller's comparison fails.
  if (at != patch.size()) return std::string();
  stored.resize(static_cast<size_t>(padded));
  return stored;
}

}  // namespace encoding_testing
