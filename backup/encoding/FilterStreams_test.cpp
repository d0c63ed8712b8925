#include "backup/encoding/testing/EncodingTestSupport.h"
#include "backup/encoding/wxLimitedInputStream.h"
#include "backup/encoding/wxPrepareFilterInputStream.h"
#include "backup/encoding/wxRestoreFilterInputStream.h"
#include "common/foundation/WorkerThread.h"
#include "common/testing/LambdaWorker.h"
#include "common/transport/PipeMessage.h"
#include "common/transport/PipeMessageCodes.h"
#include "common/transport/PipeThread.h"
#include "platform/system.h"

#include <gtest/gtest.h>
#include <wx/mstream.h>

#include <string>
#include <vector>

namespace {

using encoding_testing::RandomData;

struct Report {
  int32_t code;
  int64_t bytes;
};

// Every generic message waiting in the queue, oldest first.
std::vector<Report> TakeReports(BroadcastQueue& queue) {
  std::vector<Report> reports;
  while (auto message = queue.Pop()) {
    const auto* generic = dynamic_cast<const PipeMessage*>(message.get());
    if (generic) reports.push_back({generic->GetCode(), generic->GetValue64()});
  }
  return reports;
}

// Reads the stream to its end in reads of `piece` bytes; the reports
// queued after each read go to `perRead`.
std::string ReadAll(wxInputStream& stream, size_t piece, BroadcastQueue& queue,
                    std::vector<std::vector<Report>>* perRead = nullptr) {
  std::string bytes;
  std::string buffer(piece, '\0');
  for (int guard = 0; guard < 100000; ++guard) {
    const size_t got = stream.Read(&buffer[0], piece).LastRead();
    if (perRead) perRead->push_back(TakeReports(queue));
    if (got == 0) break;
    bytes.append(buffer, 0, got);
  }
  return bytes;
}

TEST(wxPrepareFilterInputStream, OneReportForJustOverTheIntervalOnTheReadOfTheLastByte) {
  BroadcastQueue queue;
  const std::string data = RandomData(65537, 1);
  std::vector<std::vector<Report>> perRead;
  {
    wxMemoryInputStream source(data.data(), data.size());
    wxPrepareFilterInputStream filter(source, &queue);
    EXPECT_EQ(filter.GetLength(), 65537);
    EXPECT_EQ(ReadAll(filter, 4096, queue, &perRead), data);
  }
  // Reads 1 to 16 take 65536 bytes, read 17 the last byte.
  for (size_t read = 0; read < perRead.size(); ++read) {
    if (read == 16) {
      ASSERT_EQ(perRead[read].size(), 1u);
      EXPECT_EQ(perRead[read][0].code, PipeCode::kPrepareProgress);
      EXPECT_EQ(perRead[read][0].bytes, 65537);
    } else {
      EXPECT_TRUE(perRead[read].empty()) << read;
    }
  }
  EXPECT_TRUE(TakeReports(queue).empty());  // destruction sends nothing more
}

// Over a longer file every report but the last is just over 64 KiB, the
// last comes from the destruction, and together they are the file.
TEST(wxPrepareFilterInputStream, ReportsAddUpToTheFileWithTheLastAtDestruction) {
  BroadcastQueue queue;
  const std::string data = RandomData(200000, 2);
  std::vector<Report> reports;
  {
    wxMemoryInputStream source(data.data(), data.size());
    wxPrepareFilterInputStream filter(source, &queue);
    EXPECT_EQ(ReadAll(filter, 4096, queue), data);
    reports = TakeReports(queue);
  }
  const std::vector<Report> last = TakeReports(queue);
  ASSERT_EQ(reports.size(), 2u);
  for (const Report& report : reports) EXPECT_EQ(report.bytes, 17 * 4096);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].code, PipeCode::kPrepareProgress);
  EXPECT_EQ(last[0].bytes, 200000 - 2 * 17 * 4096);
}

// A stop request of the encoding thread ends the reading at the next report
// point with a read error.
TEST(wxPrepareFilterInputStream, StopRequestBecomesAReadErrorAtTheNextReport) {
  BroadcastQueue queue;
  const std::string data = RandomData(300000, 3);
  std::string read;
  wxStreamError state = wxSTREAM_NO_ERROR;
  testing_support::RunOnWorker([&] {
    wxMemoryInputStream source(data.data(), data.size());
    wxPrepareFilterInputStream filter(source, &queue);
    WorkerThread::This()->RequestStop();
    read = ReadAll(filter, 4096, queue);
    state = filter.GetLastError();
  });
  EXPECT_EQ(read.size(), 16u * 4096);
  EXPECT_EQ(state, wxSTREAM_READ_ERROR);
}

// Without a queue nothing is sent, and the stream still reads.
TEST(wxPrepareFilterInputStream, WorksWithoutAQueue) {
  BroadcastQueue unused;
  const std::string data = RandomData(100000, 4);
  wxMemoryInputStream source(data.data(), data.size());
  wxPrepareFilterInputStream filter(source, nullptr);
  EXPECT_EQ(ReadAll(filter, 5000, unused), data);
  EXPECT_TRUE(TakeReports(unused).empty());
}

TEST(wxRestoreFilterInputStream, ReportsAtTheIntervalAndAtTheShortRead) {
  struct Case {
    size_t file;
    size_t piece;
    std::vector<int64_t> reports;
  } cases[] = {
      {10, 4096, {10}},
      {65536, 4096, {65536}},                  // the end shows as a short read of 0 bytes
      {70000, 4096, {69632, 70000 - 69632}},   // 17 reads of 4096, then the short one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    BroadcastQueue queue;
    const std::string data = RandomData(c.file, 5);
    std::vector<Report> reports;
    {
      wxMemoryInputStream source(data.data(), data.size());
      wxRestoreFilterInputStream filter(source, &queue, 0, GetTickCount());
      EXPECT_EQ(ReadAll(filter, c.piece, queue), data);
      reports = TakeReports(queue);
    }
    EXPECT_TRUE(TakeReports(queue).empty());  // destruction sends nothing
    ASSERT_EQ(reports.size(), c.reports.size());
    for (size_t i = 0; i < reports.size(); ++i) {
      EXPECT_EQ(reports[i].code, PipeCode::kRestoreProgress);
      EXPECT_EQ(reports[i].bytes, c.reports[i]);
    }
  }
}

TEST(wxRestoreFilterInputStream, StopRequestBecomesAReadError) {
  BroadcastQueue queue;
  const std::string data = RandomData(10000, 6);
  size_t got = 99;
  wxStreamError state = wxSTREAM_NO_ERROR;
  testing_support::RunOnWorker([&] {
    wxMemoryInputStream source(data.data(), data.size());
    wxRestoreFilterInputStream filter(source, &queue, 0, GetTickCount());
    WorkerThread::This()->RequestStop();
    std::string buffer(4096, '\0');
    got = filter.Read(&buffer[0], buffer.size()).LastRead();
    state = filter.GetLastError();
  });
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(state, wxSTREAM_READ_ERROR);
}

TEST(wxLimitedInputStream, DeliversTheLimitAndNoMore) {
  const std::string data = RandomData(1000, 7);
  wxMemoryInputStream source(data.data(), data.size());
  wxLimitedInputStream limited(source, 100);
  EXPECT_EQ(limited.GetLength(), 100);
  BroadcastQueue unused;
  EXPECT_EQ(ReadAll(limited, 33, unused), data.substr(0, 100));
  char byte = 0;
  EXPECT_EQ(limited.Read(&byte, 1).LastRead(), 0u);
  EXPECT_EQ(source.TellI(), 100);  // the parent was not read further
}

TEST(wxLimitedInputStream, SeeksWithinTheWindow) {
  const std::string data = RandomData(1000, 8);
  wxMemoryInputStream source(data.data(), data.size());
  wxLimitedInputStream limited(source, 100, 200);
  char byte = 0;
  ASSERT_EQ(limited.Read(&byte, 1).LastRead(), 1u);
  EXPECT_EQ(byte, data[200]);
  struct Case {
    wxFileOffset offset;
    wxSeekMode mode;
    wxFileOffset result;
    char next;  // the byte read after a successful seek
  } cases[] = {
      {50, wxFromStart, 50, data[250]},
      {10, wxFromCurrent, 61, data[261]},
      {-10, wxFromEnd, 90, data[290]},
      {101, wxFromStart, wxInvalidOffset, 0},
      {60, wxFromCurrent, wxInvalidOffset, 0},
      {101, wxFromEnd, wxInvalidOffset, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << " from " << c.mode);
    const wxFileOffset before = limited.TellI();
    EXPECT_EQ(limited.SeekI(c.offset, c.mode), c.result);
    if (c.result == wxInvalidOffset) {
      EXPECT_EQ(limited.TellI(), before);  // a refused seek leaves the position
      continue;
    }
    ASSERT_EQ(limited.Read(&byte, 1).LastRead(), 1u);
    EXPECT_EQ(byte, c.next);
  }
  // A new window over a seekable parent moves the parent to its start.
  limited.SetLimit(10, 500);
  limited.SeekI(0, wxFromStart);
  ASSERT_EQ(limited.Read(&byte, 1).LastRead(), 1u);
  EXPECT_EQ(byte, data[500]);
}

}  // namespace
