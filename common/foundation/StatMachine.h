// The file attribute provider: how rule evaluation and the scans of backup
// sets ask for the attributes, size and times of files, so that the same
// scan code runs against the file system (ConcreteStatMachine, the
// service's scans) or against a cache that remembers what it has seen (the
// configurator's StatCache).
//
// The record is the system's file-attribute record. A directory
// enumeration's record (WIN32_FIND_DATAW) begins with the same 36 bytes, so
// a walk hands each entry's record to Store and a caching provider needs no
// second query for the path. Attributes 0 mean "no such file" to callers.
#pragma once

#include "platform/files.h"

#include <wx/string.h>

#include <cstddef>

// What lets a find record stand for an attribute record.
static_assert(offsetof(WIN32_FIND_DATAW, dwFileAttributes) == offsetof(WIN32_FILE_ATTRIBUTE_DATA, dwFileAttributes) &&
                  offsetof(WIN32_FIND_DATAW, ftCreationTime) == offsetof(WIN32_FILE_ATTRIBUTE_DATA, ftCreationTime) &&
                  offsetof(WIN32_FIND_DATAW, ftLastAccessTime) ==
                      offsetof(WIN32_FILE_ATTRIBUTE_DATA, ftLastAccessTime) &&
                  offsetof(WIN32_FIND_DATAW, ftLastWriteTime) == offsetof(WIN32_FILE_ATTRIBUTE_DATA, ftLastWriteTime) &&
                  offsetof(WIN32_FIND_DATAW, nFileSizeHigh) == offsetof(WIN32_FILE_ATTRIBUTE_DATA, nFileSizeHigh) &&
                  offsetof(WIN32_FIND_DATAW, nFileSizeLow) == offsetof(WIN32_FILE_ATTRIBUTE_DATA, nFileSizeLow) &&
                  sizeof(WIN32_FILE_ATTRIBUTE_DATA) == 36,
              "a directory-enumeration record begins with the attribute record");

// The provider interface. The operations are declared in the design's slot
// order (Clear, Stat, the two Stores, Lock, Unlock) and the destructor last,
// so the six keep slots 0 to 5.
class StatMachine {
 public:
  // Forgets everything remembered.
  virtual void Clear() {}
  // The attribute record of the path; never null. A query that fails reads
  // as a record of zeros.
  virtual WIN32_FILE_ATTRIBUTE_DATA* Stat(const wxString& path) = 0;
  // Offers the record a directory enumeration found for the path; returns
  // the record the provider holds for the path.
  virtual WIN32_FILE_ATTRIBUTE_DATA* Store(const wxString& path, WIN32_FIND_DATAW* findData) = 0;
  // The same for an attribute record.
  virtual WIN32_FILE_ATTRIBUTE_DATA* Store(const wxString& path, WIN32_FILE_ATTRIBUTE_DATA* data) = 0;
  // Bracket a series of calls from one pass of a scan; a caching provider
  // shared by threads serialises the passes with them. Callers unlock also
  // when a pass stops early because it was cancelled.
  virtual void Lock() {}
  virtual void Unlock() {}

  virtual ~StatMachine() = default;

  // Whether the provider keeps the records a walk hands it, so a walk must
  // hand it whole ones (sizes and times); one that keeps nothing lets the
  // walk read only the entries' kinds from the directory, which spares a
  // look at every file. After the destructor, so the six keep their slots.
  virtual bool KeepsRecords() const { return true; }
};

// Asks the file system every time and remembers nothing. Its one record is
// overwritten by each Stat, so one provider serves one thread at a time;
// each scan makes its own.
class ConcreteStatMachine : public StatMachine {
 public:
  ConcreteStatMachine();

  // Valid until the next Stat on this provider.
  WIN32_FILE_ATTRIBUTE_DATA* Stat(const wxString& path) override;
  // Both return the record they were given, unchanged.
  WIN32_FILE_ATTRIBUTE_DATA* Store(const wxString& path, WIN32_FIND_DATAW* findData) override;
  WIN32_FILE_ATTRIBUTE_DATA* Store(const wxString& path, WIN32_FILE_ATTRIBUTE_DATA* data) override;
  bool KeepsRecords() const override { return false; }

 private:
  WIN32_FILE_ATTRIBUTE_DATA m_data;
};
