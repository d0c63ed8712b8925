#include "common/streams/RunningDigest.h"

#include "common/foundation/DataHelpers.h"

#include <openssl/evp.h>

#include <map>
#include <mutex>

void RunningDigest::ContextFree::operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }

namespace {

// The library's implementation of an algorithm, fetched once for the
// process. A handle such as EVP_sha1() makes every initialisation look the
// implementation up again, which costs more than digesting a small file's
// fragment. Where the fetch fails, the handle given is used as before.
const EVP_MD* Implementation(const EVP_MD* algorithm) {
  if (!algorithm) return algorithm;
  static std::mutex lock;
  static auto* fetched = new std::map<int, EVP_MD*>();  // kept for the process
  const int type = EVP_MD_get_type(algorithm);
  std::lock_guard<std::mutex> guard(lock);
  auto known = fetched->find(type);
  if (known == fetched->end())
    known = fetched->emplace(type, EVP_MD_fetch(nullptr, EVP_MD_get0_name(algorithm), nullptr)).first;
  return known->second ? known->second : algorithm;
}

}  // namespace

RunningDigest::RunningDigest(const EVP_MD* algorithm) : m_context(EVP_MD_CTX_new()) {
  if (m_context && EVP_DigestInit_ex(m_context.get(), Implementation(algorithm), nullptr) != 1) m_context.reset();
}

RunningDigest::~RunningDigest() = default;

void RunningDigest::Update(const void* bytes, size_t count) {
  if (!m_context || count == 0) return;
  if (EVP_DigestUpdate(m_context.get(), bytes, count) != 1) m_context.reset();
}

wxString RunningDigest::GetHexDigest() const {
  if (!m_context) return wxString();
  Context copy(EVP_MD_CTX_new());
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), m_context.get()) != 1) return wxString();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(copy.get(), digest, &length) != 1) return wxString();
  return HexString(digest, length);
}
