// What the upload needs of one encoded file: its manifest path, the hash
// that names its object on the servers, its record checksum, its patch
// line, its twelve fragment streams with their SHA-1 hashes, and the flag
// the upload sets when the servers refuse it. The encoder's own class
// answers these through an adapter of the layer that owns both.
#pragma once

#include "common/state/PatchInfo.h"

#include <wx/stream.h>
#include <wx/string.h>

#include <cstdint>
#include <vector>

struct HistoryDetail;

class UploadObject {
 public:
  static constexpr int kFragmentCount = 12;

  virtual ~UploadObject() = default;

  virtual wxString GetPath() const = 0;
  // 40 lower-case hex digits.
  virtual wxString GetHash() const = 0;
  // The four bytes of the record checksum, network order.
  virtual const unsigned char* GetCrc() const = 0;
  virtual PatchInfo& GetPatchInfo() = 0;
  // Fragment `index` (0 to 11): a stream that reports its length, can be
  // rewound and read.
  virtual wxInputStream& GetFragment(int index) = 0;
  // The fragment's SHA-1, 40 lower-case hex digits.
  virtual wxString GetFragmentHash(int index) const = 0;
  // The service's own files (left out of the user's file statistics).
  virtual bool IsInternal() const = 0;
  virtual void SetRejected(bool rejected) = 0;
  virtual bool IsRejected() const = 0;
  // The file's record in the detail map the upload is given, when its
  // maker already found it; null: the upload looks it up by path.
  virtual HistoryDetail* GetDetail() const { return nullptr; }
};

// One batch, in order; the caller owns the objects.
typedef std::vector<UploadObject*> UploadBatchList;
