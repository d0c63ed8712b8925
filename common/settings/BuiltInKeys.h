// The installation's built-in keys: the 56-byte default key under which the
// default encryption type ciphers everyone's file data, and the ten 56-byte
// keys with which administrators protect the key files of the URL source
// (the service library's resources "SS1" to "SS10" on Windows).
//
// None of them is in the program. They are deployment settings of the
// machine (the protected settings, protected.conf, readable by root and the
// program group only), each as 112 hexadecimal digits:
//   encryption.defaultkey        the default key
//   encryption.resourcekey.1 ... encryption.resourcekey.10
// Every installation that must read the same backups (or the same protected
// key files) must be given the same values; branding/development-keys.conf
// holds the values of development machines. Because every copy of the
// program knows the default key, data under the default encryption type is
// not private to its user.
//
// The values are read at each use, never kept, and never logged.
#pragma once

#include "common/foundation/MemoryBuffer.h"

constexpr size_t kBuiltInKeyLength = 56;
constexpr int kResourceKeyCount = 10;

// The default key's 56 bytes; false (nothing in `key`) when the setting is
// missing or malformed, which is logged.
[[nodiscard]] bool ReadDefaultKey(MemoryBuffer& key);

// The bytes of resource key `number` (1 to 10); empty when the setting is
// missing or not hexadecimal. A value of another length than 56 bytes is
// returned as it is; the decryption passes over it.
MemoryBuffer LoadKeyResource(int number);
