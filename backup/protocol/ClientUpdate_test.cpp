/*
 * Runs the update download against a local test server and judges it by four traces: the path
 * returned, the files left in the temporary directory, the requests the server recorded and the
 * lines logged. The fixture writes a small script as the update, has the server offer it over TLS
 * and works out its digest, so a test can plant, spoil or ask for that file by name. Server
 * faults, a stopped server and a loopback proxy drive the failure and tunnel paths. After a test,
 * the teardown checks that the script was not run.
 */
#include "backup/protocol/ClientUpdate.h"

#include "backup/protocol/ServerConfigRequest.h"
#include "backup/protocol/testing/TestServerFixture.h"
#include "common/settings/FileLocations.h"
#include "common/testing/CapturingLog.h"
#include "common/settings/SettingsSection.h"
#include "common/transport/ProxyDiscovery.h"
#include "platform/testing/DigestCheck.h"
#include "platform/testing/LoopbackProxy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {
namespace client_update_tests {

using account_request_testing::TestServerClientTest;
using testing_support::CapturingLog;

// The server script, the addresses and the request filter share this path; its "exe" must agree
// with the extension that FileName appends.
constexpr char kUrlPath[] = "/update/client.exe";

// The client host serves the update file at kUrlPath over TLS. Its bytes are
// a script that would leave a marker file if anything ever ran it.
class ClientUpdateTest : public TestServerClientTest {
 protected:
  // The order matters: the script's text holds the marker's path, which needs the base fixture's
  // directory_, and update.bin is written before the server that is told to serve it starts.
  void SetUp() override {
    TestServerClientTest::SetUp();
    // A fatal assertion ends only the function it stands in, so a failure in the base SetUp has to
    // be looked for here.
    if (HasFatalFailure()) return;
    marker_ = directory_ + "/the-update-ran";
    bytes_ = "#!/bin/sh\ntouch '" + marker_ + "'\n";
    platform::testing::WriteFileBytes(directory_ + "/update.bin", bytes_);
    ASSERT_NO_FATAL_FAILURE(
        StartServer("update " + std::string(kUrlPath) + " update.bin\n" + account_request_testing::AccountsText()));
    hash_ = platform::testing::TestMd5Hex(bytes_);
    // Finds the directory behind GetFirstTempDir() as the host's file system names it. The last
    // directory met wins, so tempDirectory_ is expected to hold just one.
    for (const auto& entry : std::filesystem::directory_iterator(tempDirectory_))
      if (entry.is_directory()) privateTemp_ = entry.path().string();
    ASSERT_FALSE(privateTemp_.empty());
  }
  void TearDown() override {
    // Whatever a test did, nothing ran the downloaded program.
    EXPECT_FALSE(std::filesystem::exists(marker_));
    TestServerClientTest::TearDown();
  }

  // The port is written out even for "http", so Url("http") names the TLS port, and the scheme
  // alone makes TargetOf treat it as plain.
  std::string Url(const std::string& scheme = "https") const {
    return scheme + "://localhost:" + std::to_string(server_->ClientPort()) + kUrlPath;
  }
  std::string FileName(const std::string& hash) const { return "nb-update-" + hash + ".exe"; }
  std::string LinuxPath(const std::string& name) const { return privateTemp_ + "/" + name; }
  // Keeps the requests that mention kUrlPath, each without its first word. A line with no space
  // stays whole, because npos + 1 wraps round to 0.
  std::vector<std::string> UpdateRequests() const {
    std::vector<std::string> found;
    for (const std::string& line : Requests())
      if (line.find(kUrlPath) != std::string::npos) found.push_back(line.substr(line.find(' ') + 1));
    return found;
  }
  // Sorted so that a comparison with a fixed list doesn't depend on the order in which TempFiles
  // gives the names.
  std::vector<std::string> SortedTempFiles() const {
    std::vector<std::string> files = TempFiles();
    std::sort(files.begin(), files.end());
    return files;
  }

  std::string bytes_;
  // Lower-case hex, since the digests are compared as text, case included.
  std::string hash_;
  std::string marker_;
  std::string privateTemp_;
};

TEST_F(ClientUpdateTest, AFreshDownloadOverTlsIsCheckedAndNamedByCodeNameHashAndExtension) {
  ServerConnection connection;
  const wxString path = DownloadClientUpdate(connection, Url(), hash_);
  // Plain concatenation matches JoinPath here because the temporary directory's name already ends
  // in a backslash.
  EXPECT_EQ(path, GetFirstTempDir() + FileName(hash_));
  EXPECT_EQ(path, ClientUpdateFilePath(Url(), hash_));
  EXPECT_EQ(platform::testing::ReadFileBytes(LinuxPath(FileName(hash_))), bytes_);
  EXPECT_EQ(UpdateRequests(),
            (std::vector<std::string>{"GET /update/client.exe HTTP/1.0 | Connection: close | Host: localhost | " +
                                      UserAgent()}));
  // What the user programs are offered to run names the verified file, never
  // the servers' text.
  EXPECT_EQ(UpdateCommandForFile(path), "\"" + path + "\"");
}

TEST_F(ClientUpdateTest, TheAddressAndDigestThatGetConfigNamesLeadToTheVerifiedFile) {
  ServerConnection connection;
  wxString url, hash;
  ServerConfigOutputs outputs;
  outputs.updateUrl = &url;
  outputs.updateHash = &hash;
  ASSERT_EQ(RequestServerConfig(connection, account_request_testing::kUser, "M1", wxString(), wxString(), "DE", outputs),
            0);
  // The configuration reply must carry the same address and digest the fixture worked out for
  // itself; only then does the download below test the whole path from get_config to the file.
  EXPECT_EQ(url, Url());
  EXPECT_EQ(hash, hash_);
  EXPECT_EQ(DownloadClientUpdate(connection, url, hash), GetFirstTempDir() + FileName(hash_));
}

TEST_F(ClientUpdateTest, AnExistingFileWithTheRightDigestIsReusedWithoutARequest) {
  // The planted file bears the name being kept, so the removal of older updates skips it and its
  // digest decides.
  platform::testing::WriteFileBytes(LinuxPath(FileName(hash_)), bytes_);
  ServerConnection connection;
  EXPECT_EQ(DownloadClientUpdate(connection, Url(), hash_), GetFirstTempDir() + FileName(hash_));
  EXPECT_TRUE(UpdateRequests().empty());
}

// The stale file has to go before the fetch, which creates its file with CREATE_NEW and would fail
// on an existing name.
TEST_F(ClientUpdateTest, AnExistingFileWithAnotherDigestIsDeletedAndFetchedAgain) {
  platform::testing::WriteFileBytes(LinuxPath(FileName(hash_)), "something else");
  ServerConnection connection;
  EXPECT_FALSE(DownloadClientUpdate(connection, Url(), hash_).empty());
  EXPECT_EQ(platform::testing::ReadFileBytes(LinuxPath(FileName(hash_))), bytes_);
  EXPECT_EQ(UpdateRequests().size(), 1u);
}

TEST_F(ClientUpdateTest, AnEntryThatIsNoRegularFileIsNeverReused) {
  // A link to a file with the right bytes, and a directory, at the name.
  const std::string elsewhere = directory_ + "/elsewhere.exe";
  platform::testing::WriteFileBytes(elsewhere, bytes_);
  for (bool link : {true, false}) {
    SCOPED_TRACE(link ? "symbolic link" : "directory");
    const std::string name = LinuxPath(FileName(hash_));
    // Clears the file that the first pass downloaded; otherwise the directory could not be created
    // at the same name.
    std::filesystem::remove_all(name);
    if (link) std::filesystem::create_symlink(elsewhere, name);
    else std::filesystem::create_directory(name);
    // The server's record grows across both passes, so each pass compares with its own starting
    // count.
    const size_t before = UpdateRequests().size();
    ServerConnection connection;
    EXPECT_FALSE(DownloadClientUpdate(connection, Url(), hash_).empty());
    EXPECT_EQ(UpdateRequests().size(), before + 1);
    // symlink_status does not follow links, so a link left in place would fail here even though
    // its target is a regular file.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(name)));
    EXPECT_EQ(platform::testing::ReadFileBytes(name), bytes_);
  }
  // Removing the planted link must take away the link itself and leave its target alone.
  EXPECT_EQ(platform::testing::ReadFileBytes(elsewhere), bytes_);
}

TEST_F(ClientUpdateTest, ADownloadThatDoesNotMatchTheHashIsDeleted) {
  const struct {
    const char* what;
    std::string hash;
  } cases[] = {
      {"another file's digest", platform::testing::TestMd5Hex("another program")},
      {"the digest in upper case", wxString(hash_).Upper().ToStdString()},
  };
  // Both cases fetch the file and fail only at the comparison, which is why two requests are
  // expected below. The log names the computed digest first, then the one asked for.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CapturingLog log;
    ServerConnection connection;
    EXPECT_TRUE(DownloadClientUpdate(connection, Url(), c.hash).empty());
    EXPECT_TRUE(log.HasLineStartingWith("E: Downloaded file " + hash_ + " does not match hash " + c.hash +
                                        " sent by server."));
    EXPECT_TRUE(SortedTempFiles().empty());
  }
  EXPECT_EQ(UpdateRequests().size(), 2u);
}

TEST_F(ClientUpdateTest, AddressesFetchedInClearAreRefusedWithoutARequest) {
  const std::string port = std::to_string(server_->ClientPort());
  // One address for each way TargetOf settles on a plain connection: "http" with a port, "http"
  // without one, port 80 without a scheme, and a scheme that is neither http nor https. The second
  // also shows that the query is kept out of the log.
  const struct {
    std::string url;
    std::string logged;
  } cases[] = {
      {Url("http"), Url("http")},
      {"http://localhost/update/client.exe?key=secret", "http://localhost/update/client.exe"},
      {"//localhost:80/update/client.exe", "//localhost:80/update/client.exe"},
      {"ftp://localhost/update/client.exe", "ftp://localhost/update/client.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    CapturingLog log;
    ServerConnection connection;
    EXPECT_TRUE(DownloadClientUpdate(connection, c.url, hash_).empty());
    EXPECT_EQ(log.LevelledMessages(), (std::vector<std::string>{"E: Update address " + c.logged +
                                                                " is not https; client updates are only "
                                                                "downloaded over https."}));
  }
  // Looks at all requests, not just those for the update, so no other contact with the server
  // slips by.
  EXPECT_TRUE(Requests().empty());
  EXPECT_TRUE(SortedTempFiles().empty());
}

TEST_F(ClientUpdateTest, APortWithoutSchemeOtherThan80IsFetchedOverTls) {
  ServerConnection connection;
  EXPECT_FALSE(DownloadClientUpdate(connection, "//localhost:" + std::to_string(server_->ClientPort()) + kUrlPath,
                                    hash_)
                   .empty());
  // Neither scheme nor server: the client host, over TLS on its port.
  std::filesystem::remove(LinuxPath(FileName(hash_)));
  EXPECT_FALSE(DownloadClientUpdate(connection, kUrlPath, hash_).empty());
  // Two requests show that the second address was fetched too; with the first file still there it
  // would have been reused.
  EXPECT_EQ(UpdateRequests().size(), 2u);
}

TEST_F(ClientUpdateTest, OlderUpdatesAreRemovedAndOtherFilesKept) {
  platform::testing::WriteFileBytes(LinuxPath("nb-update-0123.exe"), "old");
  // A name without a dot still matches "nb-update-*.*", because Win32 matching lets the final ".*"
  // stand for nothing.
  platform::testing::WriteFileBytes(LinuxPath("nb-update-4567"), "older");
  platform::testing::WriteFileBytes(LinuxPath("other-update-89.exe"), "another product's");
  platform::testing::WriteFileBytes(LinuxPath("unrelated.tmp"), "kept");
  ServerConnection connection;
  EXPECT_FALSE(DownloadClientUpdate(connection, Url(), hash_).empty());
  EXPECT_EQ(SortedTempFiles(), (std::vector<std::string>{FileName(hash_), "other-update-89.exe", "unrelated.tmp"}));
}

TEST_F(ClientUpdateTest, AStatusOtherThan200LeavesNoFile) {
  // The status is checked before the digest, so the error page is reported as an HTTP error and
  // not as a hash mismatch.
  Control("fault update status 404 times 1");
  CapturingLog log;
  ServerConnection connection;
  EXPECT_TRUE(DownloadClientUpdate(connection, Url(), hash_).empty());
  EXPECT_TRUE(log.HasLineStartingWith("E: Failed to download update file due to HTTP error: 404 Error"));
  EXPECT_TRUE(SortedTempFiles().empty());
}

TEST_F(ClientUpdateTest, AnUnreachableHostIsATransportFailure) {
  // Taken first, because Url() asks server_ for its port and server_ is gone two lines later.
  const std::string url = Url();
  EXPECT_EQ(0, server_->Terminate());
  server_.reset();
  CapturingLog log;
  ServerConnection connection;
  EXPECT_TRUE(DownloadClientUpdate(connection, url, hash_).empty());
  EXPECT_TRUE(log.HasLineStartingWith("E: Failed to download update file: "));
  // Fetch creates the file before it connects, so an empty directory shows that the failure path
  // deleted it.
  EXPECT_TRUE(SortedTempFiles().empty());
}

TEST_F(ClientUpdateTest, ThroughTheProxyTheDownloadGoesInATunnelVerifiedWithTheHost) {
  // The empty reply to CONNECT lets the tunnel open. Anything else gets a 400, so a download sent
  // to the proxy as an ordinary request would fail.
  platform::testing::LoopbackProxy proxy([](const platform::testing::ProxyRequest& request) {
    return request.method == "CONNECT" ? std::string() : std::string("HTTP/1.1 400 Bad Request\r\n\r\n");
  });
  {
    SettingsSection options("options", false);
    options.SetInt("proxytype", 1);
    options.SetString("proxy", wxString::Format("127.0.0.1:%u", static_cast<unsigned>(proxy.Port())));
  }
  ReloadSettings();
  // A proxy remembered for localhost from an earlier lookup would hide the setting just made.
  ClearProxyCache();
  ServerConnection connection;
  EXPECT_EQ(DownloadClientUpdate(connection, Url(), hash_), GetFirstTempDir() + FileName(hash_));
  const std::vector<platform::testing::ProxyRequest> requests = proxy.Requests();
  // Fatal on a mismatch, as requests[0] is read next.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "CONNECT");
  EXPECT_EQ(requests[0].target, "localhost:" + std::to_string(server_->ClientPort()));
  EXPECT_NE(requests[0].head.find(UserAgent() + "\r\n"), std::string::npos);
  // The proxy saw only the CONNECT, yet the server got the GET, so the GET travelled inside the
  // tunnel.
  EXPECT_EQ(UpdateRequests().size(), 1u);
  EXPECT_EQ(platform::testing::ReadFileBytes(LinuxPath(FileName(hash_))), bytes_);
  // Keeps this proxy, which ends with the test, from being found by a later one.
  ClearProxyCache();
}

TEST_F(ClientUpdateTest, AProxyThatRefusesTheTunnelLeavesNoFile) {
  platform::testing::LoopbackProxy proxy([](const platform::testing::ProxyRequest&) {
    return std::string("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  });
  {
    SettingsSection options("options", false);
    options.SetInt("proxytype", 1);
    options.SetString("proxy", wxString::Format("127.0.0.1:%u", static_cast<unsigned>(proxy.Port())));
  }
  ReloadSettings();
  ClearProxyCache();
  CapturingLog log;
  ServerConnection connection;
  EXPECT_TRUE(DownloadClientUpdate(connection, Url(), hash_).empty());
  EXPECT_TRUE(log.HasLineStartingWith("E: Failed to download update file due to HTTPS proxy error: 403 Forbidden"));
  EXPECT_TRUE(SortedTempFiles().empty());
  // A refused tunnel ends the download; there is no second try straight to the host.
  EXPECT_TRUE(UpdateRequests().empty());
  ClearProxyCache();
}

TEST_F(ClientUpdateTest, AHashOrExtensionThatCouldNameAnotherPathGivesNothing) {
  // Each hash holds at least one of the parts a file name may not contain: "..", "/", ":" or a
  // backslash.
  for (const std::string& hash : {std::string("../x"), std::string("a/b"), std::string("c:d"), std::string("e\\f")}) {
    SCOPED_TRACE(hash);
    EXPECT_TRUE(ClientUpdateFilePath(Url(), hash).empty());
    ServerConnection connection;
    EXPECT_TRUE(DownloadClientUpdate(connection, Url(), hash).empty());
  }
  // No "." in the path: the whole path is the extension, which holds "/".
  EXPECT_TRUE(ClientUpdateFilePath("https://localhost/update/client", hash_).empty());
  // An extension that would give the offered command a meaning of its own.
  for (const char* url : {"https://localhost/client.exe%22%20%26%20x", "https://localhost/client.e%20xe",
                          "https://localhost/client."}) {
    SCOPED_TRACE(url);
    // The extension is what follows the last dot: the first two contain "%" or what it encodes,
    // neither a letter nor a digit, and the third is empty.
    EXPECT_TRUE(ClientUpdateFilePath(url, hash_).empty());
  }
  // Capitals and digits are allowed, so "Exe2" passes.
  EXPECT_FALSE(ClientUpdateFilePath("https://localhost/client.Exe2", hash_).empty());
  EXPECT_TRUE(Requests().empty());
}

}  // namespace client_update_tests
}  // namespace
