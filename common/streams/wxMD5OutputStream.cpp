/*
 * Fixes the base filter's algorithm to OpenSSL's MD5, adding no state.
 */
#include "common/streams/wxMD5OutputStream.h"

#include <openssl/evp.h>

wxMD5OutputStream::wxMD5OutputStream(wxOutputStream& parent) : wxDigestOutputStream(parent, EVP_md5()) {}
