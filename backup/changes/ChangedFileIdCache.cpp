#include "backup/changes/ChangedFileIdCache.h"

ChangedFileIdCache& ChangedFileIdCache::Instance() {
  // Made on first use; the language makes that safe when two threads get
  // there at once.
  static ChangedFileIdCache cache;
  return cache;
}

bool ChangedFileIdCache::Find(const wxString& key, int64_t* id) const {
  const auto found = m_ids.find(key);
  if (found == m_ids.end()) return false;
  *id = found->second;
  return true;
}

void ChangedFileIdCache::Put(const wxString& key, int64_t id) { m_ids[key] = id; }

void ChangedFileIdCache::Remove(const wxString& key) { m_ids.erase(key); }

void ChangedFileIdCache::Clear() { m_ids.clear(); }
