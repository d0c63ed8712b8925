/*
 * Runs RequestServerConfig against a scripted test server and checks three things together: which
 * HTTP requests arrived, which outputs were written or left alone, and what the state settings
 * hold afterwards. AliceHeaders and AccountsText script the replies, Outputs supplies recognisable
 * starting values, and MethodsSince reduces the request log to the order of HEAD and GET. Steps
 * within a test build on each other, because a successful download stores a configuration time
 * that makes the next request start with a HEAD. Settings are reloaded before stored values are
 * read back.
 */
#include "backup/protocol/ServerConfigRequest.h"

#include "backup/protocol/ClientRequest.h"
#include "backup/protocol/ProtocolResults.h"
#include "backup/protocol/testing/TestServerFixture.h"
#include "common/foundation/DataHelpers.h"
#include "common/settings/ServerConfiguration.h"
#include "common/settings/SettingsResults.h"
#include "common/testing/CapturingLog.h"
#include "platform/paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {
namespace server_config_tests {

using account_request_testing::AccountsText;
using account_request_testing::kUser;
using account_request_testing::TestServerClientTest;
using testing_support::CapturingLog;

constexpr char kLastModified[] = "Sun, 15 Nov 2026 08:12:31 GMT";
// Must stay later than kLastModified, so that a reply carrying it counts as changed once
// kLastModified is stored.
constexpr char kLater[] = "Tue, 01 Dec 2026 10:00:00 GMT";

// Only the time and the checksum vary, since these two decide whether a HEAD is followed by a
// download. The administrator id "42x" has a trailing letter on purpose: the number is expected to
// be read up to it, giving 42.
std::string AliceHeaders(const std::string& lastModified, const std::string& checksum) {
  return "header Last-Modified: " + lastModified + "\n" + "header Params-Checksum: " + checksum + "\n" +
         "header Update-Required: 1\n"
         "header Update-URL: https://update.example/client.exe\n"
         "header Update-Command: install now\n"
         "header Update-Hash: 0123456789abcdef0123456789abcdef\n"
         "header Root-Admin-ID: 42x\n"
         "header X-Rebase-Files-Patched-Before: Sat, 03 Oct 2026 00:00:00 GMT\n"
         "header X-Account-Expiration-Date: Sun, 31 Jan 2027 12:00:00 GMT\n"
         "header X-Data-Redirect: data2.example\n"
         "header X-ExternalID-Partner: P1\n"
         "header X-ExternalID-User-Group: G1\n"
         "header X-ExternalID-User: U1\n"
         "header X-ExternalID-Machine: MX\n";
}

// The request reports a Windows path, while the test reads the file through the Linux file system.
// EXPECT is used because ASSERT cannot stand in a function that returns a value, so a failed
// conversion is reported and the test goes on.
std::string LinuxPath(const wxString& windowsPath) {
  std::string path;
  EXPECT_TRUE(platform::WindowsPathToLinux(windowsPath.ToStdWstring(), path));
  return path;
}

wxDateTime Rfc822(const char* text) {
  wxDateTime time;
  wxString::const_iterator end;
  EXPECT_TRUE(time.ParseRfc822Date(wxString(text), &end)) << text;
  return time;
}

// Every output of the request, with values that show what was left alone.
struct Outputs {
  // The pointers refer to members of this same object, so a copy would still write into the
  // original. Tests therefore construct it in place and set single pointers to null to withhold an
  // output.
  Outputs() {
    outputs.tempFilePath = &path;
    outputs.downloadedBytes = &bytes;
    outputs.latestClientVersion = &latest;
    outputs.updateRequired = &updateRequired;
    outputs.updateUrl = &updateUrl;
    outputs.updateCommand = &updateCommand;
    outputs.updateHash = &updateHash;
    outputs.rootAdminId = &rootAdmin;
    outputs.site = &site;
    outputs.rebaseBefore = &rebase;
    outputs.seedStatuses = &seeds;
    outputs.accountExpiration = &expiration;
    outputs.dataRedirect = &redirect;
  }
  // Emptied by a request that is given the path; the text survives only when the pointer is
  // withheld.
  wxString path = "stale";
  // No body size can be negative, so -5 afterwards proves that no download wrote the count.
  int64_t bytes = -5;
  // Not 0, so that the reset to 0 before the request can be seen.
  uint64_t latest = 99;
  bool updateRequired = false;
  wxString updateUrl = "kept", updateCommand = "kept", updateHash = "kept";
  uint32_t rootAdmin = 99;
  wxString site = "kept";
  // Starts with the same valid date as the expiration, but follows the other rule: an absent
  // header leaves this one alone and makes the expiration invalid.
  wxDateTime rebase = wxDateTime(1, wxDateTime::Jan, 2000);
  // An old entry that must be gone after a reply, because the map is replaced and not added to.
  SeedStatusMap seeds = {{"OLD", 3}};
  wxDateTime expiration = wxDateTime(1, wxDateTime::Jan, 2000);
  wxString redirect = "kept";
  ServerConfigOutputs outputs;
};

class ServerConfigTest : public TestServerClientTest {
 protected:
  // The base class must be set up before a server can be started. A test that needs other headers
  // calls StartServer again.
  void SetUp() override {
    TestServerClientTest::SetUp();
    StartServer(AccountsText(AliceHeaders(kLastModified, "abc123")));
  }
  // The default checksum "local" differs from the scripted "abc123", so a request with a path
  // output downloads even when the time is unchanged. The empty region keeps "region" out of the
  // query.
  int32_t Request(ServerConnection& connection, Outputs& out, const wxString& localChecksum = "local") {
    return RequestServerConfig(connection, kUser, "M1", localChecksum, wxString(), "DE", out.outputs);
  }
  // The methods of the get_config requests logged since the count given.
  std::vector<std::string> MethodsSince(size_t count) const {
    // A logged line such as "client#1 GET /client/get_config?..." loses its connection label up to
    // the first space. The first four characters of the rest are then "HEAD" or "GET " with its
    // trailing space, which is why the expected lists contain that space.
    std::vector<std::string> methods;
    const std::vector<std::string> requests = Requests();
    for (size_t at = count; at < requests.size(); ++at) {
      const std::string request = requests[at].substr(requests[at].find(' ') + 1);
      if (request.find(" /client/get_config?") != std::string::npos) methods.push_back(request.substr(0, 4));
    }
    return methods;
  }
  // The default "absent" tells a value that was never stored from one stored as empty text.
  static wxString State(const char* name) {
    SettingsSection state("state", true);
    return state.GetString(name, "absent");
  }
};

// One connection serves the whole sequence: a download without a stored time, the merge of that
// file, a HEAD that finds nothing new, and a HEAD with no place for a download.
TEST_F(ServerConfigTest, TheFirstRequestDownloadsThenAHeadDecidesAndTheDownloadIsMerged) {
  ServerConnection connection;
  Outputs out;
  ASSERT_EQ(Request(connection, out), 0);
  // Without a stored configuration time the download comes at once.
  EXPECT_EQ(MethodsSince(0), (std::vector<std::string>{"GET "}));
  const std::string request = LastRequest();
  // The expected text stops at "os6=", so the value of that last platform field is left open; the
  // tail of the request is compared separately.
  const std::string start = "GET /client/get_config?codename=nb&ver=4.2.1017.3&user=" +
                            std::string(Sha1HexOfString(kUser).utf8_str()) +
                            "&machineid=M1&country=DE&oemver=4.2.1017.3&platform=win&arch=x64&os1=6&os2=1&os3=7601&"
                            "os4=1&os5=0&os6=";
  EXPECT_EQ(request.substr(0, start.size()), start);
  // No credential: the account is named by its digest alone.
  const std::string end = " HTTP/1.0 | Host: localhost | Proxy-Connection: Keep-Alive | " + UserAgent() +
                          " | X-Multi-DC: 1";
  // Checked first because the subtraction below is unsigned and would wrap for a request shorter
  // than the expected tail.
  ASSERT_GT(request.size(), end.size());
  EXPECT_EQ(request.substr(request.size() - end.size()), end);

  // The outputs.
  ASSERT_FALSE(out.path.empty());
  // The file must match the served database byte for byte, and the reported count must be its full
  // size.
  const std::string download = platform::testing::ReadFileBytes(LinuxPath(out.path));
  EXPECT_EQ(download, platform::testing::ReadFileBytes(directory_ + "/config.db"));
  EXPECT_EQ(out.bytes, static_cast<int64_t>(download.size()));
  EXPECT_EQ(out.latest, (uint64_t{4} << 48) | (uint64_t{3} << 32) | 7u);
  EXPECT_TRUE(out.updateRequired);
  EXPECT_EQ(out.updateUrl, "https://update.example/client.exe");
  EXPECT_EQ(out.updateCommand, "install now");
  EXPECT_EQ(out.updateHash, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(out.rootAdmin, 42u);
  EXPECT_EQ(out.site, "eu");
  EXPECT_EQ(out.rebase, Rfc822("Sat, 03 Oct 2026 00:00:00 GMT"));
  EXPECT_EQ(out.seeds, (SeedStatusMap{{"SER1", 6}}));
  EXPECT_EQ(out.expiration, Rfc822("Sun, 31 Jan 2027 12:00:00 GMT"));
  EXPECT_EQ(out.redirect, "data2.example");

  // The new state: the servers' configuration time and the identifiers.
  ReloadSettings();
  EXPECT_EQ(GetConfigMTime(), Rfc822(kLastModified));
  EXPECT_EQ(State("extid_partner"), "P1");
  EXPECT_EQ(State("extid_usergroup"), "G1");
  EXPECT_EQ(State("extid_user"), "U1");
  EXPECT_EQ(State("extid_machine"), "MX");

  // The download merges into the configuration: its forced option arrives
  // forced.
  ASSERT_EQ(ApplyServerConfiguration(out.path, wxString(), false), settings_result::kResultSuccess);
  ReloadSettings();
  {
    SettingsSection options("options", true);
    EXPECT_TRUE(options.IsForced("loglevel"));
    EXPECT_EQ(options.GetInt("loglevel", 0), 5);
  }

  // Nothing changed, the checksums equal: the HEAD alone, no download.
  size_t count = Requests().size();
  Outputs again;
  // The servers' time equals the one stored by the first request and both checksums are "abc123",
  // so neither condition for a download holds.
  ASSERT_EQ(Request(connection, again, "abc123"), 0);
  EXPECT_EQ(MethodsSince(count), (std::vector<std::string>{"HEAD"}));
  EXPECT_TRUE(again.path.empty());
  EXPECT_EQ(again.bytes, -5);
  // The HEAD reply fills the header outputs too, so a caller gets them without a download.
  EXPECT_EQ(again.site, "eu");
  // The timing starts at -1 for unknown, so 0 or more shows that it was measured.
  EXPECT_GE(connection.configurationRequestTime, 0);
  // One kept connection throughout.
  for (const std::string& line : Requests()) EXPECT_EQ(line.substr(0, 9), "client#1 ");

  // Without a path output nothing is downloaded whatever the checksums say.
  count = Requests().size();
  Outputs headOnly;
  // The checksum "local" would otherwise cause a download here, so the missing path alone must
  // prevent it.
  headOnly.outputs.tempFilePath = nullptr;
  ASSERT_EQ(Request(connection, headOnly, "local"), 0);
  EXPECT_EQ(MethodsSince(count), (std::vector<std::string>{"HEAD"}));
  EXPECT_EQ(headOnly.path, "stale");
}

// The first block downloads once to store kLastModified; without it every case would begin with a
// GET instead of a HEAD.
TEST_F(ServerConfigTest, ALaterTimeOrAnotherChecksumDownloadsAfterTheHead) {
  {
    ServerConnection connection;
    Outputs out;
    ASSERT_EQ(Request(connection, out), 0);
  }
  // The rows depend on their order, because each download stores the servers' time for the next
  // row. "A later time" stores kLater, so the rows after it see an unchanged time and are decided
  // by the checksum alone: "def456" against "abc123" downloads, equal or empty ones do not.
  const struct {
    const char* what;
    const char* lastModified;
    const char* serversChecksum;
    const char* localChecksum;
    std::vector<std::string> methods;
  } cases[] = {
      {"the same", kLastModified, "abc123", "abc123", {"HEAD"}},
      {"the same time, another checksum", kLastModified, "abc123", "local", {"HEAD", "GET "}},
      {"a later time", kLater, "abc123", "abc123", {"HEAD", "GET "}},
      {"another checksum", kLater, "def456", "abc123", {"HEAD", "GET "}},
      {"the local checksum", kLater, "def456", "def456", {"HEAD"}},
      {"no checksum", kLater, "", "def456", {"HEAD"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StartServer(AccountsText(AliceHeaders(c.lastModified, c.serversChecksum)));
    const size_t count = Requests().size();
    // Each case needs a fresh connection, since the server behind the previous one has been
    // restarted.
    ServerConnection connection;
    Outputs out;
    ASSERT_EQ(Request(connection, out, c.localChecksum), 0);
    EXPECT_EQ(MethodsSince(count), c.methods);
    // The path is filled exactly when a second request, the GET, followed the HEAD.
    EXPECT_EQ(out.path.empty(), c.methods.size() == 1);
    ReloadSettings();
    // Holds after a lone HEAD as well, because those rows repeat the time that is already stored.
    EXPECT_EQ(GetConfigMTime(), Rfc822(c.lastModified));
    if (!out.path.empty()) {
      EXPECT_EQ(ApplyServerConfiguration(out.path, wxString(), false), settings_result::kResultSuccess);
    }
  }
}

// No configuration time is stored at the start, so each case goes straight to the download and its
// check.
TEST_F(ServerConfigTest, ADamagedOrHostileDatabaseIsRefusedDeletedAndNothingStored) {
  const struct {
    const char* what;
    const char* sql;  // null: the bytes are the file
    const char* bytes;
  } cases[] = {
      {"a trigger", "CREATE TRIGGER t AFTER INSERT ON sets BEGIN DELETE FROM params; END", nullptr},
      {"a view", "CREATE VIEW params_view AS SELECT * FROM params", nullptr},
      {"a wrong schema", "DROP TABLE exclusions; CREATE TABLE exclusions (name TEXT)", nullptr},
      {"a core table missing", "DROP TABLE fsitems", nullptr},
      {"no database", nullptr, "SQLite format 3 but nothing after it, not a page in sight at all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The forced log level is planted beside the damage, so a file merged in spite of its refusal
    // would show up in the options below.
    if (c.sql) {
      WriteConfigDatabase(std::string("INSERT INTO params VALUES ('options.loglevel', 5, 1);") + c.sql);
    } else {
      WriteConfigBytes(c.bytes);
    }
    StartServer();
    ServerConnection connection;
    Outputs out;
    CapturingLog log;
    EXPECT_EQ(Request(connection, out), protocol_result::kResultDownloadedConfigurationRefused);
    EXPECT_TRUE(out.path.empty());
    // The body did arrive and was counted; the refusal comes afterwards and empties only the path.
    EXPECT_GT(out.bytes, 0);
    EXPECT_TRUE(log.Contains("Invalid config db "));
    EXPECT_EQ(TempFiles(), std::vector<std::string>{});
    ReloadSettings();
    // With no time stored, the next request downloads again instead of taking the refused
    // configuration for the current one.
    EXPECT_FALSE(GetConfigMTime().IsValid());
    // The caller has no file to merge: the configuration stays as it was.
    EXPECT_FALSE(std::filesystem::exists(configDirectory_ + "/conf.dat"));
    SettingsSection options("options", true);
    EXPECT_FALSE(options.IsForced("loglevel"));
  }
}

TEST_F(ServerConfigTest, OddHeadersAnEmptyDownloadAndTheServersFailures) {
  // "4.3" lacks two of the four version parts and "none" has no digits, so both numbers are
  // expected to be 0.
  StartServer(AccountsText() +
              "header Last-Modified: Sun, 15 Nov 2026 08:12:31 GMT\n"
              "header Latest-Client-Version: 4.3\n"
              "header Root-Admin-ID: none\n"
              "header X-Seed-Statuses: S1:seeding,S2:lost,S3\n");
  ServerConnection connection;
  Outputs out;
  {
    CapturingLog log;
    ASSERT_EQ(RequestServerConfig(connection, "bob", "M9", "", wxString(), "DE", out.outputs), 0);
    // One bad entry does not spoil the list: "S1:seeding" is kept as status 2, while the unknown
    // word and the entry without a status are each logged and skipped.
    EXPECT_EQ(out.seeds, (SeedStatusMap{{"S1", 2}}));
    EXPECT_EQ(log.LevelledMessages(), (std::vector<std::string>{"W: Invalid seed device status: 'S2:lost'",
                                                                "W: Invalid seed device status: 'S3'"}));
  }
  EXPECT_EQ(out.latest, 0u);
  EXPECT_EQ(out.rootAdmin, 0u);
  EXPECT_FALSE(out.updateRequired);
  EXPECT_EQ(out.updateUrl, "kept");
  EXPECT_EQ(out.redirect, "kept");
  EXPECT_EQ(out.rebase, wxDateTime(1, wxDateTime::Jan, 2000));
  EXPECT_FALSE(out.expiration.IsValid());
  // Bob's configuration is empty: nothing to check, the time is stored.
  EXPECT_EQ(out.bytes, 0);
  // An empty body still leaves its temporary file and path with the caller.
  EXPECT_FALSE(out.path.empty());
  ReloadSettings();
  EXPECT_EQ(GetConfigMTime(), Rfc822(kLastModified));
  // Empty and not "absent": identifiers missing from the reply are stored as empty text.
  EXPECT_EQ(State("extid_partner"), "");

  // Without a user or a machine the account is not named.
  Outputs anonymous;
  anonymous.outputs.tempFilePath = nullptr;
  // The machine id alone must not reach the query. The region shows the escaping: the two UTF-8
  // bytes of the u with umlaut become %c3%bc, the space %20 and the ampersand %26, so it cannot
  // split the query.
  ASSERT_EQ(RequestServerConfig(connection, "", "M9", "", wxString::FromUTF8("S\xc3\xbc" "d & West"), "DE",
                                anonymous.outputs),
            0);
  const std::string request = LastRequest();
  EXPECT_EQ(request.substr(0, request.find("&oemver=")),
            "HEAD /client/get_config?codename=nb&ver=4.2.1017.3&region=S%c3%bcd%20%26%20West&country=DE");

  // 503 to the HEAD and to the download; the download's file stays.
  CapturingLog log;
  ASSERT_EQ("ok\n", Control("fault get_config status 503 times 1"));
  // The time stored above makes this request begin with a HEAD, which takes the single fault.
  EXPECT_EQ(RequestServerConfig(connection, "bob", "M9", "", wxString(), "DE", out.outputs),
            protocol_result::kResultServersUnavailable);
  // Clearing the stored time sends the next request straight to the GET, so the second fault hits
  // the download.
  SetConfigMTime(wxInvalidDateTime);
  ReloadSettings();
  ASSERT_EQ("ok\n", Control("fault get_config status 503 times 1"));
  EXPECT_EQ(RequestServerConfig(connection, "bob", "M9", "", wxString(), "DE", out.outputs),
            protocol_result::kResultServersUnavailable);
  EXPECT_FALSE(out.path.empty());
  // One file is left from the successful empty download and one from the failed GET; the failed
  // HEAD created none.
  EXPECT_EQ(TempFiles().size(), 2u);
  EXPECT_EQ(log.LevelledMessages(), std::vector<std::string>{});

  // No temporary directory left to take the download.
  std::filesystem::remove_all(tempDirectory_);
  const size_t count = Requests().size();
  // The stored time is still invalid, so a download is due. Its file cannot be created, and the
  // unchanged request count shows that this is found out before anything is sent.
  EXPECT_EQ(RequestServerConfig(connection, "bob", "M9", "", wxString(), "DE", out.outputs),
            protocol_result::kResultDownloadFileFailed);
  EXPECT_TRUE(out.path.empty());
  EXPECT_EQ(Requests().size(), count);
}

}  // namespace server_config_tests
}  // namespace
