// Certificates for TLS tests, made while the test runs: a certificate
// authority of the test's own and the server certificates it issues, so a
// test can present a trusted, an expired, a not yet valid or a foreign
// certificate (one issued by another TestPki) to the client under test.
// LoopbackServer (LoopbackServer.h) presents them.
//
// Keys are EC P-256 and signatures SHA-256; every certificate is X.509 v3
// with a random serial number and a subject of just CN=<name>. The CA is
// valid from a day ago for ten years, with basicConstraints CA:TRUE and
// keyUsage keyCertSign and cRLSign; a server certificate has
// basicConstraints CA:FALSE, keyUsage digitalSignature, extendedKeyUsage
// serverAuth and, when given names, a subjectAltName of those DNS names.
// Failures of OpenSSL throw std::runtime_error.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace platform {
namespace testing {

struct TestCertificate {
  std::string certificatePem;  // the leaf certificate
  std::string keyPem;          // its private key (PKCS#8 PEM)
};

class TestPki {
 public:
  explicit TestPki(const std::string& caName = "Test Root CA");
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  // The CA certificate, PEM: what a client under test trusts.
  const std::string& CaPem() const;

  // A server certificate signed by this CA. `dnsNames` become the
  // subjectAltName DNS entries, taken as they are (wildcards and malformed
  // names too); none: no subjectAltName at all, so only the subject CN names
  // the host. Valid from now + notBeforeSeconds to now + notAfterSeconds
  // (negative values lie in the past).
  TestCertificate Issue(const std::string& commonName, const std::vector<std::string>& dnsNames,
                        long notBeforeSeconds = -3600, long notAfterSeconds = 86400) const;

 private:
  struct Authority;
  std::unique_ptr<Authority> authority_;
};

}  // namespace testing
}  // namespace platform
