// The 12 fragments of one encoding, as the encoders make, fill and check
// them.
//
// A small encoding outside a seed (at most kMemoryFragmentLimit bytes per
// fragment) keeps its fragments in memory while the process's fragments in
// memory stay within kMemoryFragmentBudget: a tree of small files would
// otherwise make, size and delete twelve files for each, which costs far
// more than coding its few bytes. Each reader gives its share of the budget
// back when it is deleted. Every other encoding gets temporary files.
//
// Each file is named by MakeTempFileName (on another volume than the source
// where it can, with room for one fragment), opened for reading and writing
// with delete sharing only and delete-on-close, and sized in advance to the
// expected fragment length. The readers own the handles; the writers handed
// to the Reed-Solomon stream (which gather the small fragment writes) do not,
// so deleting the coder leaves the files open and the readers' deletion
// removes them.
#pragma once

#include "backup/encoding/EncodedFile.h"
#include "common/foundation/MemoryBuffer.h"
#include "common/settings/FileLocations.h"
#include "common/state/PatchInfo.h"
#include "common/state/RdiffSignature.h"

#include <wx/stream.h>
#include <wx/string.h>

#include <cstdint>
#include <memory>
#include <vector>

class FragmentFiles {
 public:
  static constexpr int64_t kMemoryFragmentLimit = 65536;
  static constexpr int64_t kMemoryFragmentBudget = 48ll * 1024 * 1024;

  FragmentFiles() = default;
  FragmentFiles(const FragmentFiles&) = delete;
  FragmentFiles& operator=(const FragmentFiles&) = delete;

  // Makes the 12 fragments of `fragmentSize` bytes each for the source at
  // the path, in memory or as files (above). 0, or -37 when a name, a file or
  // its size could not be had (logged); the files made so far then go with
  // this object.
  [[nodiscard]] int Create(const wxString& sourcePath, int64_t fragmentSize, TempDirList* seedTempDirs);

  // Whether the fragments are held in memory.
  bool InMemory() const { return !m_buffers.empty(); }

  // The bytes the process's fragments in memory hold now.
  static int64_t MemoryInUse();

  // Output streams over the handles (or the memory), not owning them, in
  // fragment order.
  std::vector<std::unique_ptr<wxOutputStream>> MakeWriters() const;

  // Ends each file at its current position and checks that it holds
  // (total + 8) / 9 bytes; every reader is then moved to its start. 0, or
  // 14 on the first file that differs (logged).
  [[nodiscard]] int CheckSizes(int64_t total, const wxString& path);

  // The readers, for the encoded file.
  EncodedFile::FragmentReaders TakeReaders();

 private:
  EncodedFile::FragmentReaders m_readers;
  // The memory the writers fill, shared with the readers; empty for files.
  std::vector<MemoryBuffer> m_buffers;
};

// The encoded file over the fragments' readers, once the patch line (without
// the backup time) has gone into the running record sum `crc`; the signature
// header is kept only with a signature.
std::unique_ptr<EncodedFile> MakeEncodedFile(FragmentFiles& fragments, const wxString& path, const wxString& hash,
                                             const wxArrayString& fragmentHashes, const PatchInfo& patch,
                                             const uint64_t* prepareTime, uint32_t* crc,
                                             std::unique_ptr<wxMemoryStream> signature,
                                             const RdiffSignatureHeader& signatureHeader, const wxString& backupHash);
