// The page map of a file's delta signature: one short digest per patch page
// (4096 bytes) of the content whose block digests the signature holds, so
// that a block whose digest changed narrows to the pages that changed. The
// change monitor here learns that a file was written but not where, so this
// is what keeps the next patch of a large file a patch of its pages rather
// than of its whole changed blocks.
//
// A page's digest is the first kPageDigestSize bytes of the SHA-256 of its
// bytes; the last page of the content may be shorter, and its digest is over
// what it holds. The map is kept only on this machine, beside the signature
// in the file states (FileStateStore, table page_maps), stored in the same
// transaction as the signature and tied to it by the SHA-256 of the
// signature's stored bytes (its key): the loaders hand out a map only for the
// very signature it was stored with, so a map that an older run left, or one
// whose signature was replaced without it, is never used.
//
// Only content of at most kMaxPageMapContent bytes gets a map (a map of
// 32 MiB): larger files keep their signature alone and are compared by
// whole blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

constexpr int64_t kPageMapPageSize = 4096;
constexpr size_t kPageDigestSize = 8;
constexpr int64_t kMaxPageMapContent = int64_t{16} << 30;
constexpr size_t kSignatureKeySize = 32;

// Computes page digests with a digest context of its own: one per thread.
class PageDigester {
 public:
  PageDigester();
  ~PageDigester();
  PageDigester(const PageDigester&) = delete;
  PageDigester& operator=(const PageDigester&) = delete;

  // The digests of the pages of `length` bytes, ceil(length / page size) of
  // them, one after the other into `out`. False when the library refused
  // the digest (what `out` holds is then no map's).
  [[nodiscard]] bool DigestPages(const unsigned char* bytes, size_t length, unsigned char* out);

 private:
  struct Context;
  std::unique_ptr<Context> m_context;
};

class PageMap {
 public:
  // Whether content of this size gets a map, and the pages it has.
  static bool Covers(int64_t contentSize) { return contentSize >= 0 && contentSize <= kMaxPageMapContent; }
  static size_t PagesOf(int64_t contentSize) {
    return static_cast<size_t>((contentSize + kPageMapPageSize - 1) / kPageMapPageSize);
  }

  // A map of content of this size (which Covers), every digest zero until set.
  explicit PageMap(int64_t contentSize);
  // A map over these digests, PagesOf(contentSize) of them.
  PageMap(int64_t contentSize, std::vector<unsigned char> digests);

  int64_t GetContentSize() const { return m_contentSize; }
  size_t GetPageCount() const { return m_digests.size() / kPageDigestSize; }
  const std::vector<unsigned char>& GetDigests() const { return m_digests; }
  const unsigned char* GetDigest(size_t page) const { return m_digests.data() + page * kPageDigestSize; }
  // Where the digests of the pages from `first` on are written.
  unsigned char* DigestsFrom(size_t first) { return m_digests.data() + first * kPageDigestSize; }
  // False for a page past the map's end.
  bool HasDigest(size_t page, const unsigned char* digest) const;

  // Covers content of another size: pages past the old end get zero
  // digests, and the page that holds either end keeps the digest it had,
  // so the caller digests every page whose bytes the change touched.
  void Resize(int64_t contentSize);

 private:
  int64_t m_contentSize;
  std::vector<unsigned char> m_digests;
};

// Builds the map of content read from its start in pieces of any length.
class PageMapBuilder {
 public:
  // The expected size only reserves room; content past kMaxPageMapContent
  // gives no map.
  explicit PageMapBuilder(int64_t expectedSize);
  ~PageMapBuilder();
  PageMapBuilder(const PageMapBuilder&) = delete;
  PageMapBuilder& operator=(const PageMapBuilder&) = delete;

  void Add(const void* bytes, size_t count);
  // The map of everything added; null when a digest failed or the content
  // is too large for one.
  std::unique_ptr<PageMap> Finish();

 private:
  PageDigester m_digester;
  std::vector<unsigned char> m_digests;
  std::vector<unsigned char> m_partial;  // the bytes of a page begun but not yet whole
  int64_t m_size = 0;
  bool m_failed = false;
};

// The key that ties a stored map to the signature it describes: the SHA-256
// of the signature's stored bytes, kSignatureKeySize bytes; empty when the
// library refused it.
std::vector<unsigned char> SignatureKeyOf(const void* bytes, size_t length);
