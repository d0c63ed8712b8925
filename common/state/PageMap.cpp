/*
 * Cuts content into pages, digests each one with OpenSSL's SHA-256 and keeps the shortened digests
 * end to end in one flat byte vector, so a page's number alone gives its place. A builder takes
 * the content in pieces, passes whole pages to its digester at once and holds back the bytes of an
 * unfinished page until more arrive. Finish digests that remainder as the short last page and
 * moves the digests into the map, so it is called once, after the last Add. A failure sticks:
 * later pieces are ignored and Finish gives null.
 */
#include "common/state/PageMap.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

// The algorithm fetched once for the process: an implicit fetch on every
// page's digest would cost more than the digest of a page's bytes.
const EVP_MD* PageDigestAlgorithm() {
  static EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return algorithm;
}

}  // namespace

// Defined here so that the header needs no OpenSSL type. A context that could not be allocated
// stays null, and DigestPages tests for that before using it.
struct PageDigester::Context {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(context); }
};

PageDigester::PageDigester() : m_context(std::make_unique<Context>()) {}

// Defaulted here because unique_ptr can only delete a Context whose definition is visible.
PageDigester::~PageDigester() = default;

bool PageDigester::DigestPages(const unsigned char* bytes, size_t length, unsigned char* out) {
  const EVP_MD* algorithm = PageDigestAlgorithm();
  if (!m_context->context || !algorithm) return false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  for (size_t offset = 0; offset < length; offset += kPageMapPageSize) {
    // For a length of 10000 the pages are 4096, 4096 and 1808 bytes; a length of 0 runs no round
    // and succeeds.
    const size_t page = std::min<size_t>(kPageMapPageSize, length - offset);
    unsigned int digestLength = 0;
    // Initialising again resets the context, so one allocation serves page after page.
    if (EVP_DigestInit_ex2(m_context->context, algorithm, nullptr) != 1 ||
        EVP_DigestUpdate(m_context->context, bytes + offset, page) != 1 ||
        EVP_DigestFinal_ex(m_context->context, digest, &digestLength) != 1 || digestLength < kPageDigestSize) {
      return false;
    }
    std::memcpy(out, digest, kPageDigestSize);
    out += kPageDigestSize;
  }
  return true;
}

PageMap::PageMap(int64_t contentSize)
    : m_contentSize(contentSize), m_digests(PagesOf(contentSize) * kPageDigestSize, 0) {}

PageMap::PageMap(int64_t contentSize, std::vector<unsigned char> digests)
    : m_contentSize(contentSize), m_digests(std::move(digests)) {}

// The bound is tested first, so memcmp never reads past the digests.
bool PageMap::HasDigest(size_t page, const unsigned char* digest) const {
  return page < GetPageCount() && std::memcmp(GetDigest(page), digest, kPageDigestSize) == 0;
}

void PageMap::Resize(int64_t contentSize) {
  m_contentSize = contentSize;
  m_digests.resize(PagesOf(contentSize) * kPageDigestSize, 0);
}

PageMapBuilder::PageMapBuilder(int64_t expectedSize) {
  // Guards the reservation against a negative or huge expectation; the content itself is judged by
  // the size Add counts.
  if (PageMap::Covers(expectedSize)) m_digests.reserve(PageMap::PagesOf(expectedSize) * kPageDigestSize);
  m_partial.reserve(kPageMapPageSize);
}

PageMapBuilder::~PageMapBuilder() = default;

void PageMapBuilder::Add(const void* bytes, size_t count) {
  if (m_failed || count == 0) return;
  m_size += static_cast<int64_t>(count);
  if (!PageMap::Covers(m_size)) {
    // No map will come of it: the rest is not worth digesting.
    m_failed = true;
    return;
  }
  const auto* next = static_cast<const unsigned char*>(bytes);
  // Grows the digests by the room these pages need, then fills it in place. Only the last page of
  // a call may be short, so Add passes multiples of the page size and leaves the short one to
  // Finish.
  const auto digest = [this](const unsigned char* from, size_t length) {
    const size_t at = m_digests.size();
    m_digests.resize(at + PageMap::PagesOf(static_cast<int64_t>(length)) * kPageDigestSize);
    if (!m_digester.DigestPages(from, length, m_digests.data() + at)) m_failed = true;
  };
  if (!m_partial.empty()) {
    // With 4000 bytes held and 200 arriving, 96 complete the page and the other 104 go on to the
    // code below.
    const size_t taken = std::min(count, static_cast<size_t>(kPageMapPageSize) - m_partial.size());
    m_partial.insert(m_partial.end(), next, next + taken);
    next += taken;
    count -= taken;
    // The piece was used up without filling the page, so nothing is left to digest or keep.
    if (m_partial.size() < static_cast<size_t>(kPageMapPageSize)) return;
    digest(m_partial.data(), m_partial.size());
    m_partial.clear();
  }
  // Whole pages straight from the caller's bytes, the rest kept for later.
  const size_t whole = count - count % kPageMapPageSize;
  if (whole > 0) digest(next, whole);
  // The held page is empty by now, so assigning loses nothing; the copy lets the caller reuse its
  // buffer.
  m_partial.assign(next + whole, next + count);
}

std::unique_ptr<PageMap> PageMapBuilder::Finish() {
  if (!m_failed && !m_partial.empty()) {
    const size_t at = m_digests.size();
    m_digests.resize(at + kPageDigestSize);
    if (!m_digester.DigestPages(m_partial.data(), m_partial.size(), m_digests.data() + at)) m_failed = true;
    m_partial.clear();
  }
  if (m_failed) return nullptr;
  return std::make_unique<PageMap>(m_size, std::move(m_digests));
}

std::vector<unsigned char> SignatureKeyOf(const void* bytes, size_t length) {
  std::vector<unsigned char> key(EVP_MAX_MD_SIZE);
  unsigned int keyLength = 0;
  if (EVP_Digest(bytes, length, key.data(), &keyLength, PageDigestAlgorithm(), nullptr) != 1 ||
      keyLength != kSignatureKeySize) {
    return {};
  }
  // The buffer had room for the largest digest OpenSSL has; only the bytes written are the key.
  key.resize(keyLength);
  return key;
}
