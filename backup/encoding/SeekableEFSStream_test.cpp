#include "backup/encoding/SeekableEFSStream.h"

#include "backup/encoding/testing/EncodingTestSupport.h"
#include "backup/encoding/wxWin32EFSStream.h"
#include "common/testing/CapturingLog.h"
#include "platform/errors.h"

#include <gtest/gtest.h>
#include <wx/mstream.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

namespace {

using encoding_testing::RandomData;
using testing_support::CapturingLog;

// A raw context that exports the given bytes in chunks of the given sizes
// (the last size repeating), optionally failing with an error after some
// chunks, and imports into a string in chunks of its own size.
class FakeRawContext : public EFSRawContext {
 public:
  FakeRawContext(std::string bytes, std::vector<size_t> chunks, int failAfter = -1, DWORD failure = 0)
      : m_bytes(std::move(bytes)), m_chunks(std::move(chunks)), m_failAfter(failAfter), m_failure(failure) {}

  DWORD Export(PFE_EXPORT_FUNC callback, void* context) override {
    ++exports;
    size_t at = 0;
    for (size_t n = 0; at < m_bytes.size(); ++n) {
      if (static_cast<int>(n) == m_failAfter) return m_failure;
      const size_t chunk = std::min(m_chunks[std::min(n, m_chunks.size() - 1)], m_bytes.size() - at);
      std::string copy = m_bytes.substr(at, chunk);
      const DWORD result = callback(reinterpret_cast<LPBYTE>(&copy[0]), context, static_cast<ULONG>(chunk));
      if (result != 0) return result;
      at += chunk;
    }
    return 0;
  }
  DWORD Import(PFE_IMPORT_FUNC callback, void* context) override {
    for (;;) {
      unsigned char buffer[1000];
      ULONG length = sizeof buffer;
      const DWORD result = callback(buffer, context, &length);
      imported.append(reinterpret_cast<char*>(buffer), length);
      if (result != 0) return result;
      if (length == 0) return m_failure;
    }
  }

  std::atomic<int> exports{0};
  std::string imported;

 private:
  std::string m_bytes;
  std::vector<size_t> m_chunks;
  int m_failAfter;
  DWORD m_failure;
};

std::string ReadAll(wxInputStream& stream, size_t piece) {
  std::string bytes;
  std::string buffer(piece, '\0');
  for (;;) {
    const size_t got = stream.Read(&buffer[0], piece).LastRead();
    if (got == 0) break;
    bytes.append(buffer, 0, got);
  }
  return bytes;
}

// Forwards in pieces that straddle the chunks, through far more chunks than
// the ring holds; the length is the raw size once read to the end.
TEST(SeekableEFSStreamTest, ReadsTheExportInOrder) {
  const std::string raw = RandomData(200000, 1);
  for (size_t piece : {1000u, 4096u, 65536u}) {
    SeekableEFSStream stream(new FakeRawContext(raw, {3000, 1, 7000}), true);
    EXPECT_EQ(stream.GetExportedSize(), 0u);
    EXPECT_TRUE(ReadAll(stream, piece) == raw) << piece;
    EXPECT_EQ(stream.GetLastError(), wxSTREAM_EOF);
    EXPECT_EQ(stream.GetExportedSize(), raw.size());
    EXPECT_EQ(stream.GetLength(), static_cast<wxFileOffset>(raw.size()));
    EXPECT_EQ(stream.GetExportsStarted(), 1);
  }
}

// A seek back before the chunk being read restarts the export, and the
// bytes read then are the same; seeks within the chunk and forwards don't.
TEST(SeekableEFSStreamTest, SeeksForwardsCheaplyAndBackwardsByARestart) {
  const std::string raw = RandomData(100000, 2);
  auto* context = new FakeRawContext(raw, {5000});
  SeekableEFSStream stream(context, true);
  char buffer[3000];
  ASSERT_EQ(stream.Read(buffer, 3000).LastRead(), 3000u);
  EXPECT_EQ(std::string(buffer, 3000), raw.substr(0, 3000));

  EXPECT_EQ(stream.SeekI(1000), 1000);  // within the chunk
  ASSERT_EQ(stream.Read(buffer, 3000).LastRead(), 3000u);
  EXPECT_EQ(std::string(buffer, 3000), raw.substr(1000, 3000));
  EXPECT_EQ(stream.SeekI(61234), 61234);  // forwards, dropping chunks
  ASSERT_EQ(stream.Read(buffer, 3000).LastRead(), 3000u);
  EXPECT_EQ(std::string(buffer, 3000), raw.substr(61234, 3000));
  EXPECT_EQ(context->exports.load(), 1);

  EXPECT_EQ(stream.SeekI(2500), 2500);  // backwards: a new export
  EXPECT_EQ(stream.GetPosition(), 2500u);
  ASSERT_EQ(stream.Read(buffer, 3000).LastRead(), 3000u);
  EXPECT_EQ(std::string(buffer, 3000), raw.substr(2500, 3000));
  EXPECT_EQ(context->exports.load(), 2);
  EXPECT_EQ(stream.GetExportsStarted(), 2);

  // Past the end: the end of the data.
  EXPECT_EQ(stream.SeekI(10000000), static_cast<wxFileOffset>(raw.size()));
  EXPECT_EQ(stream.TellI(), static_cast<wxFileOffset>(raw.size()));
  EXPECT_EQ(stream.Read(buffer, 10).LastRead(), 0u);
  EXPECT_EQ(stream.GetLastError(), wxSTREAM_EOF);

  // From the end, once the end is known: a restart, the same bytes.
  EXPECT_EQ(stream.SeekI(-100, wxFromEnd), static_cast<wxFileOffset>(raw.size() - 100));
  EXPECT_EQ(ReadAll(stream, 64), raw.substr(raw.size() - 100));
  EXPECT_EQ(context->exports.load(), 3);
}

// A failed export: logged once, the chunks before it are read, then a read
// error; a seek that needs data past them fails.
TEST(SeekableEFSStreamTest, AFailedExportIsAReadErrorAfterItsChunks) {
  const std::string raw = RandomData(50000, 3);
  CapturingLog log;
  SeekableEFSStream stream(new FakeRawContext(raw, {4000}, 3, ERROR_ACCESS_DENIED), true);
  EXPECT_TRUE(ReadAll(stream, 1000) == raw.substr(0, 12000));
  EXPECT_EQ(stream.GetLastError(), wxSTREAM_READ_ERROR);
  EXPECT_TRUE(log.Contains("SeekableEFSStream: ReadEncryptedFileRaw failed (5)"));
  EXPECT_EQ(stream.SeekI(100), wxInvalidOffset);
}

// Stopping an export whose ring is full, at destruction, ends its thread.
TEST(SeekableEFSStreamTest, DestructionStopsAnExportWaitingForSpace) {
  auto* context = new FakeRawContext(RandomData(1 << 20, 4), {1000});
  {
    SeekableEFSStream stream(context, false);
    char byte;
    ASSERT_EQ(stream.Read(&byte, 1).LastRead(), 1u);
  }
  EXPECT_EQ(context->exports.load(), 1);
  delete context;
}

TEST(wxWin32EFSStreamTest, ExportAndImportWithAndWithoutLimit) {
  const std::string raw = RandomData(10000, 5);
  {
    wxWin32EFSStream stream(new FakeRawContext(raw, {3000}), true);
    wxMemoryOutputStream out;
    stream.ExportTo(out);
    EXPECT_EQ(out.GetLength(), 10000);
    EXPECT_EQ(stream.GetMoved(), 10000u);
    EXPECT_EQ(stream.GetLength(), 10000);
    EXPECT_EQ(stream.wxInputStream::GetLastError(), wxSTREAM_NO_ERROR);
  }
  {
    // A limit ends the transfer with ERROR_OPERATION_ABORTED, no error.
    CapturingLog log;
    wxWin32EFSStream stream(new FakeRawContext(raw, {3000}), true);
    wxMemoryOutputStream out;
    stream.ExportTo(out, 4500);
    EXPECT_EQ(out.GetLength(), 4500);
    EXPECT_EQ(stream.wxInputStream::GetLastError(), wxSTREAM_NO_ERROR);
    EXPECT_FALSE(log.Contains("Failed"));
  }
  {
    auto* context = new FakeRawContext("", {1});
    wxWin32EFSStream stream(context, true);
    wxMemoryInputStream in(raw.data(), raw.size());
    stream.ImportFrom(in, 2500);
    EXPECT_TRUE(context->imported == raw.substr(0, 2500));
    EXPECT_EQ(stream.wxOutputStream::GetLastError(), wxSTREAM_NO_ERROR);
  }
  {
    // Refused as malformed.
    CapturingLog log;
    auto* context = new FakeRawContext("", {1}, -1, ERROR_BAD_FORMAT);
    wxWin32EFSStream stream(context, true);
    wxMemoryInputStream in(raw.data(), raw.size());
    stream.ImportFrom(in);
    EXPECT_TRUE(context->imported == raw);
    EXPECT_TRUE(stream.IsBadFormat());
    EXPECT_EQ(stream.wxOutputStream::GetLastError(), wxSTREAM_WRITE_ERROR);
    EXPECT_TRUE(log.Contains("Failed to write encrypted data: 11"));
  }
  {
    // Plain reads move nothing.
    wxWin32EFSStream stream(new FakeRawContext(raw, {3000}), true);
    char buffer[10];
    EXPECT_EQ(stream.Read(buffer, sizeof buffer).LastRead(), 0u);
    EXPECT_EQ(stream.wxInputStream::GetLastError(), wxSTREAM_READ_ERROR);
    EXPECT_EQ(stream.SeekI(0), wxInvalidOffset);
  }
}

// This platform has no raw form: the system's context answers "not
// supported", as the layer's error.
TEST(wxWin32EFSStreamTest, TheSystemsRawFormIsNotSupported) {
  CapturingLog log;
  {
    wxWin32EFSStream stream(new SystemEFSRawContext("Q:\\file", 0), true);
    wxMemoryOutputStream out;
    stream.ExportTo(out);
    EXPECT_EQ(stream.wxInputStream::GetLastError(), wxSTREAM_READ_ERROR);
  }
  EXPECT_TRUE(log.Contains("Failed to read encrypted data: 50"));
  std::unique_ptr<SeekableEFSStream> seekable = OpenSeekableEFSStream("Q:\\file");
  char byte;
  EXPECT_EQ(seekable->Read(&byte, 1).LastRead(), 0u);
  EXPECT_EQ(seekable->GetLastError(), wxSTREAM_READ_ERROR);
  EXPECT_TRUE(log.Contains("SeekableEFSStream: ReadEncryptedFileRaw failed (50)"));
}

}  // namespace
