// The manifest text the test server serves, loaded into the client's
// manifest: both reply forms load without a logged error or warning (so
// every record sum matches the client's computation), the versions and
// tables are as uploaded, and the loaded hash is the server's.
#include "common/state/SqliteManifest.h"
#include "common/testing/CapturingLog.h"
#include "common/testing/DatabaseFiles.h"
#include "common/testing/Utf8.h"
#include "platform/testing/MachineRoot.h"
#include "testserver/testing/ServerFixture.h"

#include <gtest/gtest.h>
#include <wx/mstream.h>

namespace {

using namespace testserver_testing;
using testing_support::CapturingLog;
using testing_support::DatabaseFile;
using testing_support::Utf8;
using testing_support::Utf8Of;

// Each helper asks over a newly negotiated connection of its own, so neither depends on what an
// earlier request left unread.
class TestServerManifestLoadTest : public ServerTest {
 protected:
  // The manifest2 reply with its chunk framing taken off.
  std::string ChunkedManifest() {
    std::unique_ptr<WireClient> data = Negotiated();
    data->Send("manifest2\n" + CredentialLine());
    std::string text, size, chunk;
    // A chunk is a line with its decimal size, then exactly that many bytes; a size of "0" ends
    // the reply. If a chunk is cut short, `size` keeps its nonzero value and the check after the
    // loop fails.
    while (data->ReadLine(size) && size != "0") {
      if (!data->ReadExact(chunk, std::stoul(size))) break;
      text += chunk;
    }
    EXPECT_EQ("0", size);
    return text;
  }
  std::string ServedHash() {
    std::unique_ptr<WireClient> data = Negotiated();
    data->Send("manifest_hash2\n" + CredentialLine());
    std::string hash;
    data->ReadLine(hash);
    return hash;
  }
};

TEST_F(TestServerManifestLoadTest, TheServedManifestLoadsIntoTheClientsManifestWithTheSameHash) {
  const std::string a = "first content", b = std::string(9000, 'b'), c = "third", d = "fourth version";
  // The name holds a line feed, a two-byte UTF-8 letter and a "|", so it must survive the trip
  // through the line-based manifest text unchanged.
  FileLine odd = WholeFile("C:\\odd\nname \xC3\xA9|x.txt", c);
  odd.attributes = 0x2127;
  // Contents are given only for the whole files, in their order; a deletion has none.
  ASSERT_EQ("OK", Upload({WholeFile("C:\\a.txt", a), WholeFile("C:\\big.bin", b), odd, DeletionOf("C:\\never.txt")},
                         {a, b, c}));
  // The second upload gives a.txt new content and deletes big.bin, so the lookups below must find
  // these later states.
  ASSERT_EQ("OK", Upload({WholeFile("C:\\a.txt", d, 1700000000), DeletionOf("C:\\big.bin")}, {d}));

  const std::string counted = ManifestText();
  const std::string chunked = ChunkedManifest();
  EXPECT_EQ(counted, chunked);
  const std::string hash = ServedHash();
  ASSERT_EQ(40u, hash.size());

  // Declared before the manifest and therefore destroyed after it.
  const DatabaseFile file(platform::testing::MakeTestDirectory("client"), "manifest.dat");
  SqliteManifestRef manifest = SqliteManifest::Create(file.windowsPath, false);
  ASSERT_TRUE(manifest->IsOpen());
  CapturingLog log;
  wxMemoryInputStream stream(chunked.data(), chunked.size());
  ASSERT_TRUE(manifest->LoadFromStream(stream));
  // The first message is read only when the expectation fails, so an empty list is never indexed.
  EXPECT_TRUE(log.LevelledMessages().empty()) << log.LevelledMessages()[0];
  EXPECT_EQ(hash, Utf8Of(manifest->GetManifestHash()));
  EXPECT_EQ("1", Utf8Of(manifest->GetUserValue("client", "")));

  // A size of -1 with an empty hash marks a deletion. never.txt was deleted without ever being
  // uploaded, yet it must still have a record.
  struct Case {
    std::string name;
    int64_t size;
    std::string hash;
  } cases[] = {{"C:\\a.txt", static_cast<int64_t>(d.size()), ObjectName(d)},
               {"C:\\odd\nname \xC3\xA9|x.txt", static_cast<int64_t>(c.size()), ObjectName(c)},
               {"C:\\big.bin", -1, ""},
               {"C:\\never.txt", -1, ""}};
  for (const Case& k : cases) {
    std::unique_ptr<PatchInfo> latest = manifest->GetPatchInfo(Utf8(k.name), -1);
    ASSERT_TRUE(latest) << k.name;
    EXPECT_EQ(k.size, latest->GetFileSize()) << k.name;
    // For deletions the prefix length is 0, so their hash is not compared; for files the first 40
    // characters must match.
    EXPECT_EQ(k.hash, Utf8Of(latest->GetHash()).substr(0, k.hash.empty() ? 0 : 40)) << k.name;
  }
  // The check has teeth: a changed patch line no longer matches its sum.
  std::string changed = counted;
  // The 12 characters are the ten digits and both colons, so the text keeps its length. If the
  // time were not found, replace would throw.
  changed.replace(changed.find(":1500000000:"), 12, ":1500000001:");
  // Cleared so that the message looked for can come only from the second load. That load still
  // succeeds: a wrong sum is logged, not returned as a failure.
  log.Clear();
  wxMemoryInputStream changedStream(changed.data(), changed.size());
  ASSERT_TRUE(manifest->LoadFromStream(changedStream));
  EXPECT_TRUE(log.HasLineStartingWith("E: Incorrect file record checksum"));

  // This lookup runs after the altered text was loaded into the same manifest.
  std::unique_ptr<PatchInfo> oddVersion = manifest->GetPatchInfo(Utf8(odd.path), -1);
  EXPECT_EQ(0x2127, oddVersion->GetAttributes());
  EXPECT_EQ(1500000000u, oddVersion->GetCTime());
}

}  // namespace
