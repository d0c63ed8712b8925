/*
 * Fills a real state database with backup runs and restores, loads the unreported ones through
 * HistoryStore, reports them to the test server and compares three views of the outcome: the set
 * of accepted records, the queries the server recorded and the requests it saw. Rows are inserted
 * with times relative to one fixed end time, which makes durations exact and leaves only the
 * elapsed time to be checked as a range. Faults set through Control shape the server's replies for
 * the refusal and stop cases.
 */
#include "backup/protocol/TransferLogReport.h"

#include "backup/protocol/ServerConfigRequest.h"
#include "backup/protocol/testing/TestServerFixture.h"
#include "common/foundation/LocaleNames.h"
#include "common/state/StateDatabase.h"
#include "common/testing/CapturingLog.h"
#include "common/testing/DataDirectory.h"
#include "common/testing/DatabaseFiles.h"
#include "common/testing/LambdaWorker.h"
#include "common/testing/WaitFor.h"
#include "platform/locale.h"
#include "testserver/testing/WireClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {
namespace transfer_log_tests {

using account_request_testing::kUser;
using account_request_testing::PasswordBytes;
using account_request_testing::TestServerClientTest;

std::string Text(int64_t value) { return std::to_string(value); }

int64_t Now() { return wxDateTime::Now().GetValue().GetValue() / 1000; }

// The history of a real state database in Q:\data, reported to the test
// server.
class TransferLogTest : public TestServerClientTest {
 protected:
  void SetUp() override {
    TestServerClientTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be tested
    // for here before going on.
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(testing_support::MakeDataDirectory("data", &data_));
    file_ = std::make_unique<testing_support::DatabaseFile>(data_, "state.dat");
    ASSERT_TRUE(PrepareStateDatabase());
    // An hour back, so that elapsed_since_end is clearly different from 0 and from the durations.
    end_ = Now() - 3600;
  }

  void Run(const std::string& sql) const { testing_support::MakeDatabase(*file_, sql.c_str()); }
  // A backup run that ended an hour ago, with the statistics 1 .. 14 in the
  // order of the history table's columns.
  void AddRun(int64_t id, int32_t result, int reported = 0) const {
    // The start lies 100 seconds before the end, which gives duration=100; files, size and type
    // are 10, 5000 and 1. The rising numbers at the end make a swapped pair of columns visible in
    // the query.
    Run("INSERT INTO history(backup_id,start_date,end_date,result,files,size,type,reported,rate_over_time_min,"
        "rate_over_time_max,rate_over_time_avg,kestra_network_latency,kestra_service_latency,bus_service_latency,"
        "bus_network_latency,bandwidth,scanning_time,files_deleted,first_file_ack_avg,last_file_ack_avg,"
        "send_sleep_time,receive_sleep_time) VALUES(" +
        Text(id) + "," + Text(end_ - 100) + "," + Text(end_) + "," + Text(result) + ",10,5000,1," + Text(reported) +
        ",1,2,3,4,5,6,7,8,9,10,11,12,13,14)");
  }
  void AddDetail(int64_t backupId, const std::string& name, int flags, int64_t patchSize, int64_t prepareTime,
                 int64_t sendTime) const {
    // A name is stored once and shared, so several runs may list the same file; the detail row
    // below finds it by its file_id.
    Run("INSERT INTO history_files(filename) SELECT '" + name +
        "' WHERE NOT EXISTS (SELECT 1 FROM history_files WHERE filename='" + name + "')");
    Run("INSERT INTO history_details(backup_id,file_id,flags,patch_size,file_size,prepare_time,send_time,mtime) "
        "VALUES(" +
        Text(backupId) + ",(SELECT file_id FROM history_files WHERE filename='" + name + "')," + Text(flags) + "," +
        Text(patchSize) + ",1000," + Text(prepareTime) + "," + Text(sendTime) + ",77)");
  }
  // A finished restore of two files, one of them restored.
  void AddRestore(int64_t id) const {
    Run("INSERT INTO restores(restore_id,request_time,start_time,end_time,result,machine_id,machine_alias,"
        "encryption_key,reported,rate_over_time_min,rate_over_time_max,rate_over_time_avg,kestra_network_latency,"
        "internal) VALUES(" +
        Text(id) + "," + Text(end_ - 30) + "," + Text(end_ - 30) + "," + Text(end_) +
        ",0,'m','alias','',0,21,22,23,24,0)");
    // The NULL restore_time marks the second file as not restored. The totals are therefore 2
    // files and 700 + 50 = 750 bytes, of which 1 file and 700 bytes count as transferred.
    Run("INSERT INTO restore_files(restore_id,restore_time,manifest_path,file_size,timestamp,ctime,attributes,"
        "target_path) VALUES(" +
        Text(id) + "," + Text(end_ - 10) + ",'C:\\a',700,1,2,32,'C:\\t\\a'),(" + Text(id) +
        ",NULL,'C:\\b',50,1,2,32,'C:\\t\\b')");
  }

  HistoryEntrySlots Unreported() {
    HistoryStore store;
    HistoryEntrySlots slots;
    store.LoadHistory(HistoryStore::kUnreported, HistoryStore::kAll, HistorySort(), slots);
    return slots;
  }

  ReportedRecordSet Report() {
    // A fresh connection for each report, so that nothing carries over from an earlier one.
    ServerConnection connection;
    ReportedRecordSet reported;
    ReportTransferLog(connection, kUser, PasswordBytes(), "M1", Unreported(), reported);
    return reported;
  }

  // The queries the server recorded, in order.
  std::vector<std::string> Recorded() {
    std::vector<std::string> queries;
    // The server's dump names the user by the SHA-1 digest, as in the credential. Each matching
    // line holds the query after this prefix, without the question mark, up to the line end.
    const std::string prefix = "record log_transfer " + testserver_testing::Sha1HexOf(kUser) + " M1 ";
    const std::string dump = Control("dump");
    for (size_t at = dump.find(prefix); at != std::string::npos; at = dump.find(prefix, at + 1))
      queries.push_back(dump.substr(at + prefix.size(), dump.find('\n', at) - at - prefix.size()));
    return queries;
  }
  size_t LogTransferRequests() const {
    size_t count = 0;
    // Adds 1 for a line that contains the path and 0 otherwise. This counts requests the server
    // saw, including those it answered with a fault.
    for (const std::string& line : Requests()) count += line.find("/client/log_transfer?") != std::string::npos;
    return count;
  }

  // What every record ends with.
  static std::string Tail(const std::string& rates) {
    // Platform, locale and country differ between machines, so the expected text is built with the
    // same functions the report uses.
    return PlatformQuery().ToStdString() + "&user_locale=" + LcidToLocaleName(GetUserDefaultLCID()).ToStdString() +
           "&country_code=" + GetUserRegionCode().ToStdString() + rates;
  }
  // The query with its elapsed_since_end value checked and taken out.
  std::string WithoutElapsed(const std::string& query) const {
    const std::string key = "&elapsed_since_end=";
    const size_t at = query.find(key);
    if (at == std::string::npos) return query;
    const size_t end = query.find('&', at + 1);
    const int64_t elapsed = std::stoll(query.substr(at + key.size(), end - at - key.size()));
    // The clock moves on between the report and this check, so the value may lie up to 60 seconds
    // below the present difference, but never above it.
    EXPECT_GE(elapsed, Now() - end_ - 60);
    EXPECT_LE(elapsed, Now() - end_);
    // `end` is the position of the next ampersand, so the following key keeps its separator.
    return query.substr(0, at) + query.substr(end);
  }

  std::string data_;
  std::unique_ptr<testing_support::DatabaseFile> file_;
  int64_t end_ = 0;
};

TEST_F(TransferLogTest, OneRequestPerUnreportedRecordWithItsStatisticsAndTheTakenOnesFlagged) {
  AddRun(1, -9);
  // Three files with overlapping flags give each sum its own value. Flag 2 is on the first and
  // third: 2 files, 100 + 300 = 400 bytes. Flag 1 is on the first two: 300 bytes. Flag 4 is on the
  // last two: 500 bytes, and taking off the third, which also has 0x20, leaves 1 file and 200
  // bytes. The times add up to 5 + 11 + 17 = 33 and 7 + 13 + 19 = 39.
  AddDetail(1, "C:\\sent.txt", 0x1 | 0x2, 100, 5, 7);
  AddDetail(1, "C:\\whole.txt", 0x1 | 0x4, 200, 11, 13);
  AddDetail(1, "C:\\known.txt", 0x2 | 0x4 | 0x20, 300, 17, 19);
  AddRun(2, 0, 1);  // reported already
  AddRestore(3);

  testing_support::CapturingLog log(testing_support::CapturingLog::kVerbose);
  const ReportedRecordSet reported = Report();
  // Pairs of type and id: the backup is type 1 with id 1, the restore type 4 with id 3.
  EXPECT_EQ(reported, (ReportedRecordSet{{1, 1}, {4, 3}}));

  const std::vector<std::string> queries = Recorded();
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(WithoutElapsed(queries[0]),
            "machineid=M1&duration=100&type=1&result=4294967287&files=10&size=5000&files_transferred=2"
            "&size_transferred=400&files_encoded=2&size_encoded=300&full_files_encoded=2&full_size_encoded=500"
            "&full_files_transfered=1&full_size_transfered=200&files_deleted=10&kestra_service_latency=5"
            "&bus_service_latency=6&bus_network_latency=7&band_width=8&total_scan_time=9&total_prepare_time=33"
            "&total_send_time=39&first_file_ack_avg=11&last_file_ack_avg=12&send_sleep_time=13"
            "&receive_sleep_time=14" +
                Tail("&data_transfer_rate_min=1&data_transfer_rate_max=2&data_transfer_rate_avg=3"
                     "&kestra_network_latency=4"));
  // A restore: its files and the restored ones, the rates and the network
  // latency, none of the backup's own keys.
  EXPECT_EQ(WithoutElapsed(queries[1]),
            "machineid=M1&duration=30&type=4&result=0&files=2&size=750&files_transferred=1&size_transferred=700" +
                Tail("&data_transfer_rate_min=21&data_transfer_rate_max=22&data_transfer_rate_avg=23"
                     "&kestra_network_latency=24"));
  EXPECT_TRUE(log.Contains("LogTransfered: /client/log_transfer?machineid=M1&duration=100&"));

  HistoryStore store;
  // The report itself leaves the database as it was. Passing its set on to FlagReported is the
  // caller's step, and only after it does the history have nothing left to report.
  HistoryEntryIds ids(reported.begin(), reported.end());
  store.FlagReported(ids);
  EXPECT_TRUE(Unreported().empty());
}

TEST_F(TransferLogTest, OnlyAnEmpty200BodyMarksARecordReported) {
  for (int64_t id = 1; id <= 4; ++id) AddRun(id, 0);
  // Each fault serves one request and is then used up, so the three spoil the records 1 to 3 in
  // turn and record 4 gets the normal reply.
  Control("fault log_transfer body OK times 1");
  Control("fault log_transfer status 503 times 1");
  Control("fault log_transfer body ERROR: INVALID PASSWORD times 1");
  // Three replies that are not an empty 200 body, then one that is.
  const ReportedRecordSet reported = Report();
  EXPECT_EQ(reported, (ReportedRecordSet{{1, 4}}));
  // All four were sent: a refused record does not end the loop.
  EXPECT_EQ(LogTransferRequests(), 4u);
}

TEST_F(TransferLogTest, NothingUnreportedSendsNothing) {
  AddRun(1, 0, 1);
  EXPECT_TRUE(Report().empty());
  EXPECT_EQ(LogTransferRequests(), 0u);
}

TEST_F(TransferLogTest, AnUnreachableServerLeavesEveryRecordUnreported) {
  AddRun(1, 0);
  AddRestore(2);
  // The rows live in the local database, so they remain readable after the server is gone.
  EXPECT_EQ(0, server_->Terminate());
  server_.reset();
  EXPECT_TRUE(Report().empty());
  EXPECT_EQ(Unreported().size(), 2u);
}

TEST_F(TransferLogTest, AStopDuringTheReportEndsItWithinOneRecord) {
  for (int64_t id = 1; id <= 4; ++id) AddRun(id, 0);
  HistoryEntrySlots entries = Unreported();
  ASSERT_EQ(entries.size(), 4u);
  // Every reply is held long enough for the stop to arrive while the first
  // one is awaited.
  Control("fault log_transfer delay 3000");
  ReportedRecordSet reported;
  // The report looks for a stop request on the thread it runs on, so it needs a worker that can be
  // told to stop.
  testing_support::LambdaWorker worker([&] {
    ServerConnection connection;
    ReportTransferLog(connection, kUser, PasswordBytes(), "M1", entries, reported);
  });
  ASSERT_EQ(worker.Create(), wxTHREAD_NO_ERROR);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(worker.Run(), wxTHREAD_NO_ERROR);
  // Stopping before the first request is out would end the loop without sending anything, and the
  // count of 1 below would fail.
  ASSERT_TRUE(testing_support::WaitFor([&] { return LogTransferRequests() == 1; }));
  worker.RequestStop();
  // The worker must have ended before `reported` is read here, since it writes into that set
  // without a lock.
  ASSERT_EQ(worker.Wait(), wxTHREAD_NO_ERROR);
  // The clock started before the worker ran, so a total below the 3000 ms delay means that even
  // the first reply was not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3000));
  EXPECT_EQ(LogTransferRequests(), 1u);
  // The exchange that was cut short does not count as taken, so its record stays due for the next
  // run.
  EXPECT_TRUE(reported.empty());
}

}  // namespace transfer_log_tests
}  // namespace
