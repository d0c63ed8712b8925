// A running digest of the cryptographic library, for the digest streams:
// bytes are added as they flow, and the digest can be read at any moment
// without ending the run.
#pragma once

#include <openssl/types.h>
#include <wx/string.h>

#include <cstddef>
#include <memory>

class RunningDigest {
 public:
  // Starts a context for the algorithm (EVP_md5(), EVP_sha1(), ...).
  explicit RunningDigest(const EVP_MD* algorithm);
  ~RunningDigest();
  RunningDigest(const RunningDigest&) = delete;
  RunningDigest& operator=(const RunningDigest&) = delete;

  void Update(const void* bytes, size_t count);

  // The digest of the bytes so far as lower-case hexadecimal text. A copy of
  // the context is finished, so the run goes on and the call may be
  // repeated. Empty when the library refused the algorithm, an update or the
  // copy: a digest that missed bytes is never handed out.
  wxString GetHexDigest() const;

 private:
  struct ContextFree {
    void operator()(EVP_MD_CTX* context) const;
  };
  using Context = std::unique_ptr<EVP_MD_CTX, ContextFree>;

  // Null once the library refused the algorithm or an update.
  Context m_context;
};
