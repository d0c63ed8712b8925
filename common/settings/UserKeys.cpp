/*
 * Keeps a user key and a list of older keys as encrypted values in the account settings, and turns
 * them, key files or pass phrases into cipher schedules and key bytes. Stored keys pass through
 * one reader that applies the absent-key marker and the length limit before a schedule is set or a
 * copy handed out. Key files and typed pass phrases meet in one derivation, which also yields the
 * older key forms. Moving the user key into the legacy list writes the list before it deletes the
 * original, so a failed write loses nothing.
 */
#include "common/settings/UserKeys.h"

#include "common/foundation/DataHelpers.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/BuiltInKeys.h"
#include "common/settings/SettingsSection.h"
#include "platform/files.h"
#include "platform/scoped.h"
#include "platform/unicode.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

constexpr const char* kUserKeyValue = "userkey";
constexpr const char* kLegacyKeysValue = "legacy_keys";
// Read as the default of "userkey": no key is stored.
constexpr unsigned char kAbsentKey[] = {0x87, 0x3B, 0xCA, 0x3E};

constexpr char kKeyFileTag[] = "PELUKEY3";
// Leaves out the terminating zero that the array above also holds; a key file has no such byte
// after its tag.
constexpr size_t kKeyFileTagLength = 8;
constexpr size_t kKeyFileMaxBytes = 4096;
// The legacy fold: 56 sums of 16-bit units.
constexpr size_t kLegacyUnits = 56;
constexpr unsigned char kLegacyCut = 0x1A;

SettingsSection& UserInfo() { return GetAccountUserInfoSection(); }

// With a count of zero the pointer is not read, so it may be null.
MemoryBuffer KeyBytesOf(const void* bytes, size_t count) {
  MemoryBuffer buffer(count);
  if (count > 0) buffer.AppendData(bytes, count);
  return buffer;
}

bool IsAbsentKey(const MemoryBuffer& key) {
  return key.GetDataLen() == sizeof kAbsentKey && std::memcmp(key.GetData(), kAbsentKey, sizeof kAbsentKey) == 0;
}

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to be
// released.
void WipeKeyBytes(MemoryBuffer& buffer) {
  if (buffer.GetDataLen() > 0) OPENSSL_cleanse(buffer.GetData(), buffer.GetDataLen());
}

// The stored key, its first 56 bytes; empty when none is stored or it could
// not be decrypted.
MemoryBuffer ReadUserKey() {
  MemoryBuffer stored = UserInfo().GetEncryptedBinary(kUserKeyValue, KeyBytesOf(kAbsentKey, sizeof kAbsentKey));
  if (IsAbsentKey(stored)) return MemoryBuffer(0);
  if (stored.GetDataLen() > kMaxUserKeyLength) stored.SetDataLen(kMaxUserKeyLength);
  return stored;
}

// The legacy key of Algorithms step 3: the bytes themselves, or their 16-bit
// units folded into 56 sums.
MemoryBuffer LegacyKeyOf(const unsigned char* bytes, size_t length) {
  // Halving rounds down, so 113 bytes still count as 56 units and are copied, while 114 bytes make
  // 57 units and are folded. In a fold, an odd last byte is not counted.
  const size_t units = length / 2;
  if (units <= kLegacyUnits) return KeyBytesOf(bytes, std::min(length, kBuiltInKeyLength));
  uint16_t sums[kLegacyUnits] = {};
  for (size_t u = 0; u < units; ++u) {
    const auto unit = static_cast<uint16_t>(bytes[2 * u] | bytes[2 * u + 1] << 8);
    // The sum is computed as int and cut back to 16 bits, so 0xFFFF plus 2 gives 1. With 57 units,
    // unit 56 lands on sum 0 again and is added to unit 0.
    sums[u % kLegacyUnits] = static_cast<uint16_t>(sums[u % kLegacyUnits] + unit);
  }
  // The first 56 bytes of the sums as little-endian units: sums 0 to 27.
  unsigned char key[kBuiltInKeyLength];
  for (size_t i = 0; i < kBuiltInKeyLength / 2; ++i) {
    key[2 * i] = static_cast<unsigned char>(sums[i] & 0xFF);
    key[2 * i + 1] = static_cast<unsigned char>(sums[i] >> 8);
  }
  MemoryBuffer legacy = KeyBytesOf(key, sizeof key);
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(sums, sizeof sums);
  return legacy;
}

std::string Utf16LeBytes(const wxString& text) {
  std::string bytes;
  // A surrogate without its partner is kept, because the legacy key depends on the exact 16-bit
  // units of the text.
  for (const wxUniChar c : text) platform::AppendUtf16Le(bytes, c.GetValue(), platform::LoneSurrogate::kKeep);
  return bytes;
}

// An empty key is never listed: the stored list refuses keys of length 0,
// and one such entry would make every legacy key unreadable.
void AddLegacyPair(const MemoryBuffer& legacy, const MemoryBuffer& cut, KeyList& keys) {
  if (legacy.GetDataLen() == 0) return;
  keys.Add(legacy);
  // The cut is empty when the legacy key begins with the cut byte; the legacy key is then listed
  // alone.
  if (cut.GetDataLen() == 0) return;
  const bool same = legacy.GetDataLen() == cut.GetDataLen() &&
                    (cut.GetDataLen() == 0 || std::memcmp(legacy.GetData(), cut.GetData(), cut.GetDataLen()) == 0);
  if (!same) keys.Add(cut);
}

}  // namespace

bool InitDefaultBlowfishKey(BlowfishKeySchedule& schedule) {
  MemoryBuffer key(0);
  if (!ReadDefaultKey(key)) return false;
  schedule.SetKey(key.GetData(), key.GetDataLen());
  WipeKeyBytes(key);
  return true;
}

bool SaveUserKey(const MemoryBuffer& key) {
  // Works on a shortened copy, leaving the caller's key untouched; the copy is wiped whether or
  // not the write succeeds.
  MemoryBuffer cut = KeyBytesOf(key.GetData(), std::min(key.GetDataLen(), kMaxUserKeyLength));
  const bool saved = UserInfo().SetEncryptedBinary(kUserKeyValue, cut);
  WipeKeyBytes(cut);
  return saved;
}

bool LoadUserKey(bool aesEncrypt, BlowfishKeySchedule* blowfish, AesKeySchedule* aes, MemoryBuffer* key) {
  MemoryBuffer stored = ReadUserKey();
  if (stored.GetDataLen() == 0) return false;
  // Checked before any output is set: a 20-byte key asked for both schedules fails without setting
  // the Blowfish one, although that cipher could use it.
  if (aes && stored.GetDataLen() < AesKeySchedule::kKeyLength) {
    WipeKeyBytes(stored);
    return false;
  }
  if (blowfish) blowfish->SetKey(stored.GetData(), stored.GetDataLen());
  if (aes) aes->SetKey(stored.GetData(), aesEncrypt);
  // A new buffer is built from the bytes, so the wipe that follows can't clear what the caller
  // receives.
  if (key) *key = KeyBytesOf(stored.GetData(), stored.GetDataLen());
  WipeKeyBytes(stored);
  return true;
}

void DeleteUserKey(const wxString& valueName) {
  UserInfo().DeleteValue(valueName.empty() ? wxString(kUserKeyValue) : valueName);
}

wxString GetUserKeyHash() {
  MemoryBuffer key(0);
  if (!LoadUserKey(false, nullptr, nullptr, &key)) return wxString();
  const wxString hash = Sha1Hex(key);
  WipeKeyBytes(key);
  return hash;
}

std::vector<std::unique_ptr<BlowfishKeySchedule>> LoadLegacyKeys() {
  std::vector<std::unique_ptr<BlowfishKeySchedule>> schedules;
  MemoryBuffer stored = UserInfo().GetEncryptedBinary(kLegacyKeysValue, MemoryBuffer(0));
  KeyList keys;
  if (stored.GetDataLen() == 0 || !ParseKeyList(stored, keys)) return schedules;
  for (const MemoryBuffer& key : keys) {
    auto schedule = std::make_unique<BlowfishKeySchedule>();
    schedule->SetKey(key.GetData(), key.GetDataLen());
    schedules.push_back(std::move(schedule));
  }
  WipeKeyBytes(stored);
  return schedules;
}

bool SaveLegacyKeys(const KeyList& keys) {
  MemoryBuffer serialised;
  keys.Serialize(serialised);
  const bool saved = UserInfo().SetEncryptedBinary(kLegacyKeysValue, serialised);
  // The serialised list holds the keys in the clear, so it is wiped on success and failure alike.
  WipeKeyBytes(serialised);
  return saved;
}

bool MoveUserKeyToLegacyKeys() {
  MemoryBuffer key(0);
  if (!LoadUserKey(false, nullptr, nullptr, &key)) return false;
  MemoryBuffer stored = UserInfo().GetEncryptedBinary(kLegacyKeysValue, MemoryBuffer(0));
  KeyList keys;
  // An empty value starts a new list. A malformed one ends the move, since saving over it would
  // replace whatever it still holds.
  if (stored.GetDataLen() != 0 && !ParseKeyList(stored, keys)) {
    WipeKeyBytes(stored);
    WipeKeyBytes(key);
    return false;
  }
  WipeKeyBytes(stored);
  bool present = false;
  for (const MemoryBuffer& legacy : keys) {
    // Lengths are compared first, so memcmp never reads past the shorter key.
    present = present || (legacy.GetDataLen() == key.GetDataLen() &&
                          std::memcmp(legacy.GetData(), key.GetData(), key.GetDataLen()) == 0);
  }
  if (!present) keys.Add(key);
  // A key already in the list needs no write and counts as saved. If an earlier run stopped
  // between saving and deleting, the next one adds no duplicate and just deletes the user key.
  const bool saved = present || SaveLegacyKeys(keys);
  WipeKeyBytes(key);
  if (saved) DeleteUserKey();
  return saved;
}

bool DeriveKeyMaterial(const void* bytes, size_t length, MemoryBuffer* key, MemoryBuffer* legacyKey,
                       MemoryBuffer* cutLegacyKey) {
  const auto* data = static_cast<const unsigned char*>(bytes);
  if (key) {
    unsigned char first[SHA512_DIGEST_LENGTH];
    unsigned char second[SHA512_DIGEST_LENGTH];
    SHA512(data, length, first);
    // The second pass hashes the 64 raw digest bytes, not their hex text.
    SHA512(first, sizeof first, second);
    *key = KeyBytesOf(second, kBuiltInKeyLength);
    OPENSSL_cleanse(first, sizeof first);
    OPENSSL_cleanse(second, sizeof second);
  }
  if (!legacyKey && !cutLegacyKey) return true;
  const MemoryBuffer legacy = LegacyKeyOf(data, length);
  if (legacyKey) *legacyKey = legacy;
  if (cutLegacyKey) {
    const auto* legacyBytes = static_cast<const unsigned char*>(legacy.GetData());
    const size_t legacyLength = legacy.GetDataLen();
    // The search runs over the finished legacy key, so after a fold it looks at bytes of the sums,
    // not of the input. Legacy bytes 41 42 1A 43 give the cut 41 42; without a 1A the cut equals
    // the whole key.
    const unsigned char* end = legacyLength > 0 ? std::find(legacyBytes, legacyBytes + legacyLength, kLegacyCut)
                                                : legacyBytes;
    *cutLegacyKey = KeyBytesOf(legacyBytes, static_cast<size_t>(end - legacyBytes));
  }
  return true;
}

bool ReadKeyFile(const wxString& path, MemoryBuffer* key, MemoryBuffer* legacyKey, MemoryBuffer* cutLegacyKey) {
  const platform::ScopedHandle file(
      CreateFileW(path.wc_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.Get() == INVALID_HANDLE_VALUE) return false;
  unsigned char content[kKeyFileMaxBytes];
  size_t length = 0;
  // The meaningful bytes may take several reads to arrive.
  while (length < sizeof content) {
    DWORD read = 0;
    if (!ReadFile(file.Get(), content + length, static_cast<DWORD>(sizeof content - length), &read, nullptr) ||
        read == 0)
      break;
    length += read;
  }
  // The length test comes first so that the comparison reads only bytes the file supplied. A file
  // of exactly the tag is raw with an empty body, and its key is then empty.
  const bool raw = length > kKeyFileTagLength - 1 && std::memcmp(content, kKeyFileTag, kKeyFileTagLength) == 0;
  const unsigned char* body = raw ? content + kKeyFileTagLength : content;
  const size_t bodyLength = raw ? length - kKeyFileTagLength : length;
  // A raw file passes null for the key, which skips the hashing; its legacy outputs still come
  // from the body. In a pass-phrase file line breaks count too: "abc" and "abc" with a line break
  // give different keys.
  DeriveKeyMaterial(body, bodyLength, raw ? nullptr : key, legacyKey, cutLegacyKey);
  if (raw && key) *key = KeyBytesOf(body, std::min(bodyLength, kMaxUserKeyLength));
  OPENSSL_cleanse(content, sizeof content);
  return true;
}

bool DeriveKeysFromPassphrase(const wxString& text, MemoryBuffer* key, MemoryBuffer* legacyKey,
                              MemoryBuffer* cutLegacyKey) {
  wxString withoutLineFeeds = text;
  // The stripped copy serves only the emptiness test; the derivations below use the full text,
  // line feeds included.
  withoutLineFeeds.Replace("\n", "");
  if (withoutLineFeeds.empty()) return false;
  if (key) {
    const wxScopedCharBuffer utf8 = text.utf8_str();
    DeriveKeyMaterial(utf8.data(), utf8.length(), key, nullptr, nullptr);
  }
  if (legacyKey || cutLegacyKey) {
    // The two encodings give the derivations different bytes: U+00E9 is C3 A9 for the key and E9
    // 00 here. A character can also hold the cut byte: "a" followed by U+011A is 61 00 1A 01, so
    // the cut legacy key is 61 00.
    std::string utf16 = Utf16LeBytes(text);
    DeriveKeyMaterial(utf16.data(), utf16.size(), nullptr, legacyKey, cutLegacyKey);
    if (!utf16.empty()) OPENSSL_cleanse(&utf16[0], utf16.size());
  }
  return true;
}

void LegacyKeysFromKeyFile(const wxString& path, KeyList& keys) {
  // Cleared before the file is opened, so a failure leaves an empty list and not the caller's
  // earlier entries.
  keys.Clear();
  MemoryBuffer legacy(0);
  MemoryBuffer cut(0);
  if (!ReadKeyFile(path, nullptr, &legacy, &cut)) return;
  AddLegacyPair(legacy, cut, keys);
}

void LegacyKeysFromPassphrase(const wxString& text, KeyList& keys) {
  keys.Clear();
  MemoryBuffer legacy(0);
  MemoryBuffer cut(0);
  // Null for the key skips the UTF-8 conversion and the hashing. A refused text leaves the list
  // empty.
  if (!DeriveKeysFromPassphrase(text, nullptr, &legacy, &cut)) return;
  AddLegacyPair(legacy, cut, keys);
}
