// The user's key material: the user's own key, the legacy keys that older
// backups may still need, the built-in default key, the key file and the
// derivations that turn a pass phrase or an untagged file into keys.
//
// - User key: 1 to 56 bytes, the encrypted value "userkey" of the account's
//   "userinfo" section (protected for the account that runs the program).
//   Reads pass the four bytes 87 3B CA 3E as the default: a result equal to
//   them means that no key is stored.
// - Legacy keys: a KeyList, serialised, as the encrypted value
//   "legacy_keys" of the same section.
// - Key file: at most 4096 meaningful bytes. A file that begins with the
//   8-byte tag "PELUKEY3" carries the raw key after it (its first 56 bytes
//   are kept); any other file, and one of 7 bytes or fewer, is a pass-phrase
//   file whose bytes are all pass phrase.
// - Derivations (DeriveKeyMaterial): the key is the first 56 bytes of
//   SHA-512(SHA-512(bytes)); the legacy key is the bytes themselves (their
//   first 56) while they hold at most 56 16-bit units, and beyond that the
//   units folded into 56 wrapping 16-bit sums of which the first 28 make the
//   key; the cut legacy key ends before the legacy key's first byte 0x1A.
//   These are formats shared with older backups (no salt, no iterations):
//   kept for compatibility, used for nothing new.
//
// Every accessor needs the account settings (InitAccountSettings). Schedules
// are filled in caller-owned objects; LoadLegacyKeys hands its new ones to
// the caller.
#pragma once

#include "common/foundation/MemoryBuffer.h"
#include "common/settings/AesKeySchedule.h"
#include "common/settings/BlowfishKeySchedule.h"
#include "common/settings/KeyList.h"

#include <wx/string.h>

#include <memory>
#include <vector>

constexpr size_t kMaxUserKeyLength = 56;

// Sets the schedule from the 56-byte built-in default key (a deployment
// setting, read anew each time). False, with the schedule unset, when the
// setting is unavailable: nothing is then encrypted under a key of chance.
[[nodiscard]] bool InitDefaultBlowfishKey(BlowfishKeySchedule& schedule);

// Writes the first 56 bytes of the key as "userkey", encrypted. False when
// the encrypted write failed (nothing is then stored).
[[nodiscard]] bool SaveUserKey(const MemoryBuffer& key);

// Reads the user key (its first 56 bytes). False for no key, for a stored
// key that can't be decrypted, and for an AES schedule asked of a key
// shorter than 32 bytes; no schedule is touched then. Otherwise sets the
// Blowfish schedule (all the key's bytes) and the AES schedule (its first 32
// bytes; encryption with `aesEncrypt`, else decryption) that are given, and
// copies the key into `key` when given.
[[nodiscard]] bool LoadUserKey(bool aesEncrypt, BlowfishKeySchedule* blowfish, AesKeySchedule* aes, MemoryBuffer* key);

// Deletes that value of "userinfo" ("userkey" for an empty name).
void DeleteUserKey(const wxString& valueName = wxString());

// Moves the stored user key to the end of the legacy keys (unless the list
// holds it already), so that what was encrypted with it stays readable,
// then deletes "userkey". The user key stays where it is when the legacy
// keys can't be read or written: false then, and also when no key is stored.
[[nodiscard]] bool MoveUserKeyToLegacyKeys();

// Lower-case hex SHA-1 of the user key's bytes; empty when none is stored.
wxString GetUserKeyHash();

// One new Blowfish schedule per legacy key (all of its bytes), in list
// order; none for a value that is missing, unreadable or malformed.
std::vector<std::unique_ptr<BlowfishKeySchedule>> LoadLegacyKeys();
// Writes the list as "legacy_keys", encrypted; false when the write failed.
[[nodiscard]] bool SaveLegacyKeys(const KeyList& keys);

// See the derivations above; each output may be null. Always true.
bool DeriveKeyMaterial(const void* bytes, size_t length, MemoryBuffer* key, MemoryBuffer* legacyKey,
                       MemoryBuffer* cutLegacyKey);

// Reads a key file (path as the system names files). False only when the
// file can't be opened. The key of a raw key file is its bytes after the tag
// (the first 56), of a pass-phrase file the double SHA-512; the legacy
// outputs come from DeriveKeyMaterial over the content after any tag.
[[nodiscard]] bool ReadKeyFile(const wxString& path, MemoryBuffer* key, MemoryBuffer* legacyKey,
                               MemoryBuffer* cutLegacyKey);

// A typed pass phrase. False for a text that is empty once its line feeds
// are removed. The key derives from the text's UTF-8 bytes (the conversion
// of the encrypted settings), the legacy outputs from its UTF-16LE bytes.
[[nodiscard]] bool DeriveKeysFromPassphrase(const wxString& text, MemoryBuffer* key, MemoryBuffer* legacyKey,
                              MemoryBuffer* cutLegacyKey);

// The legacy keys of a key file or pass phrase: the legacy key, then the cut
// legacy key when it differs.
void LegacyKeysFromKeyFile(const wxString& path, KeyList& keys);
void LegacyKeysFromPassphrase(const wxString& text, KeyList& keys);
