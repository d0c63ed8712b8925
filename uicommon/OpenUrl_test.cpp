#include "uicommon/OpenUrl.h"

#include "platform/testing/Files.h"
#include "uicommon/RecordingLauncher.h"
#include "uicommon/testing/UiWait.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/filename.h>
#include <wx/utils.h>


namespace {

TEST(OpenUrl, PassesTheLinkAsOneArgumentOrNothing) {
  struct Case {
    const char* link;
    const char* opened;  // the argument after xdg-open; nullptr: nothing starts
  } cases[] = {
      {"https://support.example.com/kb?id=1;x=2", "https://support.example.com/kb?id=1;x=2"},
      {"mailto:help@example.com; rm -rf ~", "mailto:help@example.com; rm -rf ~"},
      {"file:///tmp/a dir;x/notes.txt", "/tmp/a dir;x/notes.txt"},
      {"file:\\\\share\\notes.txt", "/share\\notes.txt"},
      {"file:relative name.txt", "/relative name.txt"},
      {"", nullptr},
      {":no scheme", nullptr},
      {"www.example.com", nullptr},
      {"-x:option", nullptr},
      {"sch eme:text", nullptr},
      {"file:", nullptr},
      {"file:///", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    RecordingLauncher launcher;
    OpenUrl(wxString::FromUTF8(c.link));
    if (!c.opened) {
      EXPECT_TRUE(launcher.Launches().empty());
      continue;
    }
    ASSERT_EQ(launcher.Launches().size(), 1u);
    const std::vector<wxString> expected{"xdg-open", wxString::FromUTF8(c.opened)};
    EXPECT_EQ(launcher.Launches()[0], expected);
  }
}

// The real launcher, with an xdg-open of the test's own first on PATH that
// writes each argument it gets on a line of its own: a path with a space
// and a ';' arrives whole, and nothing of it runs.
TEST(OpenUrl, RealLauncherStartsXdgOpenWithoutAShell) {
  wxString root;
  ASSERT_TRUE(wxGetEnv("PLATFORM_ROOT", &root));
  const wxString folder = root + "/bin";
  ASSERT_TRUE(wxFileName::Mkdir(folder, 0700, wxPATH_MKDIR_FULL));
  const wxString record = folder + "/arguments";
  const wxString marker = folder + "/ran";
  // The record appears whole: written aside, then renamed.
  platform::testing::WriteFileBytes(
      (folder + "/xdg-open").ToStdString(),
      "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record.ToStdString() +
          ".tmp'\nmv '" + record.ToStdString() + ".tmp' '" + record.ToStdString() + "'\n");
  ASSERT_TRUE(wxFileName(folder + "/xdg-open").SetPermissions(wxPOSIX_USER_READ | wxPOSIX_USER_EXECUTE));
  wxString path;
  wxGetEnv("PATH", &path);
  wxSetEnv("PATH", folder + ":" + path);

  const wxString file = folder + "/a b;touch " + marker;
  OpenUrl("file://" + file);

  const bool recorded = testing_support::PumpUntil([&record] { return wxFileExists(record); });
  wxSetEnv("PATH", path);
  ASSERT_TRUE(recorded);
  EXPECT_EQ(platform::testing::ReadFileBytes(record.ToStdString()), file.ToStdString() + "\n");
  EXPECT_FALSE(wxFileExists(marker));
}

}  // namespace
