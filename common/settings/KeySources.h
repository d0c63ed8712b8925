// Where a machine's encryption key may come from, as the server
// configuration allows it, and the protected key files of the URL source.
//
// Key sources are bits of a mask, named in source lists ("DEFAULT,URL"):
// names separated by single commas, matched exactly; anything else adds no
// bit. A rule text is lines "first list;second list": when the allowed mask
// shares a bit with the first list, the bits of the second are taken out of
// it (callers apply the rules in order).
//
// A protected key file (at most its first 1024 bytes are read):
//   offset 0   8 bytes  the initialisation vector of Blowfish-CBC
//   offset 8  20 bytes  SHA-1 of the plaintext key
//   offset 28  n bytes  Blowfish-CBC of the key with PKCS#5 padding, under
//                       one of the ten resource keys (BuiltInKeys.h; the
//                       cipher uses the first 16 bytes of the 56)
// The download or reading of one is FetchEncryptionKey (common/transport).
#pragma once

#include "common/foundation/MemoryBuffer.h"

#include <wx/string.h>

#include <cstdint>
#include <utility>
#include <vector>

enum KeySource : uint32_t {
  kKeySourceDefault = 0x01,            // "DEFAULT"
  kKeySourceCustomFromTextBox = 0x02,  // "CUSTOMFROMTEXTBOX"
  kKeySourceCustomFromFile = 0x04,     // "CUSTOMFROMFILE"
  kKeySourceUrl = 0x08,                // "URL"
  kKeySourceRandom = 0x10,             // "RANDOM"
  kKeySourceEscrowSelf = 0x20,         // "ESCROWSELF"
  kKeySourceEscrowOthers = 0x40,       // "ESCROWOTHERS"
};

// The parameters of the configuration database that carry them.
constexpr const char* kAllowedKeySourcesParam = "userinfo.allowed_encryption_key_sources";
constexpr const char* kEscrowKeySourcesParam = "userinfo.escrow_encryption_key_sources";
constexpr const char* kForbidKeySourcesParam = "userinfo.forbid_key_sources_if_others_present";
constexpr const char* kPromptSaveKeySourcesParam = "userinfo.prompt_save_encryption_key_sources";
constexpr const char* kEncryptionKeyUrlParam = "userinfo.encryption_key_url";

using KeySourceRule = std::pair<uint32_t, uint32_t>;

uint32_t ParseKeySources(const wxString& list);
std::vector<KeySourceRule> ParseKeySourceRules(const wxString& text);

// Decrypts a protected key file with one 56-byte key: false for a key of
// another length, data of 28 bytes or fewer, or a plaintext whose SHA-1 is
// not the file's.
[[nodiscard]] bool DecryptKeyBlob(const MemoryBuffer& data, const MemoryBuffer& key, MemoryBuffer& plaintext);

// Tries the resource keys 1 to 10 in order; true at the first that opens
// the file.
[[nodiscard]] bool DecryptWithResourceKeys(const MemoryBuffer& data, MemoryBuffer& key);
