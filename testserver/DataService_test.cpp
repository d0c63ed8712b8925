// The data host driven as a real process over TLS, with the bytes a client
// sends written by hand: negotiation in each version range and refused,
// the manifest commands, batch uploads in the three forms, restores
// rebuilt from fragments and patches, and the durability of what DONE
// confirmed.
#include "testserver/testing/ServerFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace testserver_testing;

std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// The running hash after one batch: SHA-1 of the previous hash, then each
// line's path and data hash.
std::string NextHash(const std::string& previous, const std::vector<FileLine>& lines) {
  std::string text = previous;
  for (const FileLine& line : lines) text += line.path + line.hash;
  return Sha1HexOf(text);
}

const char kStartHash[] = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

class TestServerDataTest : public ServerTest {};

TEST_F(TestServerDataTest, NegotiationAnswersTheAdvertisedVersionOrARefusal) {
  struct Case {
    const char* fault;  // control line, or empty
    const char* reply;  // the whole reply
  } cases[] = {
      {"", "3.0.0.0\nOK\n"},
      {"fault protocol_version version 1.0.4.0 times 1", "1.0.4.0\nOK\n"},
      {"fault protocol_version version 1.0.3.65535 times 1", "1.0.3.65535\nOK\n"},
      {"fault protocol_version reply ERROR:5 times 1", "ERROR:5\n"},
      {"fault protocol_version split 4 times 1", "3.0.0.0\nOK\n"},
  };
  for (const Case& c : cases) {
    if (*c.fault) {
      EXPECT_EQ("ok\n", server_->Control(c.fault));
    }
    std::unique_ptr<WireClient> data = Data();
    ASSERT_TRUE(data->Connected());
    ASSERT_TRUE(data->Send("protocol_version\n1\n"));
    std::string reply;
    EXPECT_TRUE(data->ReadExact(reply, std::string(c.reply).size())) << c.fault;
    EXPECT_EQ(c.reply, reply) << c.fault;
  }
  // A connection whose first line is a command is served in the oldest form.
  std::unique_ptr<WireClient> data = Data();
  data->Send("user_spaceused\n" + CredentialLine());
  std::string line;
  ASSERT_TRUE(data->ReadLine(line));
  EXPECT_EQ("0", line);
}

TEST_F(TestServerDataTest, CommandsOfAMachineWithNothingStoredAndBadCredentials) {
  struct Case {
    std::string command;
    std::string credential;
    std::string reply;
  } cases[] = {
      {"manifest", CredentialLine(), "ERROR:7:no manifest"},
      {"manifest2", CredentialLine(), "ERROR:7:no manifest"},
      {"manifest_hash2", CredentialLine(), "ERROR:7:no manifest"},
      {"user_spaceused", CredentialLine(), "0"},
      {"manifest2", Credential(kUser, "wrong") + ":M1\n", "ERROR:4:invalid password"},
      // The name hash and colon in Base64, then the raw password: refused.
      {"manifest_hash2", Base64Of(Sha1HexOf(kUser) + ":") + kPassword + ":M1\n", "ERROR:4:invalid password"},
      {"user_spaceused", "nonsense\n", "ERROR:4:invalid password"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<WireClient> data = Negotiated();
    data->Send(c.command + "\n" + c.credential);
    std::string line;
    ASSERT_TRUE(data->ReadLine(line)) << c.command;
    EXPECT_EQ(c.reply, line) << c.command;
  }
  const std::string log = RequestLog();
  EXPECT_NE(std::string::npos, log.find("form Base64 of the name hash and colon, then the raw password"));
  EXPECT_EQ(std::string::npos, log.find(kPassword));
  EXPECT_EQ(std::string::npos, log.find(Credential(kUser, kPassword)));
}

TEST_F(TestServerDataTest, ABatchWithDuplicatesDeletionsAndPartialRequestsIsCommittedAtDone) {
  const std::string a = RandomBytes(10000, 1), b = RandomBytes(100, 2), c = RandomBytes(70000 * 9, 3);
  std::vector<FileLine> lines = {WholeFile("C:\\docs\\a.txt", a), WholeFile("C:\\docs\\copy of a.txt", a),
                                 WholeFile("C:\\docs\\b.bin", b), WholeFile("C:\\big\\c.dat", c),
                                 DeletionOf("C:\\docs\\gone.txt")};
  ASSERT_EQ("ok\n", server_->Control("fault backup partial 0 1 2 3 4 5 6 7 8 times 1"));
  std::unique_ptr<WireClient> data = Negotiated();
  const BatchReply reply = SendBatch(*data, "backup2", "3.0.0.0", lines);
  ASSERT_EQ(0u, reply.first.find("backuptime "));
  // Each object once, never the deletion; the first one only partly.
  ASSERT_EQ(3u, reply.requests.size());
  EXPECT_EQ(ObjectName(a) + " 0 1 2 3 4 5 6 7 8", reply.requests[0]);
  EXPECT_EQ(ObjectName(b), reply.requests[1]);
  EXPECT_EQ(ObjectName(c), reply.requests[2]);
  const std::vector<std::string> acks = SendObjects(*data, true, true, reply, {a, b, c});
  EXPECT_EQ((std::vector<std::string>{"ack", "ack", "ack"}), acks);

  // Before DONE nothing is there.
  EXPECT_EQ("ERROR:7:no manifest", ManifestText());
  std::string done;
  ASSERT_TRUE(data->Send("DONE\n") && data->ReadLine(done));
  EXPECT_EQ("OK", done);

  data->Send("manifest_hash2\n" + CredentialLine());
  std::string hash;
  ASSERT_TRUE(data->ReadLine(hash));
  EXPECT_EQ(NextHash(kStartHash, lines), hash);

  const std::string backupTime = reply.first.substr(11);
  const std::string text = ManifestText();
  EXPECT_EQ(0u, text.find("USER\n_hash|" + hash + "\nclient|1\n\nFILES\nC:\\docs\\a.txt\n" + backupTime + ":1600000000:"
                          "1500000000:10000:-1:" + ObjectName(a) + ":10000:40\n"))
      << text;
  EXPECT_NE(std::string::npos, text.find("C:\\docs\\gone.txt\n" + backupTime + ":1600000000:1500000000:-1:-1::0:40\n"));
  EXPECT_EQ("\n\n", text.substr(text.size() - 2));

  // Nine fragments of a, twelve of b and c, at their code's lengths.
  const int64_t stored = 9 * 1112 + 12 * 12 + 12 * 70000;
  data->Send("user_spaceused\n" + CredentialLine());
  std::string used;
  ASSERT_TRUE(data->ReadLine(used));
  EXPECT_EQ(std::to_string(stored / 1024), used);

  // A batch without files takes its user values at once (no DONE follows),
  // but never the hash.
  const BatchReply empty = SendBatch(*data, "backup2", "3.0.0.0", {}, kMachine, "_hash|0000\nclient|2\n");
  EXPECT_EQ("0", empty.second);
  data->Send("manifest_hash2\n" + CredentialLine());
  std::string unchanged;
  ASSERT_TRUE(data->ReadLine(unchanged));
  EXPECT_EQ(hash, unchanged);
  EXPECT_EQ(0u, ManifestText().find("USER\n_hash|" + hash + "\nclient|2\n"));

  // Fragments that came in two stripes each restore byte-exact too.
  const auto files = RestoreFiles({{0, "C:\\docs\\a.txt"}, {0, "C:\\big\\c.dat"}});
  ASSERT_EQ(2u, files.size());
  EXPECT_EQ(a, files[0].second);
  EXPECT_TRUE(c == files[1].second);

  // A second batch asks only for what is not wholly stored yet.
  const BatchReply again = SendBatch(*data, "backup2", "3.0.0.0", {WholeFile("C:\\docs\\a.txt", a, 1700000000)});
  EXPECT_EQ((std::vector<std::string>{ObjectName(a) + " 9 10 11"}), again.requests);
  EXPECT_GT(std::stoll(again.first.substr(11)), std::stoll(backupTime));
}

TEST_F(TestServerDataTest, OlderFormsUploadPerFragmentWithAndWithoutTheirDigestsAndSums) {
  const std::string a = RandomBytes(5000, 4), b = RandomBytes(700000, 5);
  // 1.0.4.0: "backup", fragment lines with the SHA-1, FILES lines with the
  // record sum (here a wrong one: logged, the upload goes on).
  ASSERT_EQ("ok\n", server_->Control("fault protocol_version version 1.0.4.0 times 1"));
  FileLine withSum = WholeFile("C:\\x\\a", a);
  withSum.crc = "00000000";
  {
    std::unique_ptr<WireClient> data = Negotiated("1.0.4.0");
    const BatchReply reply = SendBatch(*data, "backup", "1.0.4.0", {withSum});
    EXPECT_EQ((std::vector<std::string>{"ack"}), SendObjects(*data, false, true, reply, {a}));
    std::string done;
    ASSERT_TRUE(data->Send("DONE\n") && data->ReadLine(done));
    EXPECT_EQ("OK", done);
  }
  EXPECT_NE(std::string::npos, RequestLog().find("record sum of C:\\x\\a: client 00000000"));
  // No negotiation: the oldest forms, no digests and no sums.
  {
    std::unique_ptr<WireClient> data = Data();
    const BatchReply reply = SendBatch(*data, "backup", "1.0.3.0", {WholeFile("C:\\x\\b", b)});
    EXPECT_EQ((std::vector<std::string>{"ack"}), SendObjects(*data, false, false, reply, {b}));
    std::string done;
    ASSERT_TRUE(data->Send("DONE\n") && data->ReadLine(done));
    EXPECT_EQ("OK", done);
  }
  const auto files = RestoreFiles({{0, "C:\\x\\a"}, {0, "C:\\x\\b"}});
  ASSERT_EQ(2u, files.size());
  EXPECT_EQ(a, files[0].second);
  EXPECT_TRUE(b == files[1].second);
}

TEST_F(TestServerDataTest, RefusedObjectsEnterTheManifestWithoutData) {
  const std::string good = RandomBytes(3000, 6), bad = RandomBytes(3000, 7), faulted = RandomBytes(300, 8);
  const std::vector<FileLine> lines = {WholeFile("C:\\good", good), WholeFile("C:\\bad", bad),
                                       WholeFile("C:\\faulted", faulted)};
  ASSERT_EQ("ok\n", server_->Control("fault backup bad-patch C:\\faulted"));
  std::unique_ptr<WireClient> data = Negotiated();
  const BatchReply reply = SendBatch(*data, "backup2", "3.0.0.0", lines);
  ASSERT_EQ(3u, reply.requests.size());
  std::vector<std::string> acks;
  for (size_t i = 0; i < 3; ++i) {
    const std::string& object = i == 0 ? good : i == 1 ? bad : faulted;
    const std::string hash = ObjectName(object);
    std::array<std::string, 12> fragments = Fragments(object);
    std::string bytes = InterleavedObject(hash, fragments, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
    if (i == 1) bytes.back() ^= 1;  // fragment 11 no longer matches its SHA-1
    data->Send(bytes);
    std::string ack;
    ASSERT_TRUE(data->ReadLine(ack));
    acks.push_back(ack);
  }
  EXPECT_EQ("ack", acks[0]);
  EXPECT_EQ("ERROR:14:fragment 11 does not match its SHA-1", acks[1]);
  EXPECT_EQ("ERROR:14:bad patch", acks[2]);
  std::string done;
  ASSERT_TRUE(data->Send("DONE\n") && data->ReadLine(done));
  EXPECT_EQ("OK", done);
  // All three count in the hash and stand in the manifest; only one restores.
  data->Send("manifest_hash2\n" + CredentialLine());
  std::string hash;
  ASSERT_TRUE(data->ReadLine(hash));
  EXPECT_EQ(NextHash(kStartHash, lines), hash);
  const std::string text = ManifestText();
  for (const FileLine& line : lines) EXPECT_NE(std::string::npos, text.find(line.path + "\n")) << line.path;
  const auto files = RestoreFiles({{0, "C:\\good"}, {0, "C:\\bad"}, {0, "C:\\faulted"}});
  ASSERT_EQ(1u, files.size());
  EXPECT_EQ(good, files[0].second);
}

// Fragments of a megabyte and more are written and hashed beside the
// reading of the next blocks: in both forms, next to small objects of the
// same batch, and a corrupted one is still found by its SHA-1.
TEST_F(TestServerDataTest, LargeObjectsAreStoredAndCheckedInBothForms) {
  const std::string large = RandomBytes(12 * 1024 * 1024 + 77, 31), corrupted = RandomBytes(10 * 1024 * 1024, 32),
                    small = RandomBytes(2000, 33), older = RandomBytes(11 * 1024 * 1024 + 5, 34);
  const std::vector<FileLine> lines = {WholeFile("C:\\large", large), WholeFile("C:\\corrupted", corrupted),
                                       WholeFile("C:\\small", small)};
  {
    std::unique_ptr<WireClient> data = Negotiated();
    const BatchReply reply = SendBatch(*data, "backup2", "3.0.0.0", lines);
    ASSERT_EQ(3u, reply.requests.size());
    std::vector<std::string> acks;
    for (const std::string* object : {&large, &corrupted, &small}) {
      std::string bytes =
          InterleavedObject(ObjectName(*object), Fragments(*object), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
      // A byte of fragment 0's first block, past the line and the block's header.
      if (object == &corrupted) bytes[bytes.find('\n') + 1 + 8 + 100] ^= 1;
      ASSERT_TRUE(data->Send(bytes));
      std::string ack;
      ASSERT_TRUE(data->ReadLine(ack));
      acks.push_back(ack);
    }
    EXPECT_EQ((std::vector<std::string>{"ack", "ERROR:14:fragment 0 does not match its SHA-1", "ack"}), acks);
    std::string done;
    ASSERT_TRUE(data->Send("DONE\n") && data->ReadLine(done));
    EXPECT_EQ("OK", done);
  }
  {
    ASSERT_EQ("ok\n", server_->Control("fault protocol_version version 1.0.4.0 times 1"));
    std::unique_ptr<WireClient> data = Negotiated("1.0.4.0");
    const BatchReply reply = SendBatch(*data, "backup", "1.0.4.0", {WholeFile("C:\\older", older)});
    EXPECT_EQ((std::vector<std::string>{"ack"}), SendObjects(*data, false, true, reply, {older}));
    std::string done;
    ASSERT_TRUE(data->Send("DONE\n") && data->ReadLine(done));
    EXPECT_EQ("OK", done);
  }
  const auto files = RestoreFiles({{0, "C:\\large"}, {0, "C:\\corrupted"}, {0, "C:\\small"}, {0, "C:\\older"}});
  ASSERT_EQ(3u, files.size());
  EXPECT_TRUE(files[0].second == large);
  EXPECT_EQ(small, files[1].second);
  EXPECT_TRUE(files[2].second == older);
}

TEST_F(TestServerDataTest, RestoresRebuildWholeAndPatchedVersionsFromAnyNineFragments) {
  const std::string original = RandomBytes(3 * 4096 + 100, 9);
  const std::string name = "C:\\data\\two\nlines.db";
  ASSERT_EQ("OK", Upload({WholeFile(name, original, 1000)}, {original}));
  // Page 1 replaced, the file cut after page 2.
  const std::string page = RandomBytes(4096, 10);
  const std::string patch = PatchData({{4096, page}, {8192, original.substr(8192, 1000)}}, 9192);
  const FileLine patched = PatchFile(name, patch, 9192, 2000);
  ASSERT_EQ("OK", Upload({patched}, {patch}));
  std::string expected = original.substr(0, 9192);
  expected.replace(4096, 4096, page);

  const std::string escaped = "C:\\data\\two\xE2\x86\xB5\xE2\x8F\x8E\xE2\x90\x8Dlines.db";
  struct Case {
    const char* control;  // before the restore
    size_t files;
  } cases[] = {{"", 2}, {"drop-fragments 0 5 11", 2}, {"drop-fragments 3", 0}};
  for (const Case& c : cases) {
    if (*c.control) server_->Control(c.control);
    ASSERT_EQ("ok\n", server_->Control("fault restore keepalive 2 times 1"));
    const auto files = RestoreFiles({{1000, name}, {0, name}});
    ASSERT_EQ(c.files, files.size()) << c.control;
    if (c.files == 0) continue;
    EXPECT_EQ(escaped + "|1000", files[0].first);
    EXPECT_EQ(original, files[0].second);
    EXPECT_EQ(escaped + "|2000", files[1].first);
    EXPECT_EQ(expected, files[1].second);
  }
}

// A whole version larger than the pieces it is streamed in (and not a
// whole number of code blocks) comes back byte for byte from its data
// fragments, and as well once data fragments are gone and the parity ones
// rebuild it.
TEST_F(TestServerDataTest, ALargeWholeVersionStreamsFromItsDataFragmentsOrIsRebuilt) {
  const std::string original = RandomBytes(3 * 1024 * 1024 + 1234, 21);
  ASSERT_EQ("OK", Upload({WholeFile("C:\\large.bin", original, 3000)}, {original}));
  for (const char* control : {"", "drop-fragments 2 7"}) {
    if (*control) server_->Control(control);
    const auto files = RestoreFiles({{3000, "C:\\large.bin"}});
    ASSERT_EQ(1u, files.size()) << control;
    EXPECT_EQ("C:\\large.bin|3000", files[0].first) << control;
    EXPECT_TRUE(files[0].second == original) << control;
  }
}

// A restore's timestamp names the version of exactly that modification
// time (0 the latest), never one of that backup time: a version whose
// modification time is the backup time of the one before (a file changed
// within the second of that batch) is the one that time names.
TEST_F(TestServerDataTest, RestoreMatchesTheModificationTimeExactly) {
  const std::string first = RandomBytes(500, 11), second = RandomBytes(600, 12), third = RandomBytes(700, 13);
  ASSERT_EQ("OK", Upload({WholeFile("C:\\f", first, 111)}, {first}));
  ASSERT_EQ("OK", Upload({WholeFile("C:\\f", second, 222)}, {second}));
  // The backup times of the file's versions, in the manifest's order.
  const auto backupTimes = [&] {
    std::vector<int64_t> times;
    std::istringstream lines(ManifestText());
    std::string line;
    while (std::getline(lines, line) && line != "C:\\f") {
    }
    while (std::getline(lines, line) && !line.empty()) {
      if (line.find(':') != std::string::npos) times.push_back(std::stoll(line.substr(0, line.find(':'))));
    }
    return times;
  };
  const std::vector<int64_t> earlier = backupTimes();
  ASSERT_EQ(2u, earlier.size());
  ASSERT_EQ("OK", Upload({WholeFile("C:\\f", third, earlier[0])}, {third}));
  struct Case {
    int64_t timestamp;
    const std::string* data;
  } cases[] = {{111, &first},       {222, &second},         {earlier[0], &third},
               {0, &third},         {earlier[1], nullptr},  {333, nullptr}};
  for (const Case& c : cases) {
    const auto files = RestoreFiles({{c.timestamp, "C:\\f"}});
    ASSERT_EQ(c.data ? 1u : 0u, files.size()) << c.timestamp;
    if (c.data) {
      EXPECT_EQ(*c.data, files[0].second) << c.timestamp;
      EXPECT_EQ("C:\\f|" + std::to_string(c.timestamp == 0 ? earlier[0] : c.timestamp), files[0].first);
    }
  }
}

TEST_F(TestServerDataTest, FaultsOfTheDataCommands) {
  const std::string a = RandomBytes(1000, 13);
  ASSERT_EQ("OK", Upload({WholeFile("C:\\a", a)}, {a}));
  // Two busy replies, then the hash.
  ASSERT_EQ("ok\n", server_->Control("fault manifest_hash2 reply ERROR:11:busy times 2"));
  std::vector<std::string> replies;
  for (int i = 0; i < 3; ++i) {
    std::unique_ptr<WireClient> data = Negotiated();
    data->Send("manifest_hash2\n" + CredentialLine());
    std::string line;
    data->ReadLine(line);
    replies.push_back(line.substr(0, 8));
  }
  EXPECT_EQ("ERROR:11", replies[0]);
  EXPECT_EQ("ERROR:11", replies[1]);
  EXPECT_NE("ERROR:11", replies[2]);

  // A reply split across writes arrives whole all the same.
  ASSERT_EQ("ok\n", server_->Control("fault manifest split 7 times 1"));
  EXPECT_EQ(0u, ManifestText().find("USER\n_hash|"));

  // The manifest a line to a chunk, the size line of the second broken;
  // the connection goes on.
  ASSERT_EQ("ok\n", server_->Control("fault manifest2 bad-chunk 2 abc times 1"));
  {
    const std::string text = ManifestText();
    std::string expected;
    int chunk = 0;
    for (size_t at = 0; at < text.size();) {
      const size_t end = text.find('\n', at) + 1;
      expected += (++chunk == 2 ? std::string("abc") : std::to_string(end - at)) + "\n" + text.substr(at, end - at);
      at = end;
    }
    expected += "0\n";
    std::unique_ptr<WireClient> data = Negotiated();
    data->Send("manifest2\n" + CredentialLine());
    std::string reply;
    ASSERT_TRUE(data->ReadExact(reply, expected.size()));
    EXPECT_EQ(expected, reply);
    EXPECT_EQ(0u, reply.find("5\nUSER\nabc\n_hash|"));
    data->Send("manifest_hash2\n" + CredentialLine());
    std::string line;
    ASSERT_TRUE(data->ReadLine(line));
    EXPECT_EQ(40u, line.size()) << line;
  }
  // A refused path: the first line, then ERROR:5 naming it.
  ASSERT_EQ("ok\n", server_->Control("fault backup refuse-path C:\\b times 1"));
  {
    std::unique_ptr<WireClient> data = Negotiated();
    const BatchReply reply = SendBatch(*data, "backup2", "3.0.0.0", {WholeFile("C:\\b", a)});
    EXPECT_EQ(0u, reply.first.find("backuptime "));
    EXPECT_EQ("ERROR:5:C:\\b", reply.second);
  }
  // A patch of a file the server holds no version of is refused too: it
  // could never be rebuilt.
  {
    std::unique_ptr<WireClient> data = Negotiated();
    const std::string patch = PatchData({{0, "new"}}, 3);
    const BatchReply reply = SendBatch(*data, "backup2", "3.0.0.0", {PatchFile("C:\\unknown", patch, 3, 5)});
    EXPECT_EQ("ERROR:5:C:\\unknown", reply.second);
  }
  // Acknowledgements held back on request.
  ASSERT_EQ("ok\n", server_->Control("fault backup delay-acks 300 times 1"));
  {
    std::unique_ptr<WireClient> data = Negotiated();
    const std::string late = RandomBytes(100, 18);
    const BatchReply reply = SendBatch(*data, "backup2", "3.0.0.0", {WholeFile("C:\\late", late)});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ((std::vector<std::string>{"ack"}), SendObjects(*data, true, true, reply, {late}));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  }
  // The quota: bob may store 10 KB.
  {
    std::unique_ptr<WireClient> data = Negotiated();
    const std::string big = RandomBytes(20000, 14);
    data->Send("backup2\n3.0.0.0:" + Credential(kOtherUser, kOtherPassword) + ":B1\n" +
               ChangeList(PatchList({WholeFile("C:\\big", big)})));
    std::string line;
    ASSERT_TRUE(data->ReadLine(line));
    EXPECT_EQ("ERROR:10:quota exceeded", line);
  }
  // An error at a restore's header position, and a restore cut short.
  ASSERT_EQ("ok\n", server_->Control("fault restore reply ERROR:17:busy times 1"));
  {
    std::unique_ptr<WireClient> data = Negotiated();
    data->Send("restore\n" + CredentialLine() + "6\n0\nC:\\a");
    std::string line;
    ASSERT_TRUE(data->ReadLine(line));
    EXPECT_EQ("ERROR:17:busy", line);
  }
  ASSERT_EQ("ok\n", server_->Control("fault restore close-mid-reply times 1"));
  {
    std::unique_ptr<WireClient> data = Negotiated();
    data->Send("restore\n" + CredentialLine() + "6\n0\nC:\\a");
    const std::string cut = data->ReadToEnd();
    EXPECT_EQ(0u, cut.find("C:\\a|1600000000\n1000\n"));
    EXPECT_EQ(std::string::npos, cut.find("DONE"));
  }
  // A connection closed in the middle of an object, and a refused DONE,
  // leave nothing behind.
  const std::string hashBefore = ManifestText();
  for (const char* fault : {"fault backup close-mid-object times 1", "fault DONE reply ERROR:11:later times 1"}) {
    ASSERT_EQ("ok\n", server_->Control(fault));
    EXPECT_NE("OK", Upload({WholeFile("C:\\c", RandomBytes(200000, 15))}, {RandomBytes(200000, 15)})) << fault;
    EXPECT_EQ(hashBefore, ManifestText()) << fault;
  }
}

TEST_F(TestServerDataTest, AKilledServerKeepsExactlyTheConfirmedBatches) {
  const std::string kept = RandomBytes(50000, 16), lost = RandomBytes(2000000, 17);
  ASSERT_EQ("OK", Upload({WholeFile("C:\\kept", kept)}, {kept}));
  const std::string confirmed = ManifestText();
  {
    std::unique_ptr<WireClient> data = Negotiated();
    const BatchReply reply = SendBatch(*data, "backup2", "3.0.0.0", {WholeFile("C:\\lost", lost)});
    ASSERT_EQ(1u, reply.requests.size());
    const std::string object = InterleavedObject(ObjectName(lost), Fragments(lost), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
    ASSERT_TRUE(data->Send(object.substr(0, object.size() / 2)));
    server_->Kill();
  }
  Start();
  EXPECT_EQ(confirmed, ManifestText());
  const auto files = RestoreFiles({{0, "C:\\kept"}, {0, "C:\\lost"}});
  ASSERT_EQ(1u, files.size());
  EXPECT_EQ(kept, files[0].second);
  // The interrupted batch's pack is gone.
  EXPECT_EQ(std::string::npos, server_->Control("dump").find(ObjectName(lost)));
}

}  // namespace
