/*
 * Runs the key fetch against a real TLS server on the loopback address and against files on a
 * mapped drive. The fixture prepares the drive, the options and the resource keys, and KeyServer
 * plays the remote side and records what it was asked. The tests then compare the key, the exact
 * log lines and the number of files left in the temporary directory. Protected files are made with
 * one of the installed resource keys, or with a foreign key where decryption has to fail.
 */
#include "common/transport/FetchEncryptionKey.h"

#include "common/foundation/OemResources.h"
#include "common/foundation/RegistryKey.h"
#include "common/foundation/VolumeTable.h"
#include "common/settings/FileLocations.h"
#include "common/settings/OptionsSettings.h"
#include "common/settings/SettingsSection.h"
#include "common/testing/BufferBytes.h"
#include "common/testing/CapturingLog.h"
#include "common/testing/ProtectedKeyFiles.h"
#include "common/testing/ScopedBranding.h"
#include "common/testing/ScopedSockets.h"
#include "platform/paths.h"
#include "platform/testing/Files.h"
#include "platform/testing/MachineRoot.h"
#include "platform/testing/LoopbackServer.h"
#include "platform/testing/TestPki.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>

namespace {

using platform::testing::LoopbackConnection;
using platform::testing::LoopbackServer;
using platform::testing::LoopbackServerOptions;
using testing_support::BytesOf;
using testing_support::MakeProtectedKeyFile;
using testing_support::ResourceKey;

// Q: mapped to a folder with the temporary directory Q:\tmp, the branding,
// the options and the ten resource keys of the deployment settings.
class FetchEncryptionKeyTest : public ::testing::Test {
 protected:
  // The order matters: the drive and its folders come first, then the option that names the
  // temporary directory, and only then the calls that set up the options and the temporary
  // directories from them.
  void SetUp() override {
    m_q = platform::testing::MakeTestDirectory("q");
    ASSERT_TRUE(platform::SetDriveMapping(L'Q', m_q));
    RefreshVolumeTable();
    std::filesystem::create_directories(m_q + "/tmp");
    std::filesystem::create_directories(m_q + "/keys");
    RegistryKey options(GetMachineRegistryPath() + "\\options");
    ASSERT_TRUE(options.Create());
    wxArrayString tempDirs;
    tempDirs.push_back("Q:\\tmp");
    ASSERT_TRUE(options.SetMultiStringValue("tempdir", tempDirs));
    InitOptionsSettings();
    InitTempDirs();
    testing_support::WriteResourceKeys();
  }
  void TearDown() override { ReleaseOptionsSettings(); }

  // Files left in the temporary directory (below its private directory).
  size_t TempFiles() const {
    size_t count = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m_q + "/tmp"))
      if (entry.is_regular_file()) ++count;
    return count;
  }

  testing_support::ScopedBranding m_branding;
  std::string m_q;
};

// An HTTPS server on 127.0.0.1 trusted through the test authority, which
// records the request head and answers with the body, or closes at once.
class KeyServer {
 public:
  // With `answer` false the server reads the request and closes the connection, which the client
  // sees as a failed download.
  explicit KeyServer(std::string body, bool answer = true)
      : m_sockets(m_pki.CaPem()), m_body(std::move(body)), m_answer(answer), m_server(Options(), [this](LoopbackConnection& c) {
          Serve(c);
        }) {}

  uint16_t Port() const { return m_server.Port(); }
  std::string Head() {
    // The head is written by the server's handler while the test reads it, so both sides take the
    // lock.
    std::lock_guard<std::mutex> guard(m_lock);
    return m_head;
  }

 private:
  LoopbackServerOptions Options() {
    LoopbackServerOptions options;
    options.tls = true;
    // The certificate names localhost, so the tests' URLs must use that name and not the numeric
    // address.
    options.certificate = m_pki.Issue("localhost", {"localhost"});
    return options;
  }
  void Serve(LoopbackConnection& connection) {
    std::string head;
    if (!connection.ReadRequestHead(head)) return;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_head = head;
    }
    if (!m_answer) {
      connection.Close();
      return;
    }
    connection.Write("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(m_body.size()) + "\r\n\r\n" + m_body);
  }

  platform::testing::TestPki m_pki;
  testing_support::ScopedSockets m_sockets;
  std::string m_body;
  bool m_answer;
  std::mutex m_lock;
  std::string m_head;
  // Declared last on purpose: members are initialised in this order, and the server needs the
  // certificate from m_pki and a handler that uses the other members. It is also destroyed first,
  // before what the handler uses.
  LoopbackServer m_server;
};

TEST_F(FetchEncryptionKeyTest, DownloadsOverHttpsAndCutsTheKey) {
  // 70 bytes are longer than a key may be, so the result must be the first 56.
  const std::string plain(70, 'K');
  KeyServer server(MakeProtectedKeyFile(ResourceKey(2), plain));
  MemoryBuffer key(0);
  wxString path = "untouched";
  const wxString url = wxString::Format("https://localhost:%u/keys/ckey.bin?token=abc#part", server.Port());
  ASSERT_TRUE(FetchEncryptionKey(url, key, &path));
  EXPECT_EQ(BytesOf(key), plain.substr(0, 56));
  EXPECT_EQ(path, "untouched");  // a downloaded file has no path to hand out
  const std::string head = server.Head();
  // rfind with position 0 matches only at the start of the text. The request line must carry the
  // query but not the fragment.
  EXPECT_EQ(head.rfind("GET /keys/ckey.bin?token=abc HTTP/1.0\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("\r\nUser-Agent: " + wxString(GetOemCodeName()).ToStdString() + "-windows/"), std::string::npos)
      << head;
  // Zero files also shows that passing `path` does not keep a downloaded file.
  EXPECT_EQ(TempFiles(), 0u);
}

TEST_F(FetchEncryptionKeyTest, PlainHttpIsRefusedAndLoggedWithoutSecrets) {
  testing_support::CapturingLog log;
  MemoryBuffer key(0);
  EXPECT_FALSE(FetchEncryptionKey("http://user:pw@keys.example/ckey?token=abc", key, nullptr));
  EXPECT_EQ(key.GetDataLen(), 0u);
  const auto lines = log.LevelledMessages();
  // Exactly one line: the refusal comes before any attempt to connect, which could log more.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "E: Configuration's encryption key url http://keys.example/ckey uses http; key material is only fetched "
            "over https.");
}

TEST_F(FetchEncryptionKeyTest, FailuresAreLoggedAndLeaveNoFileBehind) {
  {
    KeyServer silent("", false);
    testing_support::CapturingLog log;
    MemoryBuffer key(0);
    const wxString url = wxString::Format("https://user:pw@localhost:%u/ckey?token=abc", silent.Port());
    EXPECT_FALSE(FetchEncryptionKey(url, key, nullptr));
    const auto lines = log.LevelledMessages();
    ASSERT_FALSE(lines.empty());
    const std::string expected = "E: Unable to download encryption key from https://localhost:" +
                                 std::to_string(silent.Port()) + "/ckey: ";
    // Only the start of the line is compared, because the result code after it depends on how the
    // connection failed.
    EXPECT_EQ(lines.back().rfind(expected, 0), 0u) << lines.back();
    // The token must be missing from every line logged on the way, not just from the last one.
    for (const auto& line : lines) EXPECT_EQ(line.find("token"), std::string::npos) << line;
    EXPECT_EQ(TempFiles(), 0u);
  }
  {
    // The server answers properly, but the file is protected with a key that is not among the
    // resource keys, so the download succeeds and the decryption fails.
    KeyServer wrong(MakeProtectedKeyFile(std::string(56, 'w'), "key"));
    testing_support::CapturingLog log;
    MemoryBuffer key(0);
    EXPECT_FALSE(FetchEncryptionKey(wxString::Format("https://localhost:%u/", wrong.Port()), key, nullptr));
    EXPECT_EQ(log.LevelledMessages().back(), "E: Unable to decrypt CKey*.");
    EXPECT_EQ(TempFiles(), 0u);
  }
  {
    testing_support::CapturingLog log;
    MemoryBuffer key(0);
    // Three slashes leave the server part empty, so the fetch fails before a temporary file is
    // made or a connection is tried.
    EXPECT_FALSE(FetchEncryptionKey("https:///ckey", key, nullptr));
    EXPECT_EQ(log.LevelledMessages().back(), "E: Configuration's encryption key url does not include a server.");
  }
}

TEST_F(FetchEncryptionKeyTest, LocalKeyFilesAreConsumedUnlessThePathIsAsked) {
  // Another resource key than in the download test, which shows that the decryption is not tied to
  // a single one.
  const std::string blob = MakeProtectedKeyFile(ResourceKey(9), "local key");
  const std::string file = m_q + "/keys/ckey.bin";
  platform::testing::WriteFileBytes(file, blob);
  MemoryBuffer key(0);
  ASSERT_TRUE(FetchEncryptionKey("Q:\\keys\\ckey.bin", key, nullptr));
  EXPECT_EQ(BytesOf(key), "local key");
  EXPECT_FALSE(std::filesystem::exists(file));

  // The first fetch deleted the file, so it is written again for the call that asks for the path.
  platform::testing::WriteFileBytes(file, blob);
  wxString path;
  ASSERT_TRUE(FetchEncryptionKey("Q:\\keys\\ckey.bin", key, &path));
  EXPECT_EQ(path, "Q:\\keys\\ckey.bin");
  EXPECT_TRUE(std::filesystem::exists(file));

  // The capture starts only here, so the last line belongs to the missing file and not to the
  // fetches before.
  testing_support::CapturingLog log;
  EXPECT_FALSE(FetchEncryptionKey("Q:\\keys\\missing.bin", key, nullptr));
  EXPECT_EQ(log.LevelledMessages().back(), "E: Unable to find CKey*.");
  // An upper-case scheme is no URL but a path pattern.
  EXPECT_FALSE(FetchEncryptionKey("HTTPS://localhost/ckey", key, nullptr));
}

// Also covers a port that is kept, one that is absent, a location without a path, and a local
// pattern that must come back unchanged.
TEST(KeyLocationForLog, DropsUserInfoQueryAndFragment) {
  struct Case {
    const char* location;
    const char* logged;
  } cases[] = {
      {"https://user:pw@keys.example:8443/a/b?token=1#f", "https://keys.example:8443/a/b"},
      {"https://keys.example", "https://keys.example"},
      {"http://u@h/p?q", "http://h/p"},
      {"Q:\\keys\\*.bin", "Q:\\keys\\*.bin"},
  };
  for (const Case& c : cases) EXPECT_EQ(KeyLocationForLog(c.location), c.logged) << c.location;
}

}  // namespace
