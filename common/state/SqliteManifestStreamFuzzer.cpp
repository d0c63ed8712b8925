// Fuzz target of the manifest stream loader: the input is the servers'
// manifest stream, handed out in pieces of a size its first byte picks (a
// network stream hands out what has arrived). Whatever the bytes, a load
// that fails leaves the previous content, and a load that succeeds leaves a
// manifest that answers its queries.
//
// Built with clang -fsanitize=fuzzer this file is a libFuzzer target; the
// shared driver of platform/testing runs it without libFuzzer.
#include "common/state/SqliteManifest.h"
#include "platform/testing/FuzzSupport.h"

#include <wx/stream.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void Check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "manifest stream fuzz check failed: %s\n", what);
  std::abort();
}

class PieceStream : public wxInputStream {
 public:
  PieceStream(const uint8_t* data, size_t size, size_t piece) : m_data(data), m_size(size), m_piece(piece) {}

 protected:
  bool CanRead() const override { return false; }
  size_t OnSysRead(void* buffer, size_t size) override {
    if (m_offset == m_size) {
      m_lasterror = wxSTREAM_EOF;
      return 0;
    }
    const size_t count = std::min({size, m_piece, m_size - m_offset});
    std::memcpy(buffer, m_data + m_offset, count);
    m_offset += count;
    return count;
  }

 private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_piece;
  size_t m_offset = 0;
};

SqliteManifest* g_manifest = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::testing::InitializeFuzzTarget();
  static SqliteManifestRef manifest =
      SqliteManifest::Create(platform::testing::FuzzScratchWindowsPath("manifest.dat"), false);
  Check(manifest->IsOpen(), "the manifest opens");
  g_manifest = manifest.get();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // 1 to 256 bytes a read, or as much as the reader asks for.
  const size_t piece = data[0] == 0 ? SIZE_MAX : data[0];
  const wxString before = g_manifest->GetManifestHash();
  PieceStream stream(data + 1, size - 1, piece);
  if (!g_manifest->LoadFromStream(stream)) {
    Check(g_manifest->GetManifestHash() == before, "a failed load keeps the previous content");
    return 0;
  }
  Check(g_manifest->GetLastLoadWrongSums() >= 0, "the wrong sums are counted");
  // A loaded manifest answers for a name it holds and one it cannot.
  g_manifest->QueryFile("C:\\Users\\ann\\live.txt", 0);
  g_manifest->QueryFile("", 0);
  return 0;
}
