#include "common/foundation/StatMachine.h"

ConcreteStatMachine::ConcreteStatMachine() : m_data() {}

WIN32_FILE_ATTRIBUTE_DATA* ConcreteStatMachine::Stat(const wxString& path) {
  if (!GetFileAttributesExW(path.wc_str(), GetFileExInfoStandard, &m_data)) m_data = WIN32_FILE_ATTRIBUTE_DATA();
  return &m_data;
}

WIN32_FILE_ATTRIBUTE_DATA* ConcreteStatMachine::Store(const wxString&, WIN32_FIND_DATAW* findData) {
  // The find record's first 36 bytes are the attribute record (see the
  // header's static_assert): the caller reads it through that view.
  return reinterpret_cast<WIN32_FILE_ATTRIBUTE_DATA*>(findData);
}

WIN32_FILE_ATTRIBUTE_DATA* ConcreteStatMachine::Store(const wxString&, WIN32_FILE_ATTRIBUTE_DATA* data) {
  return data;
}
