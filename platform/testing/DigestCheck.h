// Digests for tests that check a client's HTTP Digest answers
// (Authorization, Proxy-Authorization): the test computes the response it
// expects from the challenge it sent and the credentials the client holds,
// independently of the client's own code.
#pragma once

#include <string>

namespace platform {
namespace testing {

// The MD5 of the bytes, as 32 lower-case hex digits (OpenSSL's EVP). Throws
// std::runtime_error when OpenSSL can't compute it.
std::string TestMd5Hex(const std::string& text);

}  // namespace testing
}  // namespace platform
