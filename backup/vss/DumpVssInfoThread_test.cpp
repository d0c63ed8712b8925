/*
 * Checks the vssinfo report on two levels: DumpWriter over records built by hand, compared with
 * the whole expected text, and DumpVssInfo over the scripted provider with a writer described in
 * XML. The fixture prepares a data directory, reached by the code as Q:\data and by the tests
 * through m_data, and a configuration directory beside it. Output that cannot be opened is
 * produced by putting a directory where the file should go.
 */
#include "backup/vss/DumpVssInfoThread.h"

#include "common/foundation/RegistryKey.h"
#include "common/settings/FileLocations.h"
#include "common/testing/DataDirectory.h"
#include "common/testing/ScopedBranding.h"
#include "common/testing/SettingsSections.h"
#include "platform/testing/MachineRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace {
namespace dump_vss_info_tests {

namespace fs = std::filesystem;

// Binary mode keeps the line ends as they are on disk, so the comparison covers them too. A file
// that is missing gives an empty string.
std::string ReadWholeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The defaults stand for a descriptor that prints a single line: no alternate location and no
// recursion.
VssFileDescriptor Descriptor(const char* path, const char* filespec, const char* alternate = "",
                             bool recursive = false) {
  VssFileDescriptor descriptor;
  descriptor.path = path;
  descriptor.filespec = filespec;
  descriptor.alternateLocation = alternate;
  descriptor.recursive = recursive;
  return descriptor;
}

VssComponentRecord Component(const char* name, const char* caption, const char* logicalPath, bool selectable) {
  VssComponentRecord component;
  component.name = name;
  component.caption = caption;
  component.logicalPath = logicalPath;
  component.selectable = selectable;
  return component;
}

// Gives each writer the same ID, which the expected texts spell out as
// afbab4a2-367d-4d15-a586-71dbb18f8485. The name is read as UTF-8, which the case with letters
// outside ASCII depends on.
VssWriterRecord Writer(const char* name) {
  VssWriterRecord writer;
  writer.name = wxString::FromUTF8(name);
  writer.writerId = {0xafbab4a2, 0x367d, 0x4d15, {0xa5, 0x86, 0x71, 0xdb, 0xb1, 0x8f, 0x84, 0x85}};
  return writer;
}

class DumpVssInfoTest : public ::testing::Test {
 protected:
  // The product key name the settings live under comes from the branding.
  testing_support::ScopedBranding m_branding;

  // The data directory comes first because the configuration directory is placed beside it, and
  // the settings come last, once the registry value and both directories exist.
  // ASSERT_NO_FATAL_FAILURE is needed because an assertion that fails inside the helper returns
  // from the helper alone, not from SetUp.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testing_support::MakeDataDirectory("data", &m_data));
    RegistryKey root(GetMachineRegistryPath());
    ASSERT_TRUE(root.SetStringValue(GetConfigPathValueName(), "Q:\\config"));
    // This is the real directory behind Q:\config, the value set just above.
    fs::create_directories(fs::path(m_data).parent_path() / "config");
    testing_support::InitServiceSettings();
  }
  void TearDown() override { testing_support::ReleaseServiceSettings(); }

  // What the writing gives in a file of the data directory.
  std::string Written(const std::function<void(VssInfoOutput&)>& write) {
    {
      // The inner block destroys the output, and so closes a handle opened without sharing, before
      // the file is read back.
      VssInfoOutput out("Q:\\data\\report.txt");
      EXPECT_TRUE(out.IsOk());
      write(out);
      // The second check covers the writes: IsOk turns false as soon as a line does not reach the
      // file.
      EXPECT_TRUE(out.IsOk());
    }
    return ReadWholeFile(fs::path(m_data) / "report.txt");
  }

  // The real path of the directory the code under test sees as Q:\data.
  std::string m_data;
};

// Each case compares the complete file, so a line that is missing, added or out of order fails it.
// The writers are made by functions, which keeps each record next to the text expected of it.
TEST_F(DumpVssInfoTest, AWriterBlockHasItsLinesInOrder) {
  struct Case {
    const char* what;
    std::function<VssWriterRecord()> writer;
    const char* report;
  } const cases[] = {
      {"a writer with nothing but its name",
       [] { return Writer("Registry Writer"); },
       "Writer: Registry Writer\n"
       " Writer ID: {afbab4a2-367d-4d15-a586-71dbb18f8485}\n"
       " Restore method: VSS_RME_UNDEFINED\n"
       "  Writer participation: VSS_WRE_UNDEFINED\n"},
      {"a component without files has its four lines",
       [] {
         VssWriterRecord writer = Writer("W");
         writer.components.push_back(Component("Hives", "The hives", "Reg\\Hives", true));
         // 9 lies past the eight restore method names and prints as "[9]", while 3 on the next
         // line is the last valid writer participation.
         writer.restoreMethod.method = 9;
         writer.restoreMethod.writerRestore = 3;
         return writer;
       },
       "Writer: W\n"
       " Writer ID: {afbab4a2-367d-4d15-a586-71dbb18f8485}\n"
       " Component: Hives\n"
       "  Caption: The hives\n"
       "  Logical path: Reg\\Hives\n"
       "  Selectable: 1\n"
       " Restore method: [9]\n"
       "  Writer participation: VSS_WRE_ALWAYS\n"},
      {"everything a writer can have",
       [] {
         VssWriterRecord writer = Writer("Everything");
         // This path already ends in a backslash and the report must show just one before "*.tmp";
         // "C:\db" below has none and gets one added.
         writer.excludeFiles.push_back(Descriptor("%SystemRoot%\\Temp\\", "*.tmp", "", true));
         // The empty caption and logical path still print their labels, each with the space after
         // the colon.
         VssComponentRecord component = Component("Db", "", "", false);
         component.files.push_back(Descriptor("C:\\db", "main.db", "D:\\elsewhere"));
         component.databaseFiles.push_back(Descriptor("C:\\db", "data.mdf"));
         component.logFiles.push_back(Descriptor("C:\\db\\logs", "*.log", "", true));
         writer.components.push_back(component);
         writer.components.push_back(Component("Second", "Two", "Db\\Two", true));
         // In the record's order: method 5, the service to stop, the user procedure, writer
         // participation 2, and the reboot flag. Each of the three optional lines therefore
         // appears in this case.
         writer.restoreMethod = VssRestoreMethod{5, "dbsvc", "Call the vendor.", 2, true};
         // The only mapping in the table of cases, and so the one that brings out the heading line
         // and the unindented path below it.
         writer.alternateMappings.push_back(Descriptor("C:\\db", "*", "E:\\restored"));
         return writer;
       },
       "Writer: Everything\n"
       " Writer ID: {afbab4a2-367d-4d15-a586-71dbb18f8485}\n"
       " Exclude file: %SystemRoot%\\Temp\\*.tmp\n"
       "  Recursive\n"
       " Component: Db\n"
       "  Caption: \n"
       "  Logical path: \n"
       "  Selectable: 0\n"
       "   File: C:\\db\\main.db\n"
       "    Alternate location: D:\\elsewhere\n"
       "   Database: C:\\db\\data.mdf\n"
       "   Log: C:\\db\\logs\\*.log\n"
       "    Recursive\n"
       " Component: Second\n"
       "  Caption: Two\n"
       "  Logical path: Db\\Two\n"
       "  Selectable: 1\n"
       " Restore method: VSS_RME_RESTORE_AT_REBOOT\n"
       "  Writer participation: VSS_WRE_IF_REPLACE_FAILS\n"
       "  Service to stop: dbsvc\n"
       "  User restore procedure: Call the vendor.\n"
       "  Reboot required\n"
       "  Alternate mappings:\n"
       "C:\\db\\*\n"
       "   Alternate location: E:\\restored\n"},
      {"texts outside ASCII in UTF-8",
       [] { return Writer("Schreiber \xC3\xBC"); },
       "Writer: Schreiber \xC3\xBC\n"
       " Writer ID: {afbab4a2-367d-4d15-a586-71dbb18f8485}\n"
       " Restore method: VSS_RME_UNDEFINED\n"
       "  Writer participation: VSS_WRE_UNDEFINED\n"},
  };
  for (const Case& c : cases) {
    // The cases go on after a failed EXPECT_EQ, and the trace tells which one a failure belongs
    // to.
    SCOPED_TRACE(c.what);
    const VssWriterRecord writer = c.writer();
    EXPECT_EQ(Written([&](VssInfoOutput& out) { DumpWriter(out, writer); }), c.report);
  }
}

// Each row asks both tables for the same value, so their different ends show: 4 is still a method
// but already "[4]" as a participation, and 8 is past both. -1 checks the lower end.
TEST_F(DumpVssInfoTest, EveryEnumValueHasItsName) {
  struct Case {
    int32_t value;
    const char* method;
    const char* writerRestore;
  } const cases[] = {
      {0, "VSS_RME_UNDEFINED", "VSS_WRE_UNDEFINED"},
      {1, "VSS_RME_RESTORE_IF_NOT_THERE", "VSS_WRE_NEVER"},
      {2, "VSS_RME_RESTORE_IF_CAN_REPLACE", "VSS_WRE_IF_REPLACE_FAILS"},
      {3, "VSS_RME_STOP_RESTORE_START", "VSS_WRE_ALWAYS"},
      {4, "VSS_RME_RESTORE_TO_ALTERNATE_LOCATION", "[4]"},
      {5, "VSS_RME_RESTORE_AT_REBOOT", "[5]"},
      {6, "VSS_RME_RESTORE_AT_REBOOT_IF_CANNOT_REPLACE", "[6]"},
      {7, "VSS_RME_CUSTOM", "[7]"},
      {8, "[8]", "[8]"},
      {-1, "[-1]", "[-1]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RestoreMethodName(c.value), c.method) << c.value;
    EXPECT_EQ(WriterRestoreName(c.value), c.writerRestore) << c.value;
  }
}

// A directory of the same name makes the open fail. The dump must still run through without a
// file, leave IsOk false and leave the directory alone.
TEST_F(DumpVssInfoTest, AFileThatCannotBeOpenedTakesNoLines) {
  fs::create_directories(fs::path(m_data) / "busy");
  VssInfoOutput out("Q:\\data\\busy");
  EXPECT_FALSE(out.IsOk());
  DumpWriter(out, Writer("W"));
  EXPECT_FALSE(out.IsOk());
  EXPECT_TRUE(fs::is_directory(fs::path(m_data) / "busy"));
}

// The report over the scripted provider: one writer of the configuration
// directory's; a start that fails writes nothing.
TEST_F(DumpVssInfoTest, TheReportNeedsTheWritersRead) {
  // The session looks in the "writers" folder of the configuration directory, before the folders
  // the platform layer names.
  const fs::path writers = fs::path(m_data).parent_path() / "config" / "writers";
  fs::create_directories(writers);
  // The stream is a temporary, closed at the end of this statement, so the XML is complete on disk
  // before a session reads it.
  std::ofstream(writers / "one.xml")
      << R"(<WRITER_METADATA writerId="0b1c2d3e-4f50-4617-8293-a4b5c6d7e8f9" name="Only Writer">
  <COMPONENT type="filegroup" logicalPath="" name="Files" caption="Its files" selectable="yes">
    <FILE_LIST path="Q:\files" filespec="*.bin" recursive="yes"/>
  </COMPONENT>
  <RESTORE_METHOD method="VSS_RME_RESTORE_IF_NOT_THERE" writerRestore="VSS_WRE_NEVER"/>
</WRITER_METADATA>)";
  const fs::path report = fs::path(m_data) / "vssinfo.txt";

  // The script makes the session's InitializeForBackup call return a failure. Entry then never
  // opens its output, which is why no report may exist afterwards.
  platform::testing::WriteSystemConf("vss.provider=scripted\nvss.script.InitializeForBackup=0x80042301\n");
  EXPECT_FALSE(DumpVssInfo());
  EXPECT_FALSE(fs::exists(report));

  // The same directories without the scripted failure: the difference in result comes from the
  // session's start alone.
  platform::testing::WriteSystemConf("vss.provider=scripted\n");
  EXPECT_TRUE(DumpVssInfo());
  const std::string text = ReadWholeFile(report);
  // The block is searched for within the text because the session also reads writers from the
  // platform's own folders, which may add blocks of their own.
  EXPECT_NE(text.find("Writer: Only Writer\n"
                      " Writer ID: {0b1c2d3e-4f50-4617-8293-a4b5c6d7e8f9}\n"
                      " Component: Files\n"
                      "  Caption: Its files\n"
                      "  Logical path: \n"
                      "  Selectable: 1\n"
                      "   File: Q:\\files\\*.bin\n"
                      "    Recursive\n"
                      " Restore method: VSS_RME_RESTORE_IF_NOT_THERE\n"
                      "  Writer participation: VSS_WRE_NEVER\n"),
            std::string::npos)
      << text;

  // A report that can't be written is no success.
  fs::remove(report);
  // With a directory in the report's place the session starts but the file does not open, so the
  // failure must come through IsOk.
  fs::create_directory(report);
  EXPECT_FALSE(DumpVssInfo());
}

}  // namespace dump_vss_info_tests
}  // namespace
