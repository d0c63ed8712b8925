// The two layers with which secret settings are stored.
//
// Every value a settings section writes through its encrypted accessors (the
// account's name and password, the proxy password, share credentials, the
// user's key material) reaches the registry as
//   1. Blowfish-CBC with PKCS#5 padding under the stored-value key (its first
//      16 bytes, the cipher's default key length) and IV (8 bytes):
//      8 * (n / 8 + 1) bytes for n bytes, no prefix, length or tag;
//   2. while the switch "dpapi" of the machine section "state" is on (its
//      default), the data-protection blob (CryptProtectData) of the layer-1
//      bytes, bound to the machine or to the user that wrote it.
// Nothing in the stored bytes says which layers they have: a reader applies
// the layers the switch says are on when it reads. The switch is only read
// here; nothing in the program turns it off.
//
// The key and IV are one pair per installation, taken from the machine's
// protected deployment settings ("storedvalue.key": 56 printable ASCII
// characters; "storedvalue.iv": 8 decimal digits), never from the program.
// Every program that shares the registry settings must use the same pair;
// changing it makes every value stored before unreadable. There is no
// per-value IV: equal plaintexts give equal ciphertexts. Layer 1 keeps the
// stored format; what keeps a secret from other users is layer 2 and the
// protection of the deployment settings.
//
// While the setting can't be read or is malformed, nothing is encrypted or
// decrypted; the first such failure of a process is logged, and each call
// tries the setting again (a program may start before the service has made
// it).
//
// Every function returns a new buffer and leaves its input untouched. There
// is no shared state but the switch (a registry setting) and the pair, which
// never changes once read, so calls from any thread may overlap.
#pragma once

#include <string>

#include "common/foundation/MemoryBuffer.h"

// Layer 1 forward. False, with nothing in `ciphertext`, when the key or IV
// is unavailable. An empty input gives one block of eight bytes of value 8.
[[nodiscard]] bool EncryptStoredValue(const MemoryBuffer& plaintext, MemoryBuffer& ciphertext);

// Layer 1 back. Empty for an empty input, and empty (never part of a value)
// when the input is not a whole number of blocks, its padding is wrong or the
// key or IV is unavailable.
MemoryBuffer DecryptStoredValue(const MemoryBuffer& ciphertext);

// Layer 2 forward: a copy of the input while the switch is off. When data
// protection refuses, logs "Failed to encrypt value with crypto: %d" and
// returns false: the caller stores nothing rather than a value with layer 1
// only. The switch stays as it is.
[[nodiscard]] bool ProtectValue(const MemoryBuffer& value, bool machineScope, MemoryBuffer& protectedValue);

// Layer 2 back: a copy of the input while the switch is off. When the blob
// can't be opened (another machine or user, damaged bytes), logs "Failed to
// decrypt value with crypto: %d" and returns an empty buffer; the switch
// stays as it is, so the values that do open keep opening.
MemoryBuffer UnprotectValue(const MemoryBuffer& value, bool machineScope);

// The stored-value key and IV (ASCII); empty while the setting is
// unavailable.
std::string GetStoredValueKey();
std::string GetStoredValueIv();
