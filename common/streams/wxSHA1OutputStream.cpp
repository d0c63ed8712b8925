/*
 * Builds a digest stream over the parent that hashes with OpenSSL's SHA-1.
 */
#include "common/streams/wxSHA1OutputStream.h"

#include <openssl/evp.h>

wxSHA1OutputStream::wxSHA1OutputStream(wxOutputStream& parent) : wxDigestOutputStream(parent, EVP_sha1()) {}
