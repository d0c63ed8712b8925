/*
 * Starts a real server process for a test and speaks its wire protocol by hand over WireClient
 * connections. SetUp writes the accounts and the files they name before Start launches the
 * process. The free functions turn file data into FileLine records and those into a change list.
 * Upload chains the batch: Negotiated opens the connection, SendBatch sends the list and collects
 * the hashes the server asks for, SendObjects answers them, and DONE ends it. These steps share
 * one connection, so they must keep that order.
 */
#include "testserver/testing/ServerFixture.h"

#include "platform/testing/MachineRoot.h"

#include <fstream>
#include <map>
#include <sstream>

namespace testserver_testing {

namespace {

// Replaces a line feed inside a path, because the lists sent to the server separate their entries
// with line feeds.
const char kLineFeedEscape[] = "\xE2\x86\xB5\xE2\x8F\x8E\xE2\x90\x8D";

std::string Escaped(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '\n') out += kLineFeedEscape;
    else out += c;
  }
  return out;
}

// Attributes travel in octal without a leading zero: the default 040, which is 32, becomes "40".
std::string Octal(int value) {
  std::ostringstream text;
  text << std::oct << value;
  return text.str();
}

}  // namespace

// The names and passwords must match kUser, kPassword, kOtherUser and kOtherPassword, and
// update.bin and config.db are the files SetUp writes beside the accounts file.
std::string DefaultAccounts() {
  return "# the tests' accounts\n"
         "bandwidth-test netrate R4teTest9Uplink0\n"
         "header Latest-Client-Version: 2.5.0.1\n"
         "header Site: eu\n"
         "update /update/client.exe update.bin\n"
         "account 7 alice\n"
         "password pa:ss word\n"
         "quota 100000\n"
         "login-href https://login.example/alice\n"
         "config-db config.db\n"
         "seed SER1 shipped\n"
         "header Params-Checksum: abc123\n"
         "account bob\n"
         "password bobpass\n"
         "quota 10\n";
}

FileLine WholeFile(const std::string& path, const std::string& data, int64_t mtime) {
  FileLine line;
  line.path = path;
  line.mtime = mtime;
  line.size = static_cast<int64_t>(data.size());
  // Stays -1 for a whole file; PatchFile puts the patch's length here instead.
  line.csize = -1;
  line.hash = ObjectName(data);
  line.psize = static_cast<int64_t>(data.size());
  return line;
}

// The first line counts the header lines after it: one per page plus the closing size line. The
// page bytes follow in the same order. One page "abc" at offset 4096 with size 5000 gives "2",
// "4096:0:3", "5000:2:0" and then abc, 23 bytes in all.
std::string PatchData(const std::vector<std::pair<int64_t, std::string>>& pages, int64_t size) {
  std::string text = std::to_string(pages.size() + 1) + "\n";
  for (const auto& page : pages) text += std::to_string(page.first) + ":0:" + std::to_string(page.second.size()) + "\n";
  text += std::to_string(size) + ":2:0\n";
  for (const auto& page : pages) text += page.second;
  return text;
}

// Hash and psize come from the patch bytes, but size is that of the file after patching. A 23-byte
// patch for a 5000-byte file gives size 5000, csize 23 and psize 23.
FileLine PatchFile(const std::string& path, const std::string& patch, int64_t size, int64_t mtime) {
  FileLine line = WholeFile(path, patch, mtime);
  line.size = size;
  line.csize = static_cast<int64_t>(patch.size());
  return line;
}

// The deletion is expressed by size -1 and an empty hash; times and attributes keep the FileLine
// defaults.
FileLine DeletionOf(const std::string& path) {
  FileLine line;
  line.path = path;
  line.size = -1;
  line.csize = -1;
  line.hash = "";
  line.psize = 0;
  return line;
}

// Five bytes at /a with default times become "/a|0:1600000000:1500000000:5:-1:<hash>:5:40"; a crc
// adds one more field only when it is set.
std::string PatchList(const std::vector<FileLine>& lines, const std::string& user) {
  std::string text = "USER\n" + user + "\nFILES\n";
  for (const FileLine& l : lines) {
    text += Escaped(l.path) + "|0:" + std::to_string(l.mtime) + ":" + std::to_string(l.ctime) + ":" +
            std::to_string(l.size) + ":" + std::to_string(l.csize) + ":" + l.hash + ":" + std::to_string(l.psize) + ":" +
            Octal(l.attributes) + (l.crc.empty() ? "" : ":" + l.crc) + "\n";
  }
  return text + "\n\n";
}

void ServerTest::SetUp() {
  directory_ = platform::testing::MakeTestDirectory("testserver");
  setup_ = PrepareServer(directory_, DefaultAccounts());
  std::ofstream(directory_ + "/update.bin", std::ios::binary) << "MZ the update program";
  // The explicit length keeps the zero byte and what follows it: 15 characters, the zero and
  // "config" make 22.
  std::ofstream(directory_ + "/config.db", std::ios::binary) << std::string("SQLite format 3\0config", 22);
  Start();
}

void ServerTest::TearDown() {
  // A test may have stopped the server itself; its process id is then 0 and there is no exit code
  // left to check.
  if (server_ && server_->Pid() > 0) {
    EXPECT_EQ(0, server_->Terminate());
  }
}

void ServerTest::Start(const std::vector<std::string>& arguments) {
  // Ends the old server first. Without this line the new process would start on the same state
  // directory while the old one still runs.
  server_.reset();
  server_.reset(new ServerProcess(setup_, arguments));
  ASSERT_TRUE(server_->Ready());
}

std::unique_ptr<WireClient> ServerTest::Client() {
  return std::unique_ptr<WireClient>(new WireClient(server_->ClientPort(), setup_.caPem));
}
std::unique_ptr<WireClient> ServerTest::Data() {
  return std::unique_ptr<WireClient>(new WireClient(server_->DataPort(), setup_.caPem));
}
std::unique_ptr<WireClient> ServerTest::Plain() {
  // The empty CA text makes WireClient stay on plain TCP.
  return std::unique_ptr<WireClient>(new WireClient(server_->UpdatePort(), ""));
}

// The server answers with its version and then "OK". A mismatch is recorded as a test failure, but
// the connection is still returned.
std::unique_ptr<WireClient> ServerTest::Negotiated(const std::string& expectedVersion) {
  std::unique_ptr<WireClient> data = Data();
  EXPECT_TRUE(data->Send("protocol_version\n1\n"));
  std::string version, ok;
  EXPECT_TRUE(data->ReadLine(version) && data->ReadLine(ok));
  EXPECT_EQ(expectedVersion, version);
  EXPECT_EQ("OK", ok);
  return data;
}

std::string ServerTest::CredentialLine(const std::string& machine) const {
  // Base64 has no colon, so the colon before the machine stays unambiguous even though the
  // password contains one.
  return Credential(kUser, kPassword) + ":" + machine + "\n";
}

std::string ServerTest::RequestLog() const {
  std::ifstream in(setup_.stateDirectory + "/requests.log", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// An early return leaves requests empty, and second too if the first line was not a "backuptime"
// one, so callers inspect both lines before uploading.
BatchReply ServerTest::SendBatch(WireClient& data, const std::string& command, const std::string& version,
                                 const std::vector<FileLine>& lines, const std::string& machine,
                                 const std::string& user) {
  BatchReply reply;
  EXPECT_TRUE(data.Send(command + "\n" + version + ":" + CredentialLine(machine) + ChangeList(PatchList(lines, user))));
  if (!data.ReadLine(reply.first) || reply.first.rfind("backuptime ", 0) != 0) return reply;
  if (!data.ReadLine(reply.second) || reply.second.rfind("ERROR", 0) == 0) return reply;
  std::string list;
  // The second line is the byte length of the request list, which is read by count because nothing
  // marks its end.
  EXPECT_TRUE(data.ReadExact(list, std::stoul(reply.second)));
  std::istringstream requests(list);
  std::string request;
  while (std::getline(requests, request)) reply.requests.push_back(request);
  return reply;
}

std::vector<std::string> ServerTest::SendObjects(WireClient& data, bool interleaved, bool withSha1,
                                                 const BatchReply& reply, const std::vector<std::string>& objects) {
  // Keyed by the name the server requests. The pointers refer into objects, which outlives this
  // call; equal data shares one entry.
  std::map<std::string, const std::string*> byName;
  for (const std::string& object : objects) byName[ObjectName(object)] = &object;
  std::vector<std::string> acks;
  for (const std::string& request : reply.requests) {
    std::istringstream words(request);
    std::string hash;
    words >> hash;
    std::vector<int> indexes;
    for (int index; words >> index;) indexes.push_back(index);
    // A request with a bare hash asks for all twelve fragments.
    if (indexes.empty())
      for (int i = 0; i < 12; ++i) indexes.push_back(i);
    EXPECT_TRUE(byName.count(hash)) << hash;
    if (!byName.count(hash)) break;
    const std::array<std::string, 12> fragments = Fragments(*byName[hash]);
    // A server that ends the connection on purpose stops the upload here.
    if (!data.Send(interleaved ? InterleavedObject(hash, fragments, indexes)
                               : PerFragmentObject(hash, fragments, indexes, withSha1)))
      break;
    std::string ack;
    // Each object waits for its answer before the next is sent, so a result shorter than the
    // request list means the upload stopped early.
    if (!data.ReadLine(ack)) break;
    acks.push_back(ack);
  }
  return acks;
}

// Returns the first line that reports a problem: the first reply, the second, or an answer other
// than "ack". If the connection ends before the final reply, the result is empty.
std::string ServerTest::Upload(const std::vector<FileLine>& lines, const std::vector<std::string>& objects,
                               const std::string& machine) {
  std::unique_ptr<WireClient> data = Negotiated();
  const BatchReply reply = SendBatch(*data, "backup2", "3.0.0.0", lines, machine);
  if (reply.first.rfind("backuptime ", 0) != 0) return reply.first;
  if (reply.second.rfind("ERROR", 0) == 0) return reply.second;
  for (const std::string& ack : SendObjects(*data, true, true, reply, objects))
    if (ack != "ack") return ack;
  std::string done;
  data->Send("DONE\n");
  data->ReadLine(done);
  return done;
}

std::vector<std::pair<std::string, std::string>> ServerTest::RestoreFiles(
    const std::vector<std::pair<int64_t, std::string>>& wanted, const std::string& machine) {
  std::string list;
  for (const auto& file : wanted) list += std::to_string(file.first) + "\n" + Escaped(file.second) + "\n";
  // Drops the last line feed, so the entries are separated rather than terminated; wanted must
  // hold at least one file. For 1600000000 and /a the list is 13 bytes long.
  list.pop_back();
  std::unique_ptr<WireClient> data = Negotiated();
  EXPECT_TRUE(data->Send("restore\n" + CredentialLine(machine) + std::to_string(list.size()) + "\n"));
  EXPECT_TRUE(data->Send(list));
  std::vector<std::pair<std::string, std::string>> files;
  std::string header, size, bytes;
  while (data->ReadLine(header) && header != "DONE") {
    // A keepalive is a lone line with no size or data after it.
    if (header == "keepalive") continue;
    if (!data->ReadLine(size) || !data->ReadExact(bytes, std::stoul(size))) break;
    files.emplace_back(header, bytes);
  }
  // A connection that ends early leaves the last header read here, which fails the test.
  EXPECT_EQ("DONE", header);
  return files;
}

// Returns the manifest, the server's error line, or an empty string if no reply came.
std::string ServerTest::ManifestText(const std::string& machine) {
  std::unique_ptr<WireClient> data = Data();
  data->Send("manifest\n" + CredentialLine(machine));
  std::string length, text;
  if (!data->ReadLine(length) || length.rfind("ERROR", 0) == 0) return length;
  data->ReadExact(text, std::stoul(length));
  return text;
}

}  // namespace testserver_testing
