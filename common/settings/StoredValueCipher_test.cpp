#include "common/settings/StoredValueCipher.h"

#include "common/foundation/OemResources.h"
#include "common/foundation/ThreadLogNull.h"
#include "common/settings/SettingsSection.h"
#include "common/testing/BufferBytes.h"
#include "common/testing/CapturingLog.h"
#include "common/testing/ScopedBranding.h"
#include "platform/protect.h"
#include "platform/root.h"
#include "platform/security.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/FixtureAccounts.h"
#include "platform/testing/MachineRoot.h"
#include "platform/testing/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using testing_support::BufferOf;
using testing_support::BytesOf;
using testing_support::CapturingLog;
using testing_support::ScopedBranding;

constexpr const char* kCipherChildRoleVariable = "STORED_VALUE_TEST_ROLE";
constexpr const char* kCipherChildRootVariable = "STORED_VALUE_TEST_ROOT";
constexpr const char* kCipherChildArgumentVariable = "STORED_VALUE_TEST_ARGUMENT";
using platform::testing::kNobodyUid;

// A deployment pair of the documented form, and what Blowfish-CBC with
// PKCS#5 padding makes under it (the key's first 16 bytes, the IV's 8),
// computed independently with `openssl enc -bf-cbc`.
constexpr const char* kKey = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrst";
constexpr const char* kIv = "12345678";
struct Vector {
  const char* plaintext;
  const char* ciphertext;  // hex
};
const Vector kVectors[] = {
    {"", "77e06e14f66fcb2f"},
    {"7654321 Now is the time for ", "7fe7279624ca51c75ce260a70b7b8165fb013088cc7c926ffabaf8ad1c055fc5"},
    {"p\xc3\xa4ssw\xc3\xb6rd \xe2\x82\xac", "4737d4dac274c5c963cb284f248c479f"},
};
const wchar_t* const kSecret = L"p\u00e4ssw\u00f6rd \u20ac";  // the third vector as text

std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

std::string ToHex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

// protected.conf of the machine root, owned by root (the test) with the
// mode the layer asks of it unless told otherwise.
void WriteProtectedConf(const std::string& text, unsigned mode = 0640) {
  const std::string path = platform::MachineRootFile(platform::kProtectedConfFile);
  std::filesystem::remove(path);
  std::ofstream(path) << text;
  std::filesystem::permissions(path, std::filesystem::perms(mode));
}

std::string ConfWith(const std::string& key, const std::string& iv) {
  return std::string("storedvalue.key=") + key + "\nstoredvalue.iv=" + iv + "\n";
}

// The layer's data-protection key of the machine scope.
std::string MachineKeyFile() { return platform::MachineRootFile("protect/machine.key"); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

wxString Section(const wxString& name) { return GetMachineRegistryPath() + "\\" + name; }

void WriteRawBinary(const wxString& path, const wxString& name, const std::string& bytes) {
  RegistryKey key(path);
  ASSERT_TRUE(key.Create());
  ASSERT_TRUE(key.SetBinaryValue(name, BufferOf(bytes)));
}

std::string StoredBytes(const wxString& path, const wxString& name) {
  RegistryKey key(path);
  MemoryBuffer data(0);
  return key.HasValue(name) && key.QueryBinaryValue(name, data) ? BytesOf(data) : std::string("<missing>");
}

// The switch is the registry value state.dpapi; nothing may have written it.
bool SwitchWasWritten() { return RegistryKey(Section("state")).HasValue("dpapi"); }

void TurnDataProtectionOff() {
  RegistryKey key(Section("state"));
  ASSERT_TRUE(key.Create());
  ASSERT_TRUE(key.SetDwordValue("dpapi", 0));
}

std::string Encrypt(const std::string& plaintext) {
  MemoryBuffer ciphertext(0);
  if (!EncryptStoredValue(BufferOf(plaintext), ciphertext)) return "<failed>";
  return BytesOf(ciphertext);
}

std::string Decrypt(const std::string& ciphertext) { return BytesOf(DecryptStoredValue(BufferOf(ciphertext))); }

std::string Protect(const std::string& bytes, bool machineScope) {
  MemoryBuffer result(0);
  if (!ProtectValue(BufferOf(bytes), machineScope, result)) return "<failed>";
  return BytesOf(result);
}

std::string Unprotect(const std::string& bytes, bool machineScope) {
  return BytesOf(UnprotectValue(BufferOf(bytes), machineScope));
}

// Runs one role of StoredValueCipherChild.DISABLED_Role in a child process
// on this test's machine root. True when the role ran and all its checks held.
bool RunChild(const std::string& role, const std::string& argument, bool asNobody) {
  platform::testing::ProcessOptions options;
  options.environment = {{kCipherChildRoleVariable, role},
                         {kCipherChildRootVariable, platform::MachineRootPath()},
                         {kCipherChildArgumentVariable, argument},
                         {"TMPDIR", "/tmp"}};
  if (asNobody) options.user = kNobodyUid;
  return platform::testing::RunChildTest("StoredValueCipherChild.DISABLED_Role", options, "child role " + role);
}

class StoredValueCipherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(IsOemModuleLoaded());
    // Root's profile folder inside the machine root, for data protection in
    // user scope.
    ASSERT_FALSE(platform::EnsureMachineRootDirectory("users/root", 0700).empty());
  }

  ScopedBranding m_branding;
};

// ---------------------------------------------------------------------------
// Layer 1

TEST_F(StoredValueCipherTest, IsBlowfishCbcUnderTheDeploymentKeyAndIv) {
  WriteProtectedConf("# deployment secrets\n" + ConfWith(kKey, kIv));
  ASSERT_FALSE(GetStoredValueKey().empty());
  EXPECT_EQ(GetStoredValueKey(), kKey);
  EXPECT_EQ(GetStoredValueIv(), kIv);
  for (const Vector& v : kVectors) {
    EXPECT_EQ(ToHex(Encrypt(v.plaintext)), v.ciphertext) << v.plaintext;
    EXPECT_EQ(Decrypt(FromHex(v.ciphertext)), v.plaintext) << v.plaintext;
  }
}

// A process that moves to another machine root (as a test process does from
// one test to the next) uses that root's pair, never the one it read before.
TEST_F(StoredValueCipherTest, ThePairIsTheCurrentMachineRootsOwn) {
  WriteProtectedConf(ConfWith(kKey, kIv));
  const std::string first = Encrypt("one root's value");
  EXPECT_EQ(GetStoredValueKey(), kKey);
  {
    platform::testing::ScopedMachineRoot other;
    ASSERT_FALSE(platform::EnsureMachineRootDirectory("users/root", 0700).empty());
    const std::string key(kKey);
    WriteProtectedConf(ConfWith(key.substr(1) + "x", "87654321"));
    EXPECT_EQ(GetStoredValueKey(), key.substr(1) + "x");
    EXPECT_EQ(GetStoredValueIv(), "87654321");
    EXPECT_NE(Encrypt("one root's value"), first);
    EXPECT_EQ(Decrypt(Encrypt("the other root's value")), "the other root's value");
  }
  EXPECT_EQ(GetStoredValueKey(), kKey);
  EXPECT_EQ(Decrypt(first), "one root's value");
}

TEST_F(StoredValueCipherTest, CiphertextIsOneBlockLongerThanTheWholeBlocksOfItsInput) {
  struct Case {
    size_t plaintext;
    size_t ciphertext;
  } cases[] = {{0, 8}, {1, 8}, {7, 8}, {8, 16}, {9, 16}, {56, 64}, {1000, 1008}};
  for (const Case& c : cases) {
    std::string plaintext;
    for (size_t i = 0; i < c.plaintext; ++i) plaintext += static_cast<char>(i * 7);
    const MemoryBuffer input = BufferOf(plaintext);
    MemoryBuffer ciphertext(0);
    ASSERT_TRUE(EncryptStoredValue(input, ciphertext));
    EXPECT_EQ(ciphertext.GetDataLen(), c.ciphertext) << c.plaintext;
    EXPECT_EQ(BytesOf(input), plaintext) << "the input is left as it was";
    const MemoryBuffer decrypted = DecryptStoredValue(ciphertext);
    EXPECT_EQ(BytesOf(decrypted), plaintext) << c.plaintext;
    EXPECT_EQ(ciphertext.GetDataLen(), c.ciphertext) << "the input is left as it was";
  }
  // Nothing but padding: one block of eights, which decrypts to nothing
  // under the pair it was made with. (Under the root's own random pair the
  // block is noise, which one time in 256 ends in a valid padding.)
  WriteProtectedConf(ConfWith(kKey, kIv));
  EXPECT_EQ(Decrypt(FromHex(kVectors[0].ciphertext)), "");
  EXPECT_EQ(Decrypt(""), "");
}

TEST_F(StoredValueCipherTest, DamagedCiphertextGivesNoValueAtAll) {
  // The first block of a two-block ciphertext, alone, is decrypted as the
  // last block: its plaintext's end is then read as the padding.
  const auto firstBlockOf = [](const std::string& plaintext) { return Encrypt(plaintext).substr(0, 8); };
  // Sixteen bytes end in a whole block of eights. Each byte of a block is
  // xored into the same byte of the block after it, so flipping the second
  // block's last byte by 8 makes the padding end in 0, whatever the key.
  const std::string sixteen = Encrypt("sixteen bytes!!!");
  ASSERT_EQ(sixteen.size(), 24u);
  const auto WithByteFlipped = [](std::string ciphertext, size_t at, char by) {
    ciphertext[at] = static_cast<char>(ciphertext[at] ^ by);
    return ciphertext;
  };
  struct Case {
    const char* what;
    std::string ciphertext;
  } cases[] = {
      {"not a whole number of blocks", sixteen.substr(0, 12)},
      {"less than a block", sixteen.substr(0, 4)},
      {"a padding byte of 0", firstBlockOf(std::string("abcdefg\0", 8))},
      {"a padding byte beyond the block", firstBlockOf("abcdefg\x09")},
      {"padding bytes that disagree", firstBlockOf("abcdef\x01\x02")},
      {"a block changed before the padding", WithByteFlipped(sixteen, 15, 0x08)},
  };
  for (const Case& c : cases) {
    ASSERT_NE(c.ciphertext, "<failed>");
    EXPECT_EQ(Decrypt(c.ciphertext), "") << c.what;
  }
}

TEST_F(StoredValueCipherTest, ARootProcessMakesTheDeploymentSettingOnFirstUse) {
  ASSERT_FALSE(std::filesystem::exists(platform::MachineRootFile(platform::kProtectedConfFile)));
  const std::string key = GetStoredValueKey();
  const std::string iv = GetStoredValueIv();
  ASSERT_EQ(key.size(), 56u);
  for (const char c : key) EXPECT_TRUE(c >= ' ' && c <= '~') << key;
  ASSERT_EQ(iv.size(), 8u);
  for (const char c : iv) EXPECT_TRUE(c >= '0' && c <= '9') << iv;
  EXPECT_EQ(GetStoredValueKey(), key) << "made once, the same on every later use";

  // Every program of the machine uses the same pair.
  const std::string ciphertext = Encrypt("shared between programs");
  EXPECT_TRUE(RunChild("decrypt", ToHex(ciphertext), false));
}

TEST_F(StoredValueCipherTest, WithoutAUsableSettingNothingIsStoredOrRead) {
  TurnDataProtectionOff();  // so that only the cipher stands between a value and its reader
  const std::string stored = FromHex(kVectors[2].ciphertext);
  WriteRawBinary(Section("userinfo"), "password", stored);
  const std::string key(kKey);
  struct Case {
    const char* what;
    std::string conf;
    unsigned mode;
  } cases[] = {
      {"a key one short", ConfWith(key.substr(1), kIv), 0640},
      {"a key one long", ConfWith(key + "u", kIv), 0640},
      {"a key with a control character", ConfWith("\x01" + key.substr(1), kIv), 0640},
      {"a key beyond ASCII", ConfWith("\xc3\xa9" + key.substr(1), kIv), 0640},
      {"an IV one short", ConfWith(key, "1234567"), 0640},
      {"an IV with a letter", ConfWith(key, "1234567a"), 0640},
      {"a file others may read", ConfWith(key, kIv), 0644},
  };
  CapturingLog capture;
  SettingsSection section("userinfo", false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteProtectedConf(c.conf, c.mode);
    EXPECT_TRUE(GetStoredValueKey().empty());
    EXPECT_TRUE(GetStoredValueIv().empty());
    EXPECT_EQ(Encrypt("secret"), "<failed>");
    EXPECT_EQ(Decrypt(stored), "");
    EXPECT_FALSE(section.SetEncryptedString("name", "secret"));
    EXPECT_EQ(StoredBytes(Section("userinfo"), "name"), "<missing>");
    EXPECT_EQ(section.GetEncryptedString("password", "default"), "") << "a value is there but can't be read";
  }
  std::vector<wxString> lines;
  for (const wxString& line : capture.Messages()) {
    if (line.Contains("storedvalue")) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 1u) << "logged once";
  EXPECT_TRUE(lines[0].Contains("storedvalue.key")) << lines[0];
  EXPECT_FALSE(lines[0].Contains(key.substr(1, 16))) << "the key itself is never logged";

  // Set right, the setting is taken from the next call on.
  WriteProtectedConf(ConfWith(kKey, kIv));
  EXPECT_EQ(section.GetEncryptedString("password", "default"), kSecret);
  EXPECT_TRUE(section.SetEncryptedString("name", "secret"));
}

TEST_F(StoredValueCipherTest, AProgramThatMayNotReadTheSettingStoresNoSecrets) {
  ASSERT_FALSE(GetStoredValueKey().empty());             // root makes the setting, readable by root's group only
  ASSERT_FALSE(platform::MachineSidPrefix().empty());  // drawn here: the child can't write the root
  std::filesystem::permissions(platform::MachineRootPath(), std::filesystem::perms(0755));
  EXPECT_TRUE(RunChild("no-access", "", true));
}

// ---------------------------------------------------------------------------
// Layer 2 and the stored form

TEST_F(StoredValueCipherTest, DataProtectionWrapsTheCipherTextWhileTheSwitchIsOn) {
  const std::string ciphertext = Encrypt("secret");
  for (const bool machineScope : {true, false}) {
    SCOPED_TRACE(machineScope ? "machine scope" : "user scope");
    const MemoryBuffer input = BufferOf(ciphertext);
    MemoryBuffer wrapped(0);
    ASSERT_TRUE(ProtectValue(input, machineScope, wrapped));
    EXPECT_EQ(BytesOf(input), ciphertext);
    EXPECT_NE(BytesOf(wrapped), ciphertext);
    EXPECT_EQ(BytesOf(wrapped).find(ciphertext), std::string::npos);
    EXPECT_EQ(Unprotect(BytesOf(wrapped), machineScope), ciphertext);
  }

  // What the section stores is the wrap of the cipher text.
  SettingsSection section("options", true);
  ASSERT_TRUE(section.SetEncryptedString("password", kSecret));
  const std::string stored = StoredBytes(Section("options"), "password");
  EXPECT_EQ(Unprotect(stored, true), Encrypt(kVectors[2].plaintext));
  EXPECT_FALSE(SwitchWasWritten());
}

TEST_F(StoredValueCipherTest, WithTheSwitchOffTheCipherTextIsStoredAsItIs) {
  WriteProtectedConf(ConfWith(kKey, kIv));
  TurnDataProtectionOff();
  EXPECT_EQ(Protect("layer one", true), "layer one");
  EXPECT_EQ(Unprotect("layer one", false), "layer one");

  SettingsSection section("userinfo", false);
  ASSERT_TRUE(section.SetEncryptedString("password", kSecret));
  EXPECT_EQ(ToHex(StoredBytes(Section("userinfo"), "password")), kVectors[2].ciphertext);
  EXPECT_EQ(section.GetEncryptedString("password", "default"), kSecret);
  // The same bytes written by another program read the same.
  WriteRawBinary(Section("userinfo"), "other", FromHex(kVectors[1].ciphertext));
  EXPECT_EQ(section.GetEncryptedString("other", "default"), kVectors[1].plaintext);
}

TEST_F(StoredValueCipherTest, AProtectFailureFailsTheWriteAndLeavesTheSwitchOn) {
  SettingsSection section("options", true);
  ASSERT_TRUE(section.SetEncryptedString("password", "old"));  // makes the machine's protection key
  const std::string before = StoredBytes(Section("options"), "password");
  const std::string goodKey = ReadFile(MachineKeyFile());
  ASSERT_FALSE(goodKey.empty());
  WriteFile(MachineKeyFile(), "short");

  CapturingLog capture;
  wxLogNullThreadLogSink sink;  // as in the programs: the section's own silence must not swallow the line
  EXPECT_EQ(Protect("bytes", true), "<failed>");
  EXPECT_FALSE(section.SetEncryptedString("password", "new"));
  EXPECT_FALSE(section.SetEncryptedBinary("fresh", BufferOf("new")));
  const std::vector<wxString> expected(3, "Failed to encrypt value with crypto: 13");
  EXPECT_EQ(capture.Messages(), expected);
  EXPECT_EQ(StoredBytes(Section("options"), "password"), before) << "the old value stays";
  EXPECT_EQ(StoredBytes(Section("options"), "fresh"), "<missing>") << "nothing went in with the cipher alone";
  EXPECT_FALSE(SwitchWasWritten());

  // Once the protection works again, values are wrapped as before.
  WriteFile(MachineKeyFile(), goodKey);
  ASSERT_TRUE(section.SetEncryptedString("password", "new"));
  EXPECT_EQ(Unprotect(StoredBytes(Section("options"), "password"), true), Encrypt("new"));
  EXPECT_EQ(section.GetEncryptedString("password", ""), "new");
}

TEST_F(StoredValueCipherTest, AnUnprotectFailureGivesNoValueAndLeavesTheSwitchOn) {
  SettingsSection section("options", true);
  ASSERT_TRUE(section.SetEncryptedString("password", "kept"));
  const std::string blob = StoredBytes(Section("options"), "password");
  const std::string goodKey = ReadFile(MachineKeyFile());
  ASSERT_FALSE(goodKey.empty());
  std::string damaged = blob;
  damaged[damaged.size() - 1] ^= 0x40;
  WriteRawBinary(Section("options"), "damaged", damaged);

  struct Case {
    const char* what;
    const char* value;
    void (*breakIt)();
    void (*repair)(const std::string& key);
    const char* line;
  } cases[] = {
      {"a damaged blob", "damaged", [] {}, [](const std::string&) {}, "Failed to decrypt value with crypto: 13"},
      {"a key that can't be read", "password",
       [] {
         std::filesystem::remove(MachineKeyFile());
         std::filesystem::create_directory(MachineKeyFile());
       },
       [](const std::string& key) {
         std::filesystem::remove(MachineKeyFile());
         WriteFile(MachineKeyFile(), key);
       },
       "Failed to decrypt value with crypto: 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.breakIt();
    {
      CapturingLog capture;
      wxLogNullThreadLogSink sink;
      EXPECT_EQ(section.GetEncryptedString(c.value, "default"), "") << "empty, not the default";
      EXPECT_EQ(capture.Messages(), std::vector<wxString>(1, c.line));
    }
    c.repair(goodKey);
    EXPECT_FALSE(SwitchWasWritten());
    // The switch is still on: the good value still opens.
    EXPECT_EQ(section.GetEncryptedString("password", "default"), "kept");
  }
}

// ---------------------------------------------------------------------------
// Child processes

void ChildDecrypts(const std::string& hex) { EXPECT_EQ(Decrypt(FromHex(hex)), "shared between programs"); }

// As nobody, who may not read the deployment setting.
void ChildHasNoAccess(const std::string&) {
  ASSERT_NE(platform::testing::CurrentUid(), 0u);
  CapturingLog capture;
  EXPECT_TRUE(GetStoredValueKey().empty());
  EXPECT_EQ(Encrypt("secret"), "<failed>");
  EXPECT_TRUE(capture.Contains("storedvalue.key"));
}

struct CipherChildRole {
  const char* name;
  void (*run)(const std::string& argument);
};

const CipherChildRole kCipherChildRoles[] = {
    {"decrypt", ChildDecrypts},
    {"no-access", ChildHasNoAccess},
};

// The body of every child process; never runs on its own.
TEST(StoredValueCipherChild, DISABLED_Role) {
  const char* role = std::getenv(kCipherChildRoleVariable);
  const char* root = std::getenv(kCipherChildRootVariable);
  const char* argument = std::getenv(kCipherChildArgumentVariable);
  if (!role || !root) GTEST_SKIP() << "runs only as a child of a stored-value test";
  const platform::testing::ScopedEnvironment parentsRoot(platform::kMachineRootVariable, root);
  const ScopedBranding branding;
  for (const CipherChildRole& child : kCipherChildRoles) {
    if (std::strcmp(child.name, role) != 0) continue;
    child.run(argument ? argument : "");
    return;
  }
  FAIL() << "unknown role " << role;
}

}  // namespace
