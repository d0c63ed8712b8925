// A test certificate authority made with OpenSSL (see TestPki.h).
#include "platform/testing/TestPki.h"

#include "platform/testing/OpenSslPointers_internal.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace platform {
namespace testing {

namespace {

using PkiName = std::unique_ptr<X509_NAME, OpenSslFree<X509_NAME, X509_NAME_free>>;
using PkiNumber = std::unique_ptr<BIGNUM, OpenSslFree<BIGNUM, BN_free>>;
using PkiGeneralNames = std::unique_ptr<GENERAL_NAMES, OpenSslFree<GENERAL_NAMES, GENERAL_NAMES_free>>;

// Issue splits its second offsets by this with truncating division, so both parts keep the sign of
// the offset: -90000 gives -1 day and -3600 seconds, 86400 gives 1 day and 0 seconds.
constexpr long kSecondsPerDay = 24 * 60 * 60;
// The CA's validity in days around the moment of construction. Issue doesn't hold a leaf's dates
// against it, so a leaf asked to start more than a day ago begins before its CA does.
constexpr int kCaDaysBefore = 1;
constexpr int kCaDaysAfter = 3650;

// What OpenSSL's error queue says, after the step that failed; the queue is
// emptied so that the next failure reads only its own.
[[noreturn]] void ThrowPkiError(const std::string& step) {
  // Takes the errors oldest first, so the message reads from the root cause outward; ERR_get_error
  // removes what it returns and gives 0 once the queue is empty.
  std::string text = "TestPki: " + step + " failed";
  while (const unsigned long code = ERR_get_error()) {
    char line[256];
    ERR_error_string_n(code, line, sizeof line);
    text += std::string("; ") + line;
  }
  throw std::runtime_error(text);
}

KeyPtr NewKey() {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) ThrowPkiError("making an EC P-256 key");
  return key;
}

// The BIO keeps ownership of its buffer, which has no terminating NUL: the string is copied by
// length while the BIO is still alive.
std::string ToPem(const BioPtr& bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

std::string CertificatePem(X509* certificate) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) ThrowPkiError("writing a certificate");
  return ToPem(bio);
}

std::string PrivateKeyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase are passed, so the key is written unencrypted and loads without a
  // prompt.
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    ThrowPkiError("writing a private key");
  return ToPem(bio);
}

// A certificate with its version, a random positive 128-bit serial number,
// the subject CN=<name> and the public key; its issuer, validity and
// extensions are the caller's.
CertificatePtr NewCertificate(const std::string& commonName, EVP_PKEY* key) {
  CertificatePtr certificate(X509_new());
  // Version 3 is needed for the extensions the callers add later.
  if (!certificate || X509_set_version(certificate.get(), X509_VERSION_3) != 1) ThrowPkiError("making a certificate");
  PkiNumber serial(BN_new());
  // BN_RAND_TOP_ONE sets the highest of the 128 bits, so the serial is never zero or short. The
  // conversion writes straight into the certificate's own serial field.
  if (!serial || BN_rand(serial.get(), 128, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get())))
    ThrowPkiError("drawing a serial number");
  PkiName name(X509_NAME_new());
  // The CN is taken as UTF-8. OpenSSL holds it to 1 to 64 characters, so an empty or longer name
  // ends in the exception below; a long host name belongs in dnsNames.
  if (!name ||
      X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(commonName.data()),
                                 static_cast<int>(commonName.size()), -1, 0) != 1 ||
      X509_set_subject_name(certificate.get(), name.get()) != 1)
    ThrowPkiError("naming the subject " + commonName);
  if (X509_set_pubkey(certificate.get(), key) != 1) ThrowPkiError("setting the public key");
  return certificate;
}

// Adds one extension in the notation of openssl's x509v3_config ("critical,
// CA:TRUE"). The issuer is needed for the authority key identifier.
void AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  // The "hash" and "keyid" values are computed from the certificates in this context: the
  // subject's public key must already be set, and the issuer must already carry its subject key
  // identifier.
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_nconf_nid(nullptr, &context, nid, value);
  // X509_add_ext stores a copy, so the extension made here is freed on success and on failure
  // alike, before the throw; freeing null does nothing.
  const bool added = extension && X509_add_ext(certificate, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  if (!added) ThrowPkiError(std::string("adding ") + OBJ_nid2sn(nid) + " " + value);
}

// The names are built as GENERAL_NAMEs rather than as configuration text,
// so that any name (with commas, or malformed on purpose) goes in as given.
void AddDnsNames(X509* certificate, const std::vector<std::string>& dnsNames) {
  PkiGeneralNames names(sk_GENERAL_NAME_new_null());
  if (!names) ThrowPkiError("making a subjectAltName");
  for (const std::string& dnsName : dnsNames) {
    GENERAL_NAME* entry = GENERAL_NAME_new();
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    // Until the next step the entry doesn't own the text, so a failure here frees both; either may
    // be null.
    if (!entry || !text || ASN1_STRING_set(text, dnsName.data(), static_cast<int>(dnsName.size())) != 1) {
      ASN1_IA5STRING_free(text);
      GENERAL_NAME_free(entry);
      ThrowPkiError("making the DNS name " + dnsName);
    }
    // From here the entry owns the text, and after a successful push the list owns the entry, so
    // each failure path frees just what has no owner yet.
    GENERAL_NAME_set0_value(entry, GEN_DNS, text);
    if (sk_GENERAL_NAME_push(names.get(), entry) <= 0) {
      GENERAL_NAME_free(entry);
      ThrowPkiError("listing the DNS name " + dnsName);
    }
  }
  // Encodes the list into the certificate, leaving the list to its own pointer. X509V3_ADD_DEFAULT
  // fails when the extension is already there, so call this once per certificate.
  if (X509_add1_ext_i2d(certificate, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1)
    ThrowPkiError("adding the subjectAltName");
}

// Must come after every other change: the signature covers names, dates, key and extensions, and a
// later edit would make it invalid.
void Sign(X509* certificate, EVP_PKEY* issuerKey) {
  if (X509_sign(certificate, issuerKey, EVP_sha256()) <= 0) ThrowPkiError("signing a certificate");
}

}  // namespace

struct TestPki::Authority {
  KeyPtr key;
  CertificatePtr certificate;
  std::string pem;
};

// If a step throws, the authority_ member is already built and frees what was made so far.
TestPki::TestPki(const std::string& caName) : authority_(new Authority) {
  authority_->key = NewKey();
  authority_->certificate = NewCertificate(caName, authority_->key.get());
  X509* ca = authority_->certificate.get();
  // The CA is its own issuer, so the subject, set in NewCertificate, is copied to the issuer
  // field.
  if (X509_set_issuer_name(ca, X509_get_subject_name(ca)) != 1) ThrowPkiError("naming the issuer");
  if (!X509_time_adj_ex(X509_getm_notBefore(ca), -kCaDaysBefore, 0, nullptr) ||
      !X509_time_adj_ex(X509_getm_notAfter(ca), kCaDaysAfter, 0, nullptr))
    ThrowPkiError("setting the CA's validity");
  AddExtension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Issue relies on this identifier: a leaf's "keyid:always" copies it and fails without it.
  AddExtension(ca, ca, NID_subject_key_identifier, "hash");
  Sign(ca, authority_->key.get());
  authority_->pem = CertificatePem(ca);
}

// Defined here because unique_ptr can delete an Authority only where the type is complete.
TestPki::~TestPki() = default;

// The reference is good for as long as this TestPki lives.
const std::string& TestPki::CaPem() const { return authority_->pem; }

TestCertificate TestPki::Issue(const std::string& commonName, const std::vector<std::string>& dnsNames,
                               long notBeforeSeconds, long notAfterSeconds) const {
  X509* ca = authority_->certificate.get();
  // Each call draws a new key and serial, so two certificates issued for the same name still
  // differ.
  KeyPtr key = NewKey();
  CertificatePtr leaf = NewCertificate(commonName, key.get());
  if (X509_set_issuer_name(leaf.get(), X509_get_subject_name(ca)) != 1) ThrowPkiError("naming the issuer");
  // Whole days and the rest apart, so that long offsets never overflow the
  // seconds OpenSSL adds to the time.
  if (!X509_time_adj_ex(X509_getm_notBefore(leaf.get()), static_cast<int>(notBeforeSeconds / kSecondsPerDay),
                        notBeforeSeconds % kSecondsPerDay, nullptr) ||
      !X509_time_adj_ex(X509_getm_notAfter(leaf.get()), static_cast<int>(notAfterSeconds / kSecondsPerDay),
                        notAfterSeconds % kSecondsPerDay, nullptr))
    ThrowPkiError("setting the validity of " + commonName);
  AddExtension(leaf.get(), ca, NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(leaf.get(), ca, NID_key_usage, "critical,digitalSignature");
  AddExtension(leaf.get(), ca, NID_ext_key_usage, "serverAuth");
  AddExtension(leaf.get(), ca, NID_subject_key_identifier, "hash");
  AddExtension(leaf.get(), ca, NID_authority_key_identifier, "keyid:always");
  if (!dnsNames.empty()) AddDnsNames(leaf.get(), dnsNames);
  // Signed with the CA's key, not the leaf's own, which is what ties the leaf to CaPem().
  Sign(leaf.get(), authority_->key.get());
  TestCertificate issued;
  issued.certificatePem = CertificatePem(leaf.get());
  issued.keyPem = PrivateKeyPem(key.get());
  return issued;
}

}  // namespace testing
}  // namespace platform
