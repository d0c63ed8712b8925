// The change-log parser's memory of the journal's file rows: the text of a
// file as the log names it (the volume field followed directly by the path
// field) mapped to the id of its row in changes.dat. Repeated writes to one
// file then cost a lookup here instead of one in the database.
//
// One map per process, living across parses and passes. Every operation of
// the journal writer that deletes file rows empties it, so that no id
// outlives its row. It is read and changed only while a journal writer
// exists, so the change-journal lock that the writer holds guards it; it
// has no lock of its own.
#pragma once

#include "common/foundation/StringHashSet.h"

#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <unordered_map>

class ChangedFileIdCache {
 public:
  // The process's map.
  static ChangedFileIdCache& Instance();

  // The id stored for the key; false when there is none.
  bool Find(const wxString& key, int64_t* id) const;
  void Put(const wxString& key, int64_t id);
  void Remove(const wxString& key);
  void Clear();
  size_t Size() const { return m_ids.size(); }

 private:
  ChangedFileIdCache() = default;

  std::unordered_map<wxString, int64_t, StringHash> m_ids;
};
