/*
 * Checks the machine's identity against a made-up machine: registry values under the product key
 * and a directory of network interfaces laid out as the kernel shows them. The fixture loads the
 * branding, then makes the account settings, and each test writes its values or interfaces before
 * the first call that reads them, because the id, the digests and the computer name are then kept.
 * Expected ids are built here from the same parts and hashed again, so they hold on whatever
 * computer runs the tests. Where the answer depends on the computer's domain, the test accepts
 * either a well-formed value or an empty one with its log line.
 */
#include "common/settings/MachineIdentity.h"

#include "common/foundation/DataHelpers.h"
#include "common/foundation/OemResources.h"
#include "common/foundation/RegistryKey.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/SettingsSection.h"
#include "common/testing/BufferBytes.h"
#include "common/testing/CapturingLog.h"
#include "common/testing/ScopedBranding.h"
#include "platform/network.h"
#include "platform/root.h"
#include "platform/security.h"
#include "platform/testing/Files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using testing_support::BufferOf;
using testing_support::CapturingLog;

// SHA-1 of no bytes, which the digests give when there was nothing to hash.
constexpr const char* kEmptyDigest = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

// The identity caches live as long as the process: every test here starts
// in a process of its own, so each sees its machine for the first time.
class MachineIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override { InitAccountSettings(); }
  void TearDown() override { ReleaseAccountSettings(); }

  // ASSERT_TRUE leaves only this helper: after a failed write the test is marked as failed but its
  // body runs on.
  static void WriteRoot(const wxString& name, const MemoryBuffer& bytes) {
    RegistryKey root(GetMachineRegistryPath());
    ASSERT_TRUE(root.Create());
    ASSERT_TRUE(root.SetBinaryValue(name, bytes));
  }
  static void WriteRootText(const wxString& name, const wxString& text) {
    RegistryKey root(GetMachineRegistryPath());
    ASSERT_TRUE(root.Create());
    ASSERT_TRUE(root.SetStringValue(name, text));
  }

  // The machine's network interfaces as the kernel lists them.
  static void NoInterfaces() { fs::create_directories(platform::MachineRootFile(platform::kNetworkClassOverride)); }
  // A "device" entry marks an interface as hardware, and assign type "0" is the kernel's mark for
  // a permanent address; "1" is a random one and "3" one set by software. The type is 1 for every
  // interface, lo included, so it tells none of them apart here.
  static void AddInterface(const char* name, const char* address, bool hardware, const char* assignType = "0") {
    const fs::path directory = fs::path(platform::MachineRootFile(platform::kNetworkClassOverride)) / name;
    fs::create_directories(directory);
    if (hardware) fs::create_directories(directory / "device");
    platform::testing::WriteFileBytes((directory / "address").string(), std::string(address) + "\n");
    platform::testing::WriteFileBytes((directory / "addr_assign_type").string(), std::string(assignType) + "\n");
    platform::testing::WriteFileBytes((directory / "type").string(), "1\n");
  }
  // Loaded before SetUp makes the sections, unloaded after TearDown.
  testing_support::ScopedBranding m_branding;
};

// Turns the 40 hex digits back into 20 raw bytes, because the machine id hashes the bytes of the
// digests and not their text.
MemoryBuffer DigestBytes(const wxString& digest) {
  unsigned char bytes[20] = {};
  EXPECT_TRUE(HexDecodeWide(digest.wc_str(), 20, bytes)) << digest;
  return BufferOf(std::string(reinterpret_cast<const char*>(bytes), 20));
}

// The order of the parts matters: the id hashes the computer name, then the SID digest, then the
// adapter digest, with nothing between them.
MemoryBuffer Concatenation(std::initializer_list<std::string> parts) {
  std::string all;
  for (const std::string& part : parts) all += part;
  return BufferOf(all);
}

TEST_F(MachineIdentityTest, StoredMachineIdIsItsBytesInHex) {
  // The length is given because the third byte is zero and would otherwise end the text after two
  // bytes. Each byte gives two digits, leading zeros included: 01 ab 00 ff.
  WriteRoot("MachineId", BufferOf(std::string("\x01\xab\x00\xff", 4)));
  EXPECT_EQ(GetMachineId(), "01ab00ff");
  WriteRoot("MachineId", BufferOf("\x02"));
  EXPECT_EQ(GetMachineId(), "01ab00ff") << "kept for the life of the process";
}

TEST_F(MachineIdentityTest, ComputedIdCoversNameDomainAndHardwareAddresses) {
  WriteRoot("MachineId", MemoryBuffer(0));  // an empty value is ignored
  // The interface names and the addresses sort in opposite ways: eth0 comes first by name, but
  // eth1's address, starting with 00, comes first by its bytes. Hashing in list order would
  // therefore give another digest.
  AddInterface("eth0", "aa:00:00:00:00:01", true);
  AddInterface("eth1", "00:11:22:33:44:55", true);
  // Interfaces that come and go, or whose address isn't the hardware's.
  AddInterface("docker0", "02:42:ac:11:00:01", false);
  AddInterface("veth9f2", "6a:10:de:ad:be:ef", false, "1");
  AddInterface("lo", "00:00:00:00:00:00", false);
  // This one has a device, so only its assign type keeps it out.
  AddInterface("wlan0", "7a:aa:bb:cc:dd:ee", true, "3");

  // In the order of the addresses' bytes, whatever the interfaces are called.
  const std::string addresses = std::string("\x00\x11\x22\x33\x44\x55", 6) + std::string("\xaa\x00\x00\x00\x00\x01", 6);
  // Two addresses of six bytes each, 12 bytes in all, are hashed as one run.
  EXPECT_EQ(GetAdapterAddressHash(), Sha1Hex(BufferOf(addresses)));

  const wxString id = GetMachineId();
  ASSERT_EQ(id.size(), 40u);
  const wxString name = GetCachedComputerName();
  EXPECT_EQ(name, wxString(platform::ComputerName()));
  // Taken from the function itself, since the SID differs between computers. Where it can't be
  // read this is the digest of no bytes, still 20 bytes long, so the layout of the id's input
  // stays the same.
  const std::string sidBytes = testing_support::BytesOf(DigestBytes(GetAccountDomainSidHash()));
  const std::string adapterBytes = testing_support::BytesOf(DigestBytes(Sha1Hex(BufferOf(addresses))));
  EXPECT_EQ(id, Sha1Hex(Concatenation({std::string(name.utf8_str()), sidBytes, adapterBytes})));
  EXPECT_EQ(GetMachineId(), id);
  EXPECT_EQ(GetAccountDomainSidHash().size(), 40u);

  // Not written anywhere.
  RegistryKey root(GetMachineRegistryPath());
  MemoryBuffer stored(0);
  // The empty value written at the start must still be there and still be empty: a computed id
  // lives in the cache alone.
  ASSERT_TRUE(root.QueryBinaryValue("MachineId", stored));
  EXPECT_EQ(stored.GetDataLen(), 0u);
}

TEST_F(MachineIdentityTest, NoAdaptersGiveTheDigestOfNoBytes) {
  NoInterfaces();
  AddInterface("lo", "00:00:00:00:00:00", false);
  AddInterface("br0", "52:54:00:12:34:56", false);
  // Neither interface has a device, so no address reaches the hash.
  EXPECT_EQ(GetAdapterAddressHash(), kEmptyDigest);
  const wxString name = GetCachedComputerName();
  const std::string sidBytes = testing_support::BytesOf(DigestBytes(GetAccountDomainSidHash()));
  // An adapter digest of no bytes still adds its 20 bytes to the id's input; leaving it out would
  // give a different id.
  EXPECT_EQ(GetMachineId(), Sha1Hex(Concatenation({std::string(name.utf8_str()), sidBytes,
                                                    testing_support::BytesOf(DigestBytes(kEmptyDigest))})));
}

// Needs no fixture, as the function works on its argument alone. A comma splits when the run of
// backslashes right before it is even, and none counts as even: ",DC=corp" splits at its first
// character, while "CN=Trailing\," has only an escaped comma and comes back whole.
TEST(MachineIdentityNames, DropFirstRelativeName) {
  const struct {
    const char* name;
    const char* rest;
  } cases[] = {
      {"CN=Ann,OU=Staff,DC=corp", "OU=Staff,DC=corp"},
      {"CN=Doe\\, John,OU=Staff,DC=corp", "OU=Staff,DC=corp"},  // an escaped comma belongs to the name
      {"CN=Doe\\\\,OU=Staff,DC=corp", "OU=Staff,DC=corp"},      // an escaped backslash doesn't escape
      {"CN=a\\\\\\,b,OU=x", "OU=x"},                            // three: the comma is escaped
      {"CN=Solo", "CN=Solo"},
      {"CN=Trailing\\,", "CN=Trailing\\,"},
      {",DC=corp", "DC=corp"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DropFirstRelativeName(c.name), c.rest) << c.name;
}

TEST_F(MachineIdentityTest, InstallerValues) {
  EXPECT_EQ(GetInstallLanguage(), "");
  EXPECT_EQ(GetRegion(), "");
  // The empty answers above must not stick: unlike the machine id, these values are read from the
  // registry on each call, so the new texts show at once.
  WriteRootText("installlang", "de-DE");
  WriteRootText("region", "AT");
  EXPECT_EQ(GetInstallLanguage(), "de-DE");
  EXPECT_EQ(GetRegion(), "AT");
}

TEST_F(MachineIdentityTest, PartnerIdIsWrittenToTheState) {
  SetPartnerId(42);
  // Read through a key of its own, so the value is known to have reached the registry and not just
  // the section object; GetPartnerId then reads it back through the settings.
  RegistryKey state(GetMachineRegistryPath() + "\\state");
  DWORD value = 0;
  ASSERT_TRUE(state.QueryDwordValue("partnerid", value));
  EXPECT_EQ(value, 42u);
  EXPECT_EQ(GetPartnerId(), 42);
}

TEST_F(MachineIdentityTest, DomainQueriesGiveEmptyTextsWithTheirErrorsWhenTheyCantTell) {
  CapturingLog log;
  const wxString guid = GetDomainGuid();
  // A computer whose local policy names a DNS domain gives a GUID; elsewhere the text is empty and
  // one of the two errors must explain it.
  if (guid.empty()) {
    EXPECT_TRUE(log.Contains("Failed to open local policy information: ") ||
                log.Contains("Failed to retrieve domain information: "));
  } else {
    // 32 hex digits, four hyphens and two braces.
    EXPECT_EQ(guid.size(), 38u);
    EXPECT_EQ(guid, guid.Upper());
  }
  // Leaves only what GetUserOu logs for the next check.
  log.Clear();
  if (GetUserOu().empty()) {
    EXPECT_TRUE(log.Contains("Unable to create OU info object: 0x") ||
                log.Contains("Unable to retrieve OU information: 0x"));
  }
  const wxString principal = GetUserPrincipalName();
  // Holds for an empty name too, so a user without a principal name passes.
  EXPECT_EQ(principal, principal.Lower());
}

}  // namespace
