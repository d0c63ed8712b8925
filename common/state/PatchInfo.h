// One stored version of one file: a patch line of the backup manifest.
//
// The text forms are a wire format shared with the servers, the send
// stage's patch lists and every file-record sum, so they come out byte for
// byte the same on every machine. Fields are separated by ':'; the times are
// unsigned decimal, the sizes signed decimal (a deletion's file size is -1),
// the hash as it is kept, the attributes in octal without prefix:
//
//   full   backup:mtime:ctime:filesize:compressedsize:hash:patchsize:attribs
//   short         mtime:ctime:filesize:compressedsize:hash:patchsize:attribs
//
// The modification time comes before the creation time in both forms, while
// the constructor takes the creation time first. Narrow text is UTF-8
// whatever the process's locale: a hash of another machine must read and sum
// the same here.
#pragma once

#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <memory>

class PatchInfo {
 public:
  // The longest text either form can take: three 10-digit times, three
  // 20-character sizes, 41 hash bytes, 11 octal digits and 7 separators.
  static constexpr size_t kMaxTextLength = 149;
  // What callers give Format and FormatWide: the text and its terminator.
  static constexpr size_t kTextBufferSize = kMaxTextLength + 1;
  // The most hash bytes the narrow form writes; a longer hash is cut.
  static constexpr size_t kMaxNarrowHashBytes = 41;

  // Every field zero, the hash empty.
  PatchInfo() = default;
  PatchInfo(uint32_t backupTime, uint32_t ctime, uint32_t mtime, int64_t fileSize, int64_t compressedSize,
            const wxString& hash, int64_t patchSize, int32_t attributes);

  uint32_t GetBackupTime() const { return m_backupTime; }
  uint32_t GetCTime() const { return m_ctime; }
  uint32_t GetMTime() const { return m_mtime; }
  int64_t GetFileSize() const { return m_fileSize; }
  int64_t GetCompressedSize() const { return m_compressedSize; }
  wxString GetHash() const { return m_hash; }
  int64_t GetPatchSize() const { return m_patchSize; }
  int32_t GetAttributes() const { return m_attributes; }

  void SetBackupTime(uint32_t backupTime) { m_backupTime = backupTime; }

  // True for a deletion line (file size -1).
  bool IsDeletion() const { return m_fileSize == -1; }

  // Writes the narrow text (the full form with the backup time, else the
  // short form) and its terminator into a buffer of at least
  // kTextBufferSize bytes; the length without the terminator. The hash
  // goes in as UTF-8, at most kMaxNarrowHashBytes of it, cut before a
  // character that would not fit whole.
  size_t Format(char* buffer, bool withBackupTime) const;

  // The same text in wide characters into a buffer of kTextBufferSize
  // characters; the number of characters written, or -1 when the text did
  // not fit (a hash too long), the buffer then holding as much as fits,
  // terminated.
  int FormatWide(wchar_t* buffer, bool withBackupTime) const;

  // Reads a patch line. The text is changed in place (each ':' becomes a
  // NUL), so a caller that needs it unaltered uses it first. Fields are
  // counted by their separators:
  //
  //   8  the full form
  //   7  the short form (backup time 0)
  //   6  backup, mtime, filesize, compressedsize, hash, patchsize
  //      (creation time and attributes 0)
  //   5  mtime, filesize, compressedsize, hash, patchsize (backup time
  //      too 0)
  //
  // Any other count gives none. Numbers are read as far as their digits go
  // (leading white space skipped, 0 when there are none, the largest value
  // when they overflow) and never fail; the hash is taken as it stands.
  static std::unique_ptr<PatchInfo> Parse(char* text);

  // A patch line's fields as Parse reads them, with the hash left as the
  // line's own text (a pointer into it, valid while the text is).
  struct Fields {
    uint32_t backupTime = 0;
    uint32_t ctime = 0;
    uint32_t mtime = 0;
    int64_t fileSize = 0;
    int64_t compressedSize = 0;
    const char* hash = "";
    int64_t patchSize = 0;
    int32_t attributes = 0;
  };
  // Parse for readers that keep the hash in another form and need not
  // convert it to text: the same forms, the same changes to the text; false
  // where Parse gives none.
  [[nodiscard]] static bool ParseFields(char* text, Fields& fields);

 private:
  uint32_t m_backupTime = 0;
  uint32_t m_ctime = 0;
  uint32_t m_mtime = 0;
  int64_t m_fileSize = 0;
  int64_t m_compressedSize = 0;
  wxString m_hash;
  int64_t m_patchSize = 0;
  int32_t m_attributes = 0;
};
