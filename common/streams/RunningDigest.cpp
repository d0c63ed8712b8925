#include "common/streams/RunningDigest.h"

#include "common/foundation/DataHelpers.h"

#include <openssl/evp.h>

void RunningDigest::ContextFree::operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }

RunningDigest::RunningDigest(const EVP_MD* algorithm) : m_context(EVP_MD_CTX_new()) {
  if (m_context && EVP_DigestInit_ex(m_context.get(), algorithm, nullptr) != 1) m_context.reset();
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
