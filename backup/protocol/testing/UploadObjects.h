// Encoded files for the upload's tests and benchmark, held in memory: each
// fragment is the coder's length for the patch size (a ceil(L / 9) share
// of every 4608-byte block) and filled with bytes of the object's own seed;
// its SHA-1 is worked out here apart from the code under test. With the
// record sum of a new file and the running manifest hash both ends keep.
#pragma once

#include "backup/protocol/UploadObject.h"
#include "common/state/PatchInfo.h"
#include "common/testing/ManifestSums.h"

#include <openssl/sha.h>
#include <wx/mstream.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace upload_testing {

inline std::string Hex(const unsigned char* bytes, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

inline std::string Sha1Hex(const std::string& bytes) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return Hex(digest, sizeof digest);
}

// The length of each fragment of encoded data of `size` bytes.
inline int64_t FragmentLength(int64_t size) {
  const int64_t full = size / 4608;
  const int64_t rest = size % 4608;
  return full * 512 + (rest + 8) / 9;
}

// The running manifest hash after a batch of lines (path with real line
// feeds, data hash): the SHA-1 of the previous hash and every line's path
// and hash; from the hash of nothing by default.
inline std::string ChainHash(const std::vector<std::pair<std::string, std::string>>& lines,
                             const std::string& previous = "da39a3ee5e6b4b0d3255bfef95601890afd80709") {
  std::string text = previous;
  for (const auto& line : lines) text += line.first + line.second;
  return Sha1Hex(text);
}

// An object whose fragments, hash and patch line are held in memory; the
// object that derives from it fills them.
class HeldUploadObject : public UploadObject {
 public:
  explicit HeldUploadObject(const std::string& path) : m_path(path) {}

  wxString GetPath() const override { return wxString::FromUTF8(m_path.c_str()); }
  wxString GetHash() const override { return wxString::FromUTF8(m_hash.c_str()); }
  const unsigned char* GetCrc() const override { return m_crc; }
  PatchInfo& GetPatchInfo() override { return m_patch; }
  wxInputStream& GetFragment(int index) override { return *m_streams[static_cast<size_t>(index)]; }
  wxString GetFragmentHash(int index) const override {
    return wxString::FromUTF8(m_hashes[static_cast<size_t>(index)].c_str());
  }
  bool IsInternal() const override { return m_internal; }
  void SetRejected(bool rejected) override { m_rejected = rejected; }
  bool IsRejected() const override { return m_rejected; }
  HistoryDetail* GetDetail() const override { return m_detail; }

  const std::string& Path() const { return m_path; }
  // The record the object hands the upload instead of its lookup.
  void CarryDetail(HistoryDetail* detail) { m_detail = detail; }
  const std::string& Hash() const { return m_hash; }
  void SetInternal(bool internal) { m_internal = internal; }

 protected:
  // The hash of each fragment's bytes and a stream over them.
  void HoldFragments() {
    for (size_t i = 0; i < m_bytes.size(); ++i) {
      m_hashes[i] = Sha1Hex(m_bytes[i]);
      m_streams[i] = std::make_unique<wxMemoryInputStream>(m_bytes[i].data(), m_bytes[i].size());
    }
  }

  // A new file's record sum: its name line (`escapedPath`, line feeds
  // escaped) and its patch line without the backup time.
  void SetNewFileCrc(const std::string& escapedPath) {
    char shortForm[PatchInfo::kTextBufferSize];
    m_patch.Format(shortForm, false);
    const uint32_t crc = testing_support::Crc32c(escapedPath + shortForm);
    for (int i = 0; i < 4; ++i) m_crc[i] = static_cast<unsigned char>(crc >> (24 - 8 * i));
  }

  std::string m_path;
  std::string m_hash;
  std::array<std::string, kFragmentCount> m_bytes;
  std::array<std::string, kFragmentCount> m_hashes;
  std::array<std::unique_ptr<wxMemoryInputStream>, kFragmentCount> m_streams;
  PatchInfo m_patch;
  unsigned char m_crc[4] = {0, 0, 0, 0};
  bool m_internal = false;
  bool m_rejected = false;
  HistoryDetail* m_detail = nullptr;
};

class MemoryUploadObject : public HeldUploadObject {
 public:
  // An object of `size` bytes of encoded data; objects of equal seed have
  // equal content and hash.
  MemoryUploadObject(const std::string& path, int64_t size, uint32_t seed, uint32_t mtime = 1600000000)
      : HeldUploadObject(path) {
    const int64_t length = FragmentLength(size);
    uint32_t state = seed * 2654435761u + 1;
    for (int i = 0; i < kFragmentCount; ++i) {
      m_bytes[i].resize(static_cast<size_t>(length));
      for (char& byte : m_bytes[i]) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
      }
    }
    HoldFragments();
    m_hash = Sha1Hex("object " + std::to_string(seed));
    m_patch = PatchInfo(0, 1500000000, mtime, size, -1, wxString::FromUTF8(m_hash.c_str()), size, 040);
    std::string escaped = path;
    for (size_t at = 0; (at = escaped.find('\n', at)) != std::string::npos;) {
      escaped.replace(at, 1, "\xE2\x86\xB5\xE2\x8F\x8E\xE2\x90\x8D");
    }
    SetNewFileCrc(escaped);
  }
};

}  // namespace upload_testing
