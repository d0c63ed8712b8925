/*
 * Checks how user keys are derived, read from key files and stored, by comparing each result with
 * one worked out here on its own. The helpers at the top restate the two derivation rules on plain
 * byte strings, so the expected values never pass through the functions under test. The stored-key
 * tests share a fixture that opens the account settings before a test and releases them after it.
 * They compare Blowfish schedules by what each makes of one fixed block, since equal keys give
 * equal output.
 */
#include "common/settings/UserKeys.h"

#include "common/foundation/DataHelpers.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/SettingsSection.h"
#include "common/testing/BufferBytes.h"
#include "common/testing/ScopedBranding.h"
#include "platform/protect.h"
#include "platform/root.h"
#include "platform/testing/Files.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

using testing_support::BufferOf;
using testing_support::BytesOf;

// Gives the 64 raw digest bytes, not hex text, so hashing the result again takes exactly those
// bytes.
std::string Sha512(const std::string& bytes) {
  unsigned char digest[SHA512_DIGEST_LENGTH];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha512(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), length);
}

// The key rule, computed here with OpenSSL: the first 56 bytes of
// SHA-512(SHA-512(bytes)).
std::string DoubleSha512Key(const std::string& bytes) { return Sha512(Sha512(bytes)).substr(0, 56); }

// The legacy rule written out from its description: up to 56 16-bit units
// the bytes themselves (56 at most); beyond, unit sums s[i] over every
// j * 56 + i, of which s[0] to s[27] make the key.
std::string FoldedLegacyKey(const std::string& bytes) {
  // Counts whole units, so folding never reads an odd last byte: 303 bytes make 151 units. Input
  // of 56 units or fewer isn't folded but cut at 56 bytes, which is 28 units, and keeps an odd
  // last byte if it falls within them.
  const size_t c = bytes.size() / 2;
  if (c <= 56) return bytes.substr(0, 56);
  std::string key;
  for (size_t i = 0; i < 28; ++i) {
    uint16_t sum = 0;
    // Steps through the units 56 apart, though only 28 sums are kept, so units 28 to 55 of each
    // group of 56 leave no trace in the key. With 57 units, only s[0] gets a second term, u[56].
    for (size_t j = 0; j * 56 + i < c; ++j) {
      const size_t u = j * 56 + i;
      // The casts keep bytes from 0x80 up from being sign-extended, and the sum wraps at 16 bits.
      // For the 300 bytes of 0x9C, each kept sum is 3 * 0x9C9C = 0x1D5D4, stored as 0xD5D4.
      sum = static_cast<uint16_t>(sum + (static_cast<unsigned char>(bytes[2 * u]) |
                                         static_cast<unsigned char>(bytes[2 * u + 1]) << 8));
    }
    key += static_cast<char>(sum & 0xFF);
    key += static_cast<char>(sum >> 8);
  }
  return key;
}

// Right for ASCII only: each byte becomes the low byte of a UTF-16LE unit with a zero high byte.
std::string Utf16(const std::string& ascii) {
  std::string bytes;
  for (char c : ascii) {
    bytes += c;
    bytes += '\0';
  }
  return bytes;
}

// The unit must not be empty, or the loop never ends for a count above zero. The text may
// overshoot and is then cut: 12 characters repeated to 60 give the 57 asked for.
std::string Repeat(const std::string& unit, size_t count) {
  std::string text;
  while (text.size() < count) text += unit;
  return text.substr(0, count);
}

// A key file in the machine root, by its Windows path.
class KeyFiles {
 public:
  KeyFiles() : m_directory(platform::MachineRootPath() + "/keys") { std::filesystem::create_directories(m_directory); }
  wxString Write(const std::string& name, const std::string& bytes) {
    const std::string path = m_directory + "/" + name;
    // The temporary stream closes at the end of this statement, so the content is on file before
    // the path is handed out. Binary mode keeps bytes such as 0x1A and line feeds as given.
    std::ofstream(path, std::ios::binary) << bytes;
    return wxString(platform::testing::WindowsPathOf(path));
  }

 private:
  std::string m_directory;
};

TEST(DeriveKeyMaterial, KeysAndLegacyKeysByTheRules) {
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"10 characters", Utf16("0123456789")},
      {"56 characters", Utf16(Repeat("abcdefg", 56))},
      {"57 characters", Utf16(Repeat("Pass phrase ", 57))},
      {"300 random bytes", std::string(300, '\x9C') + "odd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryBuffer key(0), legacy(0), cut(0);
    ASSERT_TRUE(DeriveKeyMaterial(c.bytes.data(), c.bytes.size(), &key, &legacy, &cut));
    EXPECT_EQ(BytesOf(key), DoubleSha512Key(c.bytes));
    EXPECT_EQ(BytesOf(legacy), FoldedLegacyKey(c.bytes));
    const std::string expectedLegacy = FoldedLegacyKey(c.bytes);
    // The third output is the legacy key up to its first 0x1A byte. Without one, find gives npos
    // and substr returns the whole key, so both legacy outputs must then match.
    EXPECT_EQ(BytesOf(cut), expectedLegacy.substr(0, expectedLegacy.find('\x1A')));
  }
  // The sizes the rules give: 20 bytes for 10 characters, 56 for 56 and
  // for 57 (folded: s[0] = u[0] + u[56]).
  const std::string p57 = Utf16(Repeat("Pass phrase ", 57));
  MemoryBuffer legacy(0);
  DeriveKeyMaterial(p57.data(), p57.size(), nullptr, &legacy, nullptr);
  ASSERT_EQ(legacy.GetDataLen(), 56u);
  const auto* s = static_cast<const unsigned char*>(legacy.GetData());
  // Character 56 of the text is 'a', as 56 mod 12 is 8, so the first unit is 0x50 + 0x61 = 0xB1,
  // low byte first.
  EXPECT_EQ(s[0] | s[1] << 8, ('P' + p57[112]) & 0xFFFF);
}

TEST(DeriveKeysFromPassphrase, TextsGiveTheirUtf8KeyAndUtf16LegacyKeys) {
  MemoryBuffer key(0), legacy(0), cut(0);
  ASSERT_TRUE(DeriveKeysFromPassphrase("0123456789", &key, &legacy, &cut));
  EXPECT_EQ(BytesOf(key), DoubleSha512Key("0123456789"));
  EXPECT_EQ(BytesOf(legacy), Utf16("0123456789"));
  // Non-ASCII: the key from the UTF-8 bytes, the legacy key from UTF-16LE.
  ASSERT_TRUE(DeriveKeysFromPassphrase(wxString::FromUTF8("Gr\xC3\xBC\xC3\x9F" "e"), &key, &legacy, nullptr));
  EXPECT_EQ(BytesOf(key), DoubleSha512Key("Gr\xC3\xBC\xC3\x9F" "e"));
  // The explicit length is needed because the literal holds zero bytes, at which a plain
  // conversion would stop after "G".
  EXPECT_EQ(BytesOf(legacy), std::string("G\0r\0\xFC\0\xDF\0e\0", 10));
  // Only line feeds: nothing.
  EXPECT_FALSE(DeriveKeysFromPassphrase("\n\n", &key, &legacy, &cut));
  EXPECT_FALSE(DeriveKeysFromPassphrase("", &key, nullptr, nullptr));
}

// Content that starts with the eight-byte tag gives the bytes after it as the key, unhashed and
// cut at 56. Other content is hashed whole, a tag that differs in its last character included. The
// legacy key comes from the same raw bytes, with no UTF-16 conversion.
TEST(ReadKeyFile, TaggedFilesCarryTheKeyOthersArePassPhrases) {
  KeyFiles files;
  const std::string forty = std::string(40, '\x42');
  const std::string hundred = std::string(100, '\x43');
  struct Case {
    const char* what;
    std::string content;
    std::string key;
    std::string legacySource;  // the bytes the legacy outputs derive from
  } cases[] = {
      {"tag and 40 bytes", "PELUKEY3" + forty, forty, forty},
      {"tag and 100 bytes", "PELUKEY3" + hundred, hundred.substr(0, 56), hundred},
      {"the tag alone", "PELUKEY3", "", ""},
      {"7 bytes", "PELUKEY", DoubleSha512Key("PELUKEY"), "PELUKEY"},
      {"another tag", "PELUKEY4" + forty, DoubleSha512Key("PELUKEY4" + forty), "PELUKEY4" + forty},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const wxString path = files.Write("key" + std::to_string(n++), c.content);
    MemoryBuffer key(0), legacy(0), cut(0);
    ASSERT_TRUE(ReadKeyFile(path, &key, &legacy, &cut));
    EXPECT_EQ(BytesOf(key), c.key);
    // The 100-byte case is only 50 units, so it is cut rather than folded and its legacy key
    // equals its key.
    EXPECT_EQ(BytesOf(legacy), FoldedLegacyKey(c.legacySource));
  }
  MemoryBuffer key(0);
  EXPECT_FALSE(ReadKeyFile("Z:\\no\\such\\file", &key, nullptr, nullptr));
}

TEST(LegacyKeysFromKeyFile, TheByte1AGivesASecondKey) {
  KeyFiles files;
  KeyList keys;
  // The literal is split after \x1A because the letters d, e and f would otherwise be read as more
  // hex digits.
  LegacyKeysFromKeyFile(files.Write("with1a", "PELUKEY3abc\x1A" "def"), keys);
  ASSERT_EQ(keys.GetCount(), 2u);
  EXPECT_EQ(BytesOf(keys[0]), "abc\x1A" "def");
  EXPECT_EQ(BytesOf(keys[1]), "abc");
  LegacyKeysFromKeyFile(files.Write("plain", "PELUKEY3abcdef"), keys);
  // One key after the earlier two shows that each call replaces the list's contents rather than
  // adding to them.
  ASSERT_EQ(keys.GetCount(), 1u);
  // An empty key is never listed (the stored list refuses it).
  LegacyKeysFromKeyFile(files.Write("leading", "PELUKEY3\x1A" "abc"), keys);
  ASSERT_EQ(keys.GetCount(), 1u);
  EXPECT_EQ(BytesOf(keys[0]), "\x1A" "abc");
  LegacyKeysFromKeyFile(files.Write("empty", "PELUKEY3"), keys);
  // The list held a key before this call, so a source that yields none must still clear it.
  EXPECT_TRUE(keys.IsEmpty());
  LegacyKeysFromPassphrase("\n", keys);
  EXPECT_TRUE(keys.IsEmpty());
  LegacyKeysFromPassphrase("secret", keys);
  ASSERT_EQ(keys.GetCount(), 1u);
  EXPECT_EQ(BytesOf(keys[0]), Utf16("secret"));
}

// The stored keys, through the account's "userinfo" section.
class StoredKeysTest : public ::testing::Test {
 protected:
  // A failed assertion here returns before the settings are opened, and GoogleTest then skips the
  // test body but still runs TearDown.
  void SetUp() override {
    ASSERT_FALSE(platform::EnsureMachineRootDirectory("users/root", 0700).empty());
    InitAccountSettings();
  }
  void TearDown() override { ReleaseAccountSettings(); }

  static std::string EncryptBlock(const BlowfishKeySchedule& schedule) {
    std::string block = "8 bytes!";
    // Encrypts in place; eight bytes are exactly one Blowfish block.
    schedule.Encrypt(block.data(), &block[0], 8);
    return block;
  }
  static std::string EncryptBlockUnder(const std::string& key) {
    BlowfishKeySchedule schedule;
    schedule.SetKey(key.data(), key.size());
    return EncryptBlock(schedule);
  }

  // As a member it is built before SetUp and destroyed after TearDown, so it covers both the
  // opening and the release of the settings.
  testing_support::ScopedBranding m_branding;
};

TEST_F(StoredKeysTest, UserKeyLoadsIntoTheSchedulesItIsLongEnoughFor) {
  BlowfishKeySchedule blowfish;
  AesKeySchedule aes;
  MemoryBuffer key(0);
  EXPECT_FALSE(LoadUserKey(true, &blowfish, nullptr, &key));
  EXPECT_EQ(GetUserKeyHash(), "");

  const std::string twenty(20, '\x21');
  ASSERT_TRUE(SaveUserKey(BufferOf(twenty)));
  EXPECT_TRUE(LoadUserKey(true, &blowfish, nullptr, &key));
  EXPECT_EQ(BytesOf(key), twenty);
  EXPECT_EQ(EncryptBlock(blowfish), EncryptBlockUnder(twenty));
  // Twenty bytes are enough for Blowfish but short of the 32 the AES key takes, so the load fails
  // and leaves the schedule unset.
  EXPECT_FALSE(LoadUserKey(true, nullptr, &aes, nullptr));
  EXPECT_FALSE(aes.IsSet());
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(twenty.data()), twenty.size(), digest);
  EXPECT_EQ(GetUserKeyHash(), HexString(digest, sizeof digest));

  // A longer key is cut to 56 bytes; its first 32 make the AES key.
  std::string hundred;
  // Every byte differs, so a key taken from the wrong offset would show.
  for (int i = 0; i < 100; ++i) hundred += static_cast<char>(i);
  ASSERT_TRUE(SaveUserKey(BufferOf(hundred)));
  // The false asks for the decrypting direction, which IsEncrypt confirms below.
  ASSERT_TRUE(LoadUserKey(false, nullptr, &aes, &key));
  EXPECT_EQ(BytesOf(key), hundred.substr(0, 56));
  EXPECT_FALSE(aes.IsEncrypt());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(aes.GetKey()), 32), hundred.substr(0, 32));

  DeleteUserKey();
  EXPECT_FALSE(LoadUserKey(false, nullptr, nullptr, &key));
  EXPECT_EQ(GetUserKeyHash(), "");
}

TEST_F(StoredKeysTest, LegacyKeysBecomeOneScheduleEach) {
  EXPECT_TRUE(LoadLegacyKeys().empty());
  KeyList keys;
  keys.Add(BufferOf("first key"));
  keys.Add(BufferOf(std::string(80, 'k')));  // longer than the 72 bytes Blowfish uses
  ASSERT_TRUE(SaveLegacyKeys(keys));
  const auto schedules = LoadLegacyKeys();
  ASSERT_EQ(schedules.size(), 2u);
  EXPECT_EQ(EncryptBlock(*schedules[0]), EncryptBlockUnder("first key"));
  EXPECT_EQ(EncryptBlock(*schedules[1]), EncryptBlockUnder(std::string(72, 'k')));
  // A malformed list gives no keys.
  ASSERT_TRUE(GetAccountUserInfoSection().SetEncryptedBinary("legacy_keys", BufferOf(std::string(8, '\x05'))));
  // The malformed value was written straight to the section, as SaveLegacyKeys would write a
  // well-formed list.
  EXPECT_TRUE(LoadLegacyKeys().empty());
}

// A key the servers no longer accept leaves the user key for the legacy
// keys, once, after those already there; with nothing to move, or a legacy
// list that can't be read, the user key stays.
TEST_F(StoredKeysTest, TheUserKeyMovesToTheEndOfTheLegacyKeysOnce) {
  EXPECT_FALSE(MoveUserKeyToLegacyKeys()) << "no user key";
  KeyList keys;
  keys.Add(BufferOf("older key"));
  ASSERT_TRUE(SaveLegacyKeys(keys));
  ASSERT_TRUE(SaveUserKey(BufferOf("current key")));
  ASSERT_TRUE(MoveUserKeyToLegacyKeys());
  // The empty hash shows that the user key has left its own place, not merely been copied.
  EXPECT_TRUE(GetUserKeyHash().empty());
  auto schedules = LoadLegacyKeys();
  ASSERT_EQ(schedules.size(), 2u);
  EXPECT_EQ(EncryptBlock(*schedules[1]), EncryptBlockUnder("current key"));

  ASSERT_TRUE(SaveUserKey(BufferOf("current key")));
  // The move still succeeds when the key is already listed: the user key goes and the list stays
  // at two.
  ASSERT_TRUE(MoveUserKeyToLegacyKeys());
  EXPECT_EQ(LoadLegacyKeys().size(), 2u) << "not listed twice";

  ASSERT_TRUE(SaveUserKey(BufferOf("current key")));
  ASSERT_TRUE(GetAccountUserInfoSection().SetEncryptedBinary("legacy_keys", BufferOf(std::string(8, '\x05'))));
  // Were the user key removed although the list can't be read, it would be in neither place; the
  // move must fail and leave it.
  EXPECT_FALSE(MoveUserKeyToLegacyKeys());
  EXPECT_FALSE(GetUserKeyHash().empty()) << "kept where it was";
}

TEST_F(StoredKeysTest, DefaultKeyComesFromTheDeploymentSettings) {
  const std::string path = platform::MachineRootFile(platform::kProtectedConfFile);
  BlowfishKeySchedule schedule;
  EXPECT_FALSE(InitDefaultBlowfishKey(schedule));  // no setting yet
  EXPECT_FALSE(schedule.IsSet());
  std::string key;
  for (int i = 0; i < 56; ++i) key += static_cast<char>(0xA0 + i);
  // Appending keeps the settings already in the file. The 56 bytes, 0xA0 to 0xD7, are written as
  // 112 hex digits, and the stream closes before the permissions are set.
  std::ofstream(path, std::ios::app) << "encryption.defaultkey=" << HexString(key.data(), key.size()) << "\n";
  std::filesystem::permissions(path, std::filesystem::perms(0640));
  // The same schedule is used again, so the earlier failed call must not stop a later one from
  // setting it.
  ASSERT_TRUE(InitDefaultBlowfishKey(schedule));
  EXPECT_EQ(EncryptBlock(schedule), EncryptBlockUnder(key));
}

}  // namespace
