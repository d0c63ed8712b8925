/*
 * Checks the platform queries and the version resource parser against known systems and bytes.
 * Most platform tests write a system configuration with WriteSystemConf and then ask the queries,
 * which must answer for the system just written. Configuration keys that a case leaves out take
 * default values, and the defaults alone describe a 64-bit Windows 7 workstation. The parser tests
 * assemble resources in memory from nested blocks, parse them through VersionInfoNode and compare
 * the tree, or damage single fields and expect a refusal. One last test reads a real module from
 * disk.
 */
#include "common/foundation/PlatformInfo.h"

#include "common/foundation/CompatApi.h"
#include "common/testing/BufferBytes.h"
#include "platform/testing/Files.h"
#include "platform/testing/MachineRoot.h"
#include "platform/testing/PeImage.h"
#include "platform/version.h"

#include <gtest/gtest.h>
#include <wx/mstream.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using platform::testing::Put16;
using platform::testing::WriteSystemConf;
using testing_support::BufferOf;

// The Windows path the system would use for a file of the build.
wxString WindowsPathOfFile(const std::string& linuxPath) { return platform::testing::WindowsPathOf(linuxPath); }

// What GetOsDescription appends after the Windows description.
wxString HostSuffix() {
  // Read from the running host, so that the expected texts hold on whichever Linux release runs
  // the tests.
  return " [host: " + wxString::FromUTF8(platform::LinuxReleaseDescription().c_str()) + "]";
}

// The count goes both ways: the caller passes its room and gets back the number of values, also
// when the call returns false.
TEST(PlatformInfo, GetPlatformInfoCountHandling) {
  DWORD count = 0;
  EXPECT_FALSE(GetPlatformInfo(nullptr, &count));
  EXPECT_EQ(count, 8u);
  EXPECT_FALSE(GetPlatformInfo(nullptr, nullptr));

  // A fill pattern that no real record has, so that a write by the refused call would show.
  PlatformInfo info;
  std::memset(&info, 0xAB, sizeof info);
  // One below the needed 8, the largest count that must still be refused.
  count = 7;
  EXPECT_FALSE(GetPlatformInfo(&info, &count));
  EXPECT_EQ(count, 8u);
  EXPECT_EQ(info.values[0], 0xABABABABu);  // untouched
  EXPECT_FALSE(GetPlatformInfo(&info, nullptr));

  count = 8;
  ASSERT_TRUE(GetPlatformInfo(&info, &count));
  EXPECT_EQ(count, 8u);
  // In the order of PlatformInfoIndex: Windows, x64, version 6.1, build 7601, service pack 1.0 and
  // the edition code.
  const DWORD windows7[8] = {0, 1, 6, 1, 7601, 1, 0, PRODUCT_PROFESSIONAL};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(info.values[i], windows7[i]) << GetPlatformKeyName(i);

  // Room for more than the record is accepted, and the count comes back lowered to the 8 values
  // filled in.
  count = 12;
  ASSERT_TRUE(GetPlatformInfo(&info, &count));
  EXPECT_EQ(count, 8u);
}

// The last value has two sources. From Vista on it is the product type, with 15 reported as 10.
// Before that it is put together from bits: the workstations here expect 0x40000000 in it and the
// servers 0x80000000, with further bits for the edition and extras. Cases without an architecture
// expect x64 (1), and those without a service pack expect 1.
TEST(PlatformInfo, RecordAndEditionCodeOfEachSystem) {
  const struct {
    const char* conf;
    DWORD values[8];
  } cases[] = {
      {"windows.version=6.0.6002\nwindows.servicepack=2\nwindows.product=6\nwindows.arch=x86\n",
       {0, 0, 6, 0, 6002, 2, 0, 6}},
      // The Itanium enterprise server counts as the enterprise server.
      {"windows.version=6.0.6001\nwindows.producttype=server\nwindows.product=15\nwindows.arch=ia64\n",
       {0, 2, 6, 0, 6001, 1, 0, 10}},
      // Before Vista there is no product type: bits from the version record.
      {"windows.version=5.1.2600\nwindows.servicepack=3\n", {0, 1, 5, 1, 2600, 3, 0, 0x40040000}},
      {"windows.version=5.1.2600\nwindows.suitemask=0x300\n", {0, 1, 5, 1, 2600, 1, 0, 0x40000200}},
      {"windows.version=5.1.2600\nwindows.suitemask=0x100\nwindows.mediacenter=1\nwindows.tabletpc=1\n",
       {0, 1, 5, 1, 2600, 1, 0, 0x40068000}},
      {"windows.version=5.2.3790\nwindows.servicepack=2\nwindows.producttype=server\nwindows.suitemask=0x2\n"
       "windows.serverr2=1\n",
       {0, 1, 5, 2, 3790, 2, 0, 0x80000112}},
      {"windows.version=5.0.2195\nwindows.servicepack=4.1\nwindows.producttype=domaincontroller\n"
       "windows.suitemask=0\nwindows.starter=1\nwindows.arch=x86\n",
       {0, 0, 5, 0, 2195, 4, 1, 0xA0010010}},
  };
  for (const auto& c : cases) {
    // Each case replaces the configuration within one process, so a query that kept an earlier
    // answer would fail from the second case on.
    WriteSystemConf(c.conf);
    PlatformInfo info;
    DWORD count = 8;
    ASSERT_TRUE(GetPlatformInfo(&info, &count));
    for (int i = 0; i < 8; ++i) EXPECT_EQ(info.values[i], c.values[i]) << c.conf << GetPlatformKeyName(i);
  }
}

// Inside the record the number in an "os" key is the index less one: index 2 gives "os1" and 7
// gives "os6". Outside it the index itself is used, so 8 gives "os8" and "os7" does not occur
// here.
TEST(PlatformInfo, KeyNamesAndValueTexts) {
  const struct {
    int index;
    const char* key;
  } keys[] = {{0, "platform"}, {1, "arch"}, {2, "os1"}, {3, "os2"}, {6, "os5"}, {7, "os6"}, {8, "os8"}, {-1, "os-1"}};
  for (const auto& k : keys) EXPECT_EQ(GetPlatformKeyName(k.index), k.key) << k.index;

  // Names belong to an index and value together: 2 is "linux" for the platform, "IA64" for the
  // architecture and plain "6"-style decimal elsewhere. The edition code 0x80000112 has its top
  // bit set and must print unsigned, as 2147483648 + 274 = 2147483922.
  const struct {
    int index;
    DWORD value;
    const char* text;
  } values[] = {
      {1, 3, "PowerPC"}, {1, 4, "4"},  {0, 2, "linux"},        {0, 0, "win"},  {0, 1, "mac"},
      {0, 3, "3"},       {1, 0, "x86"}, {1, 1, "x64"},         {1, 2, "IA64"}, {2, 6, "6"},
      {7, 0x80000112u, "2147483922"}, {8, 1, "1"},
  };
  for (const auto& v : values) EXPECT_EQ(FormatPlatformValue(v.index, v.value), v.text) << v.index << " " << v.value;
}

// Where several suite bits are set, one of them decides the name. On Windows 2000, 0x2 alone gives
// Advanced Server but 0x82 gives Datacenter Server; on Server 2003, 0x4082 gives Compute Cluster
// although 0x80 and 0x2 are set too. Version 5.2 is Server 2003 only with a server product type,
// otherwise XP x64. Service pack 0 leaves out the service pack text. In the fallback form the last
// hexadecimal field is the suite mask: 0x112 gives 0112.
TEST(PlatformInfo, OsDescriptionOfEachSystem) {
  const struct {
    const char* conf;
    const char* description;
  } cases[] = {
      // Windows 7 has no name here: the fallback form.
      {"", "Windows 6.1 00000002 0001 0100 Service Pack 1 (build 7601)"},
      {"windows.producttype=server\nwindows.suitemask=0x112\nwindows.version=6.1.7600\nwindows.servicepack=0\n",
       "Windows 6.1 00000002 0003 0112 (build 7600)"},
      {"windows.version=6.0.6002\nwindows.servicepack=2\nwindows.product=6\n",
       "Windows Vista Business Edition, 64-bit Service Pack 2 (build 6002)"},
      // A product type outside the table: no edition text at all.
      {"windows.version=6.0.6002\nwindows.servicepack=2\nwindows.product=5\n",
       "Windows Vista , 64-bit Service Pack 2 (build 6002)"},
      {"windows.version=6.0.6001\nwindows.producttype=server\nwindows.product=10\nwindows.arch=x86\n",
       "Windows Server 2008 Enterprise Edition, 32-bit Service Pack 1 (build 6001)"},
      {"windows.version=6.0.6001\nwindows.producttype=server\nwindows.product=15\nwindows.arch=ia64\n",
       "Windows Server 2008 Enterprise Edition for Itanium-based Systems Service Pack 1 (build 6001)"},
      {"windows.version=5.2.3790\nwindows.servicepack=2\nwindows.producttype=server\nwindows.suitemask=0x2\n"
       "windows.serverr2=1\n",
       "Windows Server 2003 R2 Enterprise x64 Edition Service Pack 2 (build 3790)"},
      {"windows.version=5.2.3790\nwindows.servicepack=2\n",
       "Windows XP Professional x64 Edition Service Pack 2 (build 3790)"},
      {"windows.version=5.2.3790\nwindows.servicepack=0\nwindows.producttype=server\nwindows.suitemask=0x2000\n"
       "windows.arch=x86\n",
       "Windows Storage Server 2003 Standard Edition (build 3790)"},
      {"windows.version=5.2.3790\nwindows.producttype=server\nwindows.suitemask=0x400\nwindows.arch=x86\n",
       "Windows Server 2003 Web Edition Service Pack 1 (build 3790)"},
      {"windows.version=5.2.3790\nwindows.producttype=server\nwindows.suitemask=0x4082\nwindows.arch=x86\n",
       "Windows Server 2003 Compute Cluster Edition Service Pack 1 (build 3790)"},
      {"windows.version=5.2.3790\nwindows.producttype=server\nwindows.suitemask=0x80\nwindows.arch=ia64\n",
       "Windows Server 2003 Datacenter Edition for Itanium-based Systems Service Pack 1 (build 3790)"},
      {"windows.version=5.2.3790\nwindows.producttype=server\nwindows.suitemask=0\nwindows.arch=ia64\n",
       "Windows Server 2003  Service Pack 1 (build 3790)"},
      {"windows.version=5.2.3790\nwindows.producttype=server\nwindows.suitemask=0\n",
       "Windows Server 2003 Standard x64 Edition Service Pack 1 (build 3790)"},
      {"windows.version=5.1.2600\nwindows.servicepack=3\n", "Windows XP Professional Service Pack 3 (build 2600)"},
      {"windows.version=5.1.2600\nwindows.servicepack=2\nwindows.suitemask=0x300\n",
       "Windows XP Home Edition Service Pack 2 (build 2600)"},
      {"windows.version=5.0.2195\nwindows.servicepack=4\n", "Windows 2000 Professional Service Pack 4 (build 2195)"},
      {"windows.version=5.0.2195\nwindows.producttype=server\nwindows.suitemask=0x2\n",
       "Windows 2000 Advanced Server Service Pack 1 (build 2195)"},
      {"windows.version=5.0.2195\nwindows.producttype=domaincontroller\nwindows.suitemask=0x82\n",
       "Windows 2000 Datacenter Server Service Pack 1 (build 2195)"},
      {"windows.version=5.0.2195\nwindows.producttype=server\nwindows.suitemask=0\n",
       "Windows 2000 Server Service Pack 1 (build 2195)"},
  };
  for (const auto& c : cases) {
    WriteSystemConf(c.conf);
    // The whole text is compared, so spacing and the order of the parts count as well.
    EXPECT_EQ(GetOsDescription(), wxString(c.description) + HostSuffix()) << c.conf;
  }
}

// GetProductInfo is looked up as an optional function. Without it the edition text stays empty
// even though the configuration names product 6, and the edition code is built from bits as for
// systems before Vista.
TEST(PlatformInfo, OsDescriptionWithoutTheProductTypeEntryPoint) {
  WriteSystemConf("windows.version=6.0.6002\nwindows.servicepack=2\nwindows.product=6\n");
  FARPROC previous = nullptr;
  ASSERT_TRUE(compat_testing::ReplaceOptionalApi("GetProductInfo", nullptr, &previous));
  // Both answers are taken and the function is put back before anything is checked: a failing
  // ASSERT returns at once and would leave the function missing for later tests.
  const wxString description = GetOsDescription();
  PlatformInfo info;
  DWORD count = 8;
  const bool filled = GetPlatformInfo(&info, &count);
  // Puts the real entry point back; the answers were taken above.
  static_cast<void>(compat_testing::ReplaceOptionalApi("GetProductInfo", previous, nullptr));

  EXPECT_EQ(description, "Windows Vista , 64-bit Service Pack 2 (build 6002)" + HostSuffix());
  ASSERT_TRUE(filled);
  EXPECT_EQ(info.values[kPlatformInfoOs6], 0x40040000u);  // the bits of a workstation
}

// The boundaries matter most: 6.0 with service pack 0 is the lowest system that counts as Vista or
// later, and 5.2 is neither Windows 2000 nor Vista. A domain controller counts as a server.
TEST(PlatformInfo, VersionTests) {
  const struct {
    const char* conf;
    bool windows2000, vistaOrLater, server;
  } cases[] = {
      {"", false, true, false},
      {"windows.version=5.0.2195\n", true, false, false},
      {"windows.version=5.0.2195\nwindows.producttype=server\n", true, false, true},
      {"windows.version=5.1.2600\nwindows.servicepack=3\n", false, false, false},
      {"windows.version=5.2.3790\nwindows.producttype=domaincontroller\n", false, false, true},
      {"windows.version=6.0.6000\nwindows.servicepack=0\n", false, true, false},
      {"windows.version=6.0.6001\nwindows.producttype=server\n", false, true, true},
  };
  for (const auto& c : cases) {
    WriteSystemConf(c.conf);
    EXPECT_EQ(IsWindows2000(), c.windows2000) << c.conf;
    EXPECT_EQ(IsVistaOrLater(), c.vistaOrLater) << c.conf;
    EXPECT_EQ(IsServerOs(), c.server) << c.conf;
  }
}

// --- Version resources -----------------------------------------------------

void AppendUtf16(std::string& bytes, const std::string& ascii) {
  // UTF-16 with the low byte first: an ASCII character is its own byte followed by a zero byte.
  for (const char c : ascii) {
    bytes += c;
    bytes += '\0';
  }
  // The terminating NUL is one 16-bit unit, so a text of n characters takes 2n + 2 bytes.
  bytes += std::string(2, '\0');
}

// Counts from the start of the string, which is the start of the block. Children are appended on a
// 4-byte boundary, so their own inner padding stays right within the whole resource.
void Pad(std::string& bytes) {
  while (bytes.size() % 4 != 0) bytes += '\0';
}

// One block in the standard layout: header, key, padding, value, then each
// child on a 4-byte boundary. The block's length leaves out trailing padding.
std::string Block(const std::string& key, bool text, const std::string& value, unsigned valueLength,
                  const std::vector<std::string>& children = {}) {
  // Room for three 16-bit header fields, filled in at the end because the block's length is known
  // only then.
  std::string bytes(6, '\0');
  AppendUtf16(bytes, key);
  // A block without a value gets no value padding here; the loop below pads if children follow.
  if (valueLength != 0) {
    Pad(bytes);
    bytes += value;
  }
  // Padding goes before a child, not after it, which keeps it out of the length of both the last
  // child and this block.
  for (const auto& child : children) {
    Pad(bytes);
    bytes += child;
  }
  // For the block of key "leaf" and text "x" the length is 6 header + 10 key + 4 value = 20 bytes;
  // no padding is needed, as the key ends at 16.
  Put16(bytes, 0, static_cast<unsigned>(bytes.size()));
  // Stored as given: the caller counts 16-bit units for a text value and bytes for a binary one.
  Put16(bytes, 2, valueLength);
  Put16(bytes, 4, text ? 1 : 0);
  return bytes;
}

// The value length includes the NUL: "1.2" counts as 4 units, which are 8 bytes.
std::string TextBlock(const std::string& key, const std::string& text) {
  std::string value;
  AppendUtf16(value, text);
  return Block(key, true, value, static_cast<unsigned>(text.size() + 1));
}

// The 52-byte binary value of the root block. Its first four bytes, low byte first, form the
// signature 0xFEEF04BD that the branding module must show too.
std::string FixedFileInfo() {
  std::string info(52, '\0');
  const unsigned char signature[] = {0xBD, 0x04, 0xEF, 0xFE, 0x00, 0x00, 0x01, 0x00};
  std::memcpy(&info[0], signature, sizeof signature);
  info[8] = 2;  // file version 1.2
  info[10] = 1;
  return info;
}

// A root with a binary value and two branches: string tables holding text values, and variables
// holding one binary value. Between them they cover blocks with text, with binary data and with no
// value at all.
std::string Resource() {
  const std::string strings = Block("StringFileInfo", true, "", 0,
                                    {Block("040904b0", true, "", 0,
                                           {TextBlock("CompanyName", "Nimbus"), TextBlock("FileVersion", "1.2.3.4")})});
  const std::string translation("\x09\x04\xb0\x04", 4);
  const std::string variables =
      Block("VarFileInfo", true, "", 0, {Block("Translation", false, translation, 4)});
  return Block("VS_VERSION_INFO", false, FixedFileInfo(), 52, {strings, variables});
}

TEST(VersionInfoNode, ParsesTheStandardLayout) {
  const std::string bytes = Resource();
  VersionInfoNode root("VS_VERSION_INFO", wxString());
  ASSERT_TRUE(root.ParseBuffer(BufferOf(bytes)));
  EXPECT_EQ(root.GetKey(), "VS_VERSION_INFO");
  EXPECT_FALSE(root.IsText());
  ASSERT_EQ(root.GetBinaryValue().GetDataLen(), 52u);
  EXPECT_EQ(std::memcmp(root.GetBinaryValue().GetData(), FixedFileInfo().data(), 52), 0);
  // ASSERT rather than EXPECT, since the lines below index the children and must not run when one
  // is missing.
  ASSERT_EQ(root.GetChildren().size(), 2u);

  // Refers to a node that the root owns, so it is valid only while the root lives and is not
  // parsed again.
  const VersionInfoNode& strings = *root.GetChildren()[0];
  EXPECT_EQ(strings.GetKey(), "StringFileInfo");
  EXPECT_TRUE(strings.IsText());
  ASSERT_EQ(strings.GetChildren().size(), 1u);
  const VersionInfoNode& table = *strings.GetChildren()[0];
  EXPECT_EQ(table.GetKey(), "040904b0");
  ASSERT_EQ(table.GetChildren().size(), 2u);
  EXPECT_EQ(table.GetChildren()[0]->GetKey(), "CompanyName");
  EXPECT_EQ(table.GetChildren()[0]->GetTextValue(), "Nimbus");
  EXPECT_EQ(table.GetChildren()[1]->GetTextValue(), "1.2.3.4");

  const VersionInfoNode& translation = *root.GetChildren()[1]->GetChildren().at(0);
  EXPECT_EQ(translation.GetKey(), "Translation");
  EXPECT_FALSE(translation.IsText());
  EXPECT_EQ(translation.GetBinaryValue().GetDataLen(), 4u);

  // Parse reports the bytes of the block, trailing padding not included.
  wxMemoryInputStream stream(bytes.data(), bytes.size());
  size_t consumed = 0;
  // A fresh node, so that what Parse reports does not rest on the earlier ParseBuffer. The stream
  // starts at 0, which meets the 4-byte boundary Parse asks for.
  VersionInfoNode again("VS_VERSION_INFO", wxString());
  ASSERT_TRUE(again.Parse(stream, consumed));
  EXPECT_EQ(consumed, bytes.size());
}

// Each case breaks one rule of the layout in otherwise well-formed bytes. The parser must refuse
// it and leave key, kind, text and children untouched, including when the damage lies in a child
// that is reached only after the root's own key and value were read.
TEST(VersionInfoNode, DamagedBlocksFailAndLeaveTheNodeAsItWas) {
  const std::string good = Resource();
  // Overwrites only the root's length field. The tail adds real bytes behind the block, which
  // separates a length beyond the data from one that fits the data but covers more than the
  // content.
  auto withRootLength = [&good](unsigned length, const std::string& tail = std::string()) {
    std::string bytes = good + tail;
    Put16(bytes, 0, length);
    return bytes;
  };
  // The block is 40 bytes long: 6 header + 24 key, padded to 32, + 8 value.
  std::string badValue = TextBlock("FileVersion", "1.2");
  Put16(badValue, 2, 40);  // 80 bytes of text in a block far smaller
  // The value starts at 40 and the block ends at 92, so a value of 60 bytes would run to 100.
  std::string badBinary = Block("VS_VERSION_INFO", false, FixedFileInfo(), 52);
  Put16(badBinary, 2, 60);
  // The length field says 10, just the bytes present, so only the missing NUL is wrong. The
  // explicit size is needed because the literal contains zero bytes.
  std::string noNul("\x0A\x00\x00\x00\x00\x00\x41\x00\x42\x00", 10);
  // Every level is well formed; the 40 wrappers put the leaf at depth 40, and only the parser's
  // limit on nesting can refuse it.
  std::string nested = TextBlock("leaf", "x");
  for (int i = 0; i < 40; ++i) nested = Block("n", true, "", 0, {nested});

  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"block length beyond the data", withRootLength(static_cast<unsigned>(good.size() + 4))},
      {"block length beyond its content", withRootLength(static_cast<unsigned>(good.size() + 4), std::string(4, '\0'))},
      {"block length short of its content", withRootLength(static_cast<unsigned>(good.size() - 4))},
      {"block length shorter than the header", withRootLength(4)},
      {"text value beyond the block", badValue},
      {"binary value beyond the block", badBinary},
      {"key without its NUL", noNul},
      {"cut header", good.substr(0, 4)},
      {"cut child", good.substr(0, good.size() - 8)},
      {"nesting without end", nested},
  };
  for (const auto& c : cases) {
    // A new node for each case, with content that none of the damaged blocks contains.
    VersionInfoNode node("keep", "me");
    EXPECT_FALSE(node.ParseBuffer(BufferOf(c.bytes))) << c.what;
    EXPECT_EQ(node.GetKey(), "keep") << c.what;
    EXPECT_TRUE(node.IsText()) << c.what;
    EXPECT_EQ(node.GetTextValue(), "me") << c.what;
    EXPECT_TRUE(node.GetChildren().empty()) << c.what;
  }
  VersionInfoNode node("keep", "me");
  // An empty buffer has no header to read and is a failure, not an empty block.
  EXPECT_FALSE(node.ParseBuffer(MemoryBuffer()));
}

// Runs the parser on a module from the build, reached by its Windows path, so that the layout is
// not only the one Block produces.
TEST(VersionInfoNode, LoadsTheVersionResourceOfTheBrandingModule) {
  VersionInfoNode root("VS_VERSION_INFO", wxString());
  ASSERT_TRUE(root.LoadFromFile(WindowsPathOfFile(OEM_DLL_PATH)));
  EXPECT_EQ(root.GetKey(), "VS_VERSION_INFO");
  EXPECT_FALSE(root.IsText());
  ASSERT_EQ(root.GetBinaryValue().GetDataLen(), 52u);
  const unsigned char* fixed = static_cast<const unsigned char*>(root.GetBinaryValue().GetData());
  // The top byte is cast to unsigned before the shift: 0xFE moved up by 24 bits does not fit a
  // signed int.
  EXPECT_EQ(fixed[0] | (fixed[1] << 8) | (fixed[2] << 16) | (static_cast<unsigned>(fixed[3]) << 24), 0xFEEF04BDu);

  // Stays empty when no table has the key, and the comparison after the loops then fails.
  wxString company;
  for (const auto& child : root.GetChildren()) {
    // The root can hold other branches, such as VarFileInfo, whose children are not string tables.
    if (child->GetKey() != "StringFileInfo") continue;
    for (const auto& table : child->GetChildren())
      for (const auto& value : table->GetChildren())
        if (value->GetKey() == "CompanyName") company = value->GetTextValue();
  }
  EXPECT_EQ(company, "Nimbus Backup");

  const std::string notPe = platform::testing::MakeTestDirectory("version") + "/plain.dll";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // file is loaded.
  std::ofstream(notPe) << "not a program file";
  // One node goes through both failures, a file of the wrong format and a missing file, and must
  // keep its key.
  VersionInfoNode other("keep", "me");
  EXPECT_FALSE(other.LoadFromFile(WindowsPathOfFile(notPe)));
  EXPECT_FALSE(other.LoadFromFile(WindowsPathOfFile(platform::testing::MakeTestDirectory("version")) + "\\missing.dll"));
  EXPECT_EQ(other.GetKey(), "keep");
}

}  // namespace
