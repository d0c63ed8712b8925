#include "backup/protocol/BatchUpload.h"

#include "backup/protocol/DataConnection.h"
#include "backup/protocol/ManifestCommands.h"
#include "backup/protocol/ProtocolResults.h"
#include "backup/protocol/testing/DataServerFixture.h"
#include "backup/protocol/testing/UploadObjects.h"
#include "common/testing/CapturingLog.h"
#include "common/testing/LambdaWorker.h"
#include "common/testing/WaitFor.h"
#include "common/transport/PipeMessage.h"
#include "common/transport/PipeMessageCodes.h"
#include "common/transport/PipeThread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

namespace {
namespace batch_upload_tests {

using account_request_testing::kUser;
using account_request_testing::PasswordBytes;
using data_connection_testing::DataServerTest;
using testing_support::CapturingLog;
using upload_testing::ChainHash;
using upload_testing::FragmentLength;
using upload_testing::MemoryUploadObject;

constexpr char kMachine[] = "M1";
constexpr char kLineFeedEscape[] = "\xE2\x86\xB5\xE2\x8F\x8E\xE2\x90\x8D";

// 12 x ceil(T / 9).
int64_t ObjectBytes(int64_t size) { return 12 * ((size + 8) / 9); }

// A clock that moves only when the transfer waits, and a cap the test
// scripts.
class ScriptedPacing : public TransferPacing {
 public:
  uint32_t Now() override { return now; }
  bool Sleep(uint32_t milliseconds) override {
    sleeps.push_back(milliseconds);
    now += milliseconds;
    return sleeps.size() < stopAfterSleeps;
  }
  int32_t CurrentCap(bool) override {
    if (!caps.empty()) {
      const int32_t cap = caps.front();
      caps.erase(caps.begin());
      return cap;
    }
    return cap;
  }
  uint32_t MillisecondsSinceInput() override { return UINT32_MAX; }
  bool StopRequested() override { return false; }

  uint32_t now = 1000;
  std::vector<uint32_t> sleeps;
  std::vector<int32_t> caps;  // answered first, in order
  int32_t cap = -1;
  size_t stopAfterSleeps = SIZE_MAX;
};

class BatchUploadTest : public DataServerTest {
 protected:
  static HistoryDetailMap DetailsOf(const std::vector<MemoryUploadObject*>& files, int32_t flags = 0) {
    HistoryDetailMap details;
    for (MemoryUploadObject* file : files) {
      HistoryDetail detail;
      detail.flags = flags;
      details[file->GetPath()] = detail;
    }
    return details;
  }
  int32_t Upload(ServerConnection& connection, const UploadBatchList& batch, HistoryDetailMap* details = nullptr,
                 BroadcastQueue* queue = nullptr, TransferPacing* pacing = nullptr) {
    sent_ = -1;
    std::mutex detailsLock;
    std::optional<LockedDetailMap> locked;
    if (details) locked.emplace(LockedDetailMap{*details, detailsLock});
    return UploadBatch(connection, kUser, PasswordBytes(), kMachine, batch, sent_, queue, locked ? &*locked : nullptr,
                       "client|1", pacing);
  }
  std::string ServerHash(ServerConnection& connection) {
    wxString hash;
    EXPECT_EQ(CheckManifestHash(connection, kUser, PasswordBytes(), kMachine, hash), 0);
    return std::string(hash.utf8_str());
  }
  static std::vector<int32_t> Codes(BroadcastQueue& queue) {
    std::vector<int32_t> codes;
    while (std::unique_ptr<PipeMessageBase> message = queue.Pop()) {
      if (const auto* generic = dynamic_cast<const PipeMessage*>(message.get())) codes.push_back(generic->GetCode());
    }
    return codes;
  }

  int64_t sent_ = 0;
};

// Content met twice in a batch goes up once; the second file is counted at
// once and stamped when the one acknowledgement comes; a batch that the
// servers hold wholly sends no fragments and is still confirmed; both ends
// keep the same manifest hash.
TEST_F(BatchUploadTest, DuplicatesGoUpOnceAndAHeldBatchSendsNothing) {
  MemoryUploadObject a("C:\\data\\a.bin", 9216, 1);
  MemoryUploadObject twin("C:\\data\\copy of a.bin", 9216, 1);
  MemoryUploadObject c("C:\\data\\c.bin", 13824, 2);
  ASSERT_EQ(a.Hash(), twin.Hash());
  HistoryDetailMap details = DetailsOf({&a, &twin, &c});
  BroadcastQueue queue;
  ServerConnection connection;
  ASSERT_EQ(Upload(connection, {&a, &twin, &c}, &details, &queue), 0);
  EXPECT_TRUE(connection.dataSocket);
  EXPECT_EQ(sent_, ObjectBytes(9216) + 12 * FragmentLength(9216) + 12 * FragmentLength(13824));
  EXPECT_EQ(details[a.GetPath()].flags, history_detail::kSent);
  EXPECT_EQ(details[twin.GetPath()].flags, history_detail::kDuplicateContent);
  EXPECT_EQ(details[c.GetPath()].flags, history_detail::kSent);
  const uint32_t backupTime = a.GetPatchInfo().GetBackupTime();
  EXPECT_GT(backupTime, 0u);
  EXPECT_EQ(twin.GetPatchInfo().GetBackupTime(), backupTime);
  EXPECT_EQ(c.GetPatchInfo().GetBackupTime(), backupTime);
  EXPECT_EQ(connection.firstAcknowledgementSamples, 1);
  const std::vector<int32_t> codes = Codes(queue);
  for (int32_t code : {PipeCode::kBatchUploadStarted, PipeCode::kSendFile, PipeCode::kSendProgress,
                       PipeCode::kSendFileCleared, PipeCode::kBatchSent, PipeCode::kBatchConfirmed}) {
    EXPECT_NE(std::find(codes.begin(), codes.end(), code), codes.end()) << code;
  }
  EXPECT_EQ(std::count(codes.begin(), codes.end(), PipeCode::kSendFile), 2);
  EXPECT_EQ(codes.back(), PipeCode::kBatchConfirmed);
  const std::string first = ChainHash({{a.Path(), a.Hash()}, {twin.Path(), twin.Hash()}, {c.Path(), c.Hash()}});
  EXPECT_EQ(ServerHash(connection), first);

  // Again: every object is held, so the request list is empty.
  MemoryUploadObject again("C:\\data\\a again.bin", 9216, 1);
  HistoryDetailMap fresh = DetailsOf({&again, &c});
  ASSERT_EQ(Upload(connection, {&again, &c}, &fresh), 0);
  EXPECT_EQ(sent_, ObjectBytes(9216) + ObjectBytes(13824));
  EXPECT_EQ(fresh[again.GetPath()].flags, history_detail::kAlreadyHeld);
  EXPECT_EQ(fresh[c.GetPath()].flags, history_detail::kAlreadyHeld);
  EXPECT_GT(again.GetPatchInfo().GetBackupTime(), backupTime);
  EXPECT_EQ(c.GetPatchInfo().GetBackupTime(), again.GetPatchInfo().GetBackupTime());
  EXPECT_EQ(CountDataLines("DONE"), 2u);
  EXPECT_EQ(CountDataLines("protocol_version"), 1u);
  EXPECT_EQ(ServerHash(connection), ChainHash({{again.Path(), again.Hash()}, {c.Path(), c.Hash()}}, first));
}

// A file that carries its record has that record changed, not one the
// map holds under its path (the map need not hold it at all).
TEST_F(BatchUploadTest, ARecordTheFileCarriesIsTheOneChanged) {
  MemoryUploadObject carrying("C:\\data\\carrying.bin", 9216, 3);
  MemoryUploadObject plain("C:\\data\\plain.bin", 4608, 4);
  HistoryDetail carried;
  carrying.CarryDetail(&carried);
  HistoryDetailMap details = DetailsOf({&plain});
  ServerConnection connection;
  ASSERT_EQ(Upload(connection, {&carrying, &plain}, &details), 0);
  EXPECT_EQ(carried.flags, history_detail::kSent);
  EXPECT_EQ(details[plain.GetPath()].flags, history_detail::kSent);
  EXPECT_EQ(details.count(carrying.GetPath()), 0u);
}

TEST_F(BatchUploadTest, AnEmptyBatchIsCommittedWithoutDone) {
  ServerConnection connection;
  ASSERT_EQ(Upload(connection, {}), 0);
  EXPECT_EQ(sent_, 0);
  EXPECT_EQ(CountDataLines("backup2 0 files"), 1u);
  // The server commits after it sent the empty list, so perhaps just now.
  EXPECT_TRUE(testing_support::WaitFor([this] { return CountDataLines("committed 0 files") == 1; }));
  EXPECT_EQ(CountDataLines("DONE"), 0u);
  EXPECT_TRUE(connection.dataSocket);
}

// The servers may ask for some fragments only; the rest count as sent at
// once, and a later batch sends what they still lack.
TEST_F(BatchUploadTest, PartialFragmentRequestsSendExactlyThoseFragments) {
  MemoryUploadObject file("C:\\part.bin", 46080, 3);
  ASSERT_EQ(Control("fault backup partial 1 5 times 1"), "ok\n");
  BroadcastQueue queue;
  ServerConnection connection;
  HistoryDetailMap details = DetailsOf({&file});
  ASSERT_EQ(Upload(connection, {&file}, &details, &queue), 0);
  EXPECT_EQ(sent_, 2 * FragmentLength(46080));
  EXPECT_EQ(details[file.GetPath()].flags, history_detail::kSent);
  // The fragments the servers hold already are reported as progress.
  bool heldReported = false;
  while (std::unique_ptr<PipeMessageBase> message = queue.Pop()) {
    const auto* generic = dynamic_cast<const PipeMessage*>(message.get());
    heldReported = heldReported || (generic && generic->GetCode() == PipeCode::kSendProgress &&
                                    generic->GetValue64() == 10 * ((46080 + 8) / 9));
  }
  EXPECT_TRUE(heldReported);

  MemoryUploadObject rest("C:\\part copy.bin", 46080, 3);
  ASSERT_EQ(Upload(connection, {&rest}), 0);
  EXPECT_EQ(sent_, 10 * FragmentLength(46080));
  EXPECT_FALSE(rest.IsRejected());
}

// "ERROR:5" in place of the request list names a refused file (line feeds
// in its name escaped on the wire): it is marked, the connection closed,
// and the rest goes up on a new one.
TEST_F(BatchUploadTest, ARefusedFileOnTheSecondLineIsMarkedAndTheRestGoesUpAnew) {
  MemoryUploadObject refused("C:\\odd\nname.txt", 4608, 4);
  MemoryUploadObject other("C:\\other.txt", 4608, 5);
  ASSERT_EQ(Control(std::string("fault backup refuse-path C:\\odd") + kLineFeedEscape + "name.txt times 1"), "ok\n");
  HistoryDetailMap details = DetailsOf({&refused, &other}, history_detail::kSent);
  CapturingLog log;
  ServerConnection connection;
  EXPECT_EQ(Upload(connection, {&other, &refused}, &details), 5);
  EXPECT_TRUE(refused.IsRejected());
  EXPECT_FALSE(other.IsRejected());
  EXPECT_EQ(details[refused.GetPath()].flags, history_detail::kRefused);
  EXPECT_EQ(details[other.GetPath()].flags, history_detail::kSent);
  EXPECT_FALSE(connection.dataSocket);
  EXPECT_TRUE(log.HasLineStartingWith("W: C:\\odd\nname.txt: Bad filesize in manifest.  Backing up full file next time."));

  HistoryDetailMap rest = DetailsOf({&other});
  ASSERT_EQ(Upload(connection, {&other}, &rest), 0);
  EXPECT_EQ(rest[other.GetPath()].flags, history_detail::kSent);
  EXPECT_EQ(DataConnections(), 2u);
  EXPECT_EQ(ServerHash(connection), ChainHash({{other.Path(), other.Hash()}}));
}

// An acknowledgement "ERROR:14" refuses one object; the batch goes on and
// both ends count its line in the hash.
TEST_F(BatchUploadTest, ABadPatchAcknowledgementMarksTheFileAndTheBatchGoesOn) {
  MemoryUploadObject good("C:\\good.txt", 9000, 6);
  MemoryUploadObject bad("C:\\bad.txt", 9000, 7);
  ASSERT_EQ(Control("fault backup bad-patch C:\\bad.txt"), "ok\n");
  HistoryDetailMap details = DetailsOf({&good, &bad});
  CapturingLog log;
  ServerConnection connection;
  ASSERT_EQ(Upload(connection, {&good, &bad}, &details), 0);
  EXPECT_TRUE(bad.IsRejected());
  EXPECT_FALSE(good.IsRejected());
  EXPECT_EQ(details[bad.GetPath()].flags, history_detail::kRefused);
  EXPECT_EQ(details[good.GetPath()].flags, history_detail::kSent);
  EXPECT_GT(good.GetPatchInfo().GetBackupTime(), 0u);
  EXPECT_TRUE(log.HasLineStartingWith("E: C:\\bad.txt: Bad patch detected.  Backing up full file next time."));
  EXPECT_TRUE(connection.dataSocket);
  EXPECT_EQ(ServerHash(connection), ChainHash({{good.Path(), good.Hash()}, {bad.Path(), bad.Hash()}}));
}

// Fragments of 70,000 bytes go in two stripes (65,536 and 4,464 bytes of
// every fragment) or one fragment after another, with or without the
// fragment hash; the server checks every SHA-1 and refuses a mismatch.
TEST_F(BatchUploadTest, EveryFormCarriesTheFragmentsByteExact) {
  ASSERT_EQ(FragmentLength(630000), 70000);
  uint32_t seed = 10;
  for (const char* version : {"3.0.0.0", "2.9.0.0", "1.0.3.0"}) {
    SCOPED_TRACE(version);
    ASSERT_EQ(Control(std::string("fault protocol_version version ") + version), "ok\n");
    MemoryUploadObject file(std::string("C:\\big ") + version, 630000, seed++);
    ServerConnection connection;
    ASSERT_EQ(Upload(connection, {&file}), 0);
    EXPECT_FALSE(file.IsRejected());
    EXPECT_EQ(sent_, 12 * 70000);
    EXPECT_EQ(CountDataLines("object "), 0u);  // no object refused
    EXPECT_EQ(CountDataLines("protocol broken"), 0u);
    ASSERT_EQ(Control("clear-faults"), "ok\n");
  }
}

// A fragment stream that ends early while claiming its whole length.
class EndsEarlyStream : public wxInputStream {
 public:
  EndsEarlyStream(const std::string& bytes, size_t kept) : m_bytes(bytes), m_kept(kept) {}
  wxFileOffset GetLength() const override { return static_cast<wxFileOffset>(m_bytes.size()); }

 protected:
  size_t OnSysRead(void* buffer, size_t size) override {
    const size_t piece = std::min(size, m_kept - std::min(m_kept, m_at));
    if (piece == 0) {
      m_lasterror = wxSTREAM_EOF;
      return 0;
    }
    std::memcpy(buffer, m_bytes.data() + m_at, piece);
    m_at += piece;
    return piece;
  }
  wxFileOffset OnSysSeek(wxFileOffset position, wxSeekMode) override {
    m_at = static_cast<size_t>(position);
    return position;
  }

 private:
  const std::string& m_bytes;
  size_t m_kept;
  size_t m_at = 0;
};

// A large object whose fragment 7 ends early: the stream of a file that
// shrank under the upload.
class ShortFragmentObject : public MemoryUploadObject {
 public:
  ShortFragmentObject(const std::string& path, int64_t size, uint32_t seed, size_t kept)
      : MemoryUploadObject(path, size, seed), m_short(m_bytes[7], kept) {}
  wxInputStream& GetFragment(int index) override {
    return index == 7 ? static_cast<wxInputStream&>(m_short) : MemoryUploadObject::GetFragment(index);
  }

 private:
  EndsEarlyStream m_short;
};

// A large object's sends are read ahead of them: its fragments arrive byte
// exact (the server checks each one's SHA-1), a stop in the middle ends it
// with -9, and a fragment that ends early ends it with -13.
TEST_F(BatchUploadTest, ALargeObjectIsReadASendAheadAndArrivesByteExact) {
  const int64_t size = 12 * 1024 * 1024 + 77;
  const int64_t length = FragmentLength(size);
  ASSERT_GE(length, 1 << 20);
  {
    MemoryUploadObject file("C:\\large.bin", size, 50);
    ServerConnection connection;
    ASSERT_EQ(Upload(connection, {&file}), 0);
    EXPECT_FALSE(file.IsRejected());
    EXPECT_EQ(sent_, 12 * length);
    EXPECT_EQ(CountDataLines("object "), 0u);  // no object refused
    EXPECT_EQ(CountDataLines("protocol broken"), 0u);
  }
  {
    ScriptedPacing pacing;
    pacing.cap = 8000000;  // a 65,536-byte block waits 65 ms
    pacing.stopAfterSleeps = 5;
    MemoryUploadObject file("C:\\stopped.bin", size, 51);
    ServerConnection connection;
    EXPECT_EQ(Upload(connection, {&file}, nullptr, nullptr, &pacing), protocol_result::kResultStopped);
    EXPECT_EQ(pacing.sleeps.size(), 5u);
    EXPECT_FALSE(connection.dataSocket);
  }
  {
    CapturingLog log;
    ShortFragmentObject file("C:\\shrunk.bin", size, 52, 3 * 65536 + 100);
    ServerConnection connection;
    EXPECT_EQ(Upload(connection, {&file}), protocol_result::kResultFragmentUnreadable);
    EXPECT_TRUE(log.HasLineStartingWith("E: Read 100 bytes, expected 65536"));
    EXPECT_FALSE(connection.dataSocket);
  }
}

TEST_F(BatchUploadTest, AFragmentSizeThatDoesNotFitThePatchSizeEndsTheBatchWithSix) {
  MemoryUploadObject file("C:\\sized.bin", 4608, 20);
  PatchInfo& patch = file.GetPatchInfo();
  patch = PatchInfo(0, patch.GetCTime(), patch.GetMTime(), 4609, -1, patch.GetHash(), 4609, 040);
  CapturingLog log;
  ServerConnection connection;
  EXPECT_EQ(Upload(connection, {&file}), protocol_result::kResultFragmentSizeMismatch);
  EXPECT_TRUE(log.HasLineStartingWith("E: estimated size 4608 does not match manifest size 4609 for C:\\sized.bin"));
  EXPECT_FALSE(connection.dataSocket);
}

// The cap: a 65,536-byte block at 64,000 bits per second waits 8,192 ms; a
// cap of 0 holds the transfer a second at a time until it lifts, or until
// a stop.
TEST_F(BatchUploadTest, TheCapWaitsTheBlocksTimeAndAHoldWaitsForTheCapToLift) {
  ASSERT_EQ(FragmentLength(589824), 65536);
  {
    ScriptedPacing pacing;
    pacing.cap = 64000;
    MemoryUploadObject file("C:\\capped.bin", 589824, 30);
    ServerConnection connection;
    ASSERT_EQ(Upload(connection, {&file}, nullptr, nullptr, &pacing), 0);
    EXPECT_EQ(pacing.sleeps, std::vector<uint32_t>(12, 8192));
  }
  {
    ScriptedPacing pacing;
    pacing.caps = {0, 0, 0};
    MemoryUploadObject file("C:\\held.bin", 4608, 31);
    ServerConnection connection;
    ASSERT_EQ(Upload(connection, {&file}, nullptr, nullptr, &pacing), 0);
    EXPECT_EQ(pacing.sleeps, std::vector<uint32_t>(3, 1000));
  }
  {
    ScriptedPacing pacing;
    pacing.cap = 0;
    pacing.stopAfterSleeps = 2;
    MemoryUploadObject file("C:\\stopped.bin", 4608, 32);
    ServerConnection connection;
    EXPECT_EQ(Upload(connection, {&file}, nullptr, nullptr, &pacing), protocol_result::kResultStopped);
    EXPECT_EQ(pacing.sleeps.size(), 2u);
    EXPECT_FALSE(connection.dataSocket);
  }
}

// A stop while the acknowledgements are awaited ends the upload with -9 and
// closes the connection.
TEST_F(BatchUploadTest, AStopWhileAcknowledgementsAreAwaitedEndsWithMinusNine) {
  ASSERT_EQ(Control("fault backup delay-acks 2000"), "ok\n");
  MemoryUploadObject file("C:\\slow.bin", 4608, 40);
  ServerConnection connection;
  int32_t result = 0;
  testing_support::LambdaWorker worker([&] { result = Upload(connection, {&file}); });
  ASSERT_EQ(worker.Create(), wxTHREAD_NO_ERROR);
  ASSERT_EQ(worker.Run(), wxTHREAD_NO_ERROR);
  // Once the object is on its way, the acknowledgement is held back.
  ASSERT_TRUE(testing_support::WaitFor([this] { return CountDataLines("backup2 1 files") == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  worker.RequestStop();
  ASSERT_EQ(worker.Wait(), wxTHREAD_NO_ERROR);
  EXPECT_EQ(result, protocol_result::kResultStopped);
  EXPECT_FALSE(connection.dataSocket);
  EXPECT_EQ(CountDataLines("DONE"), 0u);
}

TEST_F(BatchUploadTest, AWrongPasswordIsTheServersFour) {
  MemoryUploadObject file("C:\\any.bin", 4608, 41);
  ServerConnection connection;
  int64_t sent = 0;
  EXPECT_EQ(UploadBatch(connection, kUser, PasswordBytes("wrong"), kMachine, {&file}, sent, nullptr, nullptr, "client|1"),
            4);
  EXPECT_FALSE(connection.dataSocket);
}

// The user's activity comes from the source the service connects; without
// one the user is idle.
TEST_F(BatchUploadTest, TheUserIsIdleUntilALastInputSourceIsConnected) {
  class ActiveUser : public LastInputSource {
   public:
    uint32_t MillisecondsSinceInput() override { return 20; }
  } active;
  for (const bool connected : {false, true}) {
    SCOPED_TRACE(connected);
    SetLastInputSource(connected ? &active : nullptr);
    MemoryUploadObject file(connected ? "C:\\active.bin" : "C:\\idle.bin", 4608, connected ? 51 : 50);
    BroadcastQueue queue;
    ServerConnection connection;
    const int32_t result = Upload(connection, {&file}, nullptr, &queue);
    SetLastInputSource(nullptr);
    ASSERT_EQ(result, 0);
    const std::vector<int32_t> codes = Codes(queue);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), PipeCode::kSendThrottled), connected ? 1 : 0);
    EXPECT_GE(std::count(codes.begin(), codes.end(), PipeCode::kSendFullSpeed), 1);
  }
}

// Replies that break the protocol end the upload with -253 and close the
// connection; an error line in their place gives its number. Only "OK"
// answers DONE: any other answer may stand for a batch the servers did not
// commit (the test server's fault commits nothing), so none is success.
TEST_F(BatchUploadTest, BrokenRepliesEndTheUploadWithMinus253) {
  MemoryUploadObject file("C:\\broken.bin", 4608, 60);
  const std::string unknown(40, 'a');
  const std::string short39(39, 'b');
  struct Case {
    std::string fault;  // the fault command, its text escaped as the control line carries it
    int32_t expected;
    std::string logged;
  };
  const Case cases[] = {
      {"backup2 reply hello", protocol_result::kResultUnexpectedReply, "E: Invalid backup response: hello"},
      {"backup2 reply backuptime 12x", protocol_result::kResultUnexpectedReply,
       "E: Invalid backuptime format: backuptime 12x"},
      {"backup2 reply backuptime 5\\nabc", protocol_result::kResultUnexpectedReply, "E: Invalid hashlist length: abc"},
      {"backup2 reply backuptime 5\\n40\\n" + short39, protocol_result::kResultUnexpectedReply,
       "E: Invalid object hash requested: " + short39},
      {"backup2 reply backuptime 5\\n44\\n" + file.Hash() + " 12", protocol_result::kResultUnexpectedReply,
       "E: Invalid frag id (12) for object " + file.Hash()},
      {"backup2 reply backuptime 5\\n41\\n" + unknown, protocol_result::kResultUnexpectedReply,
       "E: Servers requested a file (" + unknown + ") not contained in the backup set"},
      {"backup2 reply ERROR:10:over quota", 10, ""},
      // An error line without a code is a failure too.
      {"backup2 reply ERROR: over quota", protocol_result::kResultUnexpectedReply, ""},
      {"DONE reply OKAY", protocol_result::kResultUnexpectedReply, "E: Invalid DONE response: OKAY"},
      {"DONE reply", protocol_result::kResultUnexpectedReply, "E: Invalid DONE response: "},
      {"DONE reply ok", protocol_result::kResultUnexpectedReply, "E: Invalid DONE response: ok"},
      {"DONE reply OK then", protocol_result::kResultUnexpectedReply, "E: Invalid DONE response: OK then"},
      {"DONE reply ERROR:11:commit failed", 11, ""},
  };
  // A manifest on the servers first, so that their hash can be asked for.
  MemoryUploadObject first("C:\\first.bin", 4608, 61);
  ServerConnection before;
  ASSERT_EQ(Upload(before, {&first}), 0);
  const std::string held = ServerHash(before);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    ASSERT_EQ(Control("fault " + c.fault + " times 1"), "ok\n");
    CapturingLog log;
    ServerConnection connection;
    EXPECT_EQ(Upload(connection, {&file}), c.expected);
    EXPECT_FALSE(connection.dataSocket);
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.HasLineStartingWith(c.logged)) << testing::PrintToString(log.LevelledMessages());
    }
    EXPECT_EQ(ServerHash(connection), held) << "the servers committed nothing";
  }
  // Without a fault the same batch is committed.
  ServerConnection connection;
  EXPECT_EQ(Upload(connection, {&file}), 0);
  EXPECT_NE(ServerHash(connection), held);
}

}  // namespace batch_upload_tests
}  // namespace
