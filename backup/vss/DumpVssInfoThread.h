// The vssinfo report: every shadow-copy writer of the machine with its
// components, file patterns and restore method, written as text into
// "vssinfo.txt" in the data directory. A diagnostic aid: it takes no
// snapshot and changes nothing.
#pragma once

#include "backup/vss/VssWriterRecord.h"
#include "common/foundation/WorkerThread.h"
#include "platform/types.h"

#include <wx/string.h>

#include <cstdint>
#include <string>

// The report's name in the data directory.
constexpr const wchar_t* kVssInfoFileName = L"vssinfo.txt";

// The report's file: text goes out line by line, so every line that was
// ended is on disk even when a later one fails. Lines end with a line feed
// (this system's text files); texts are UTF-8, this system's ANSI code
// page.
class VssInfoOutput {
 public:
  // Opens the file for writing, truncating what it held.
  explicit VssInfoOutput(const wxString& path);
  ~VssInfoOutput();
  VssInfoOutput(const VssInfoOutput&) = delete;
  VssInfoOutput& operator=(const VssInfoOutput&) = delete;

  // More of the current line.
  void Write(const wxString& text);
  // Ends the current line and writes it out.
  void EndLine();
  // True while the file is open and every write reached it.
  bool IsOk() const { return m_file != INVALID_HANDLE_VALUE && !m_failed; }

 private:
  HANDLE m_file;
  std::string m_line;
  bool m_failed = false;
};

// "VSS_RME_..." for VSS_RESTOREMETHOD_ENUM 0 to 7, "[n]" for any other n.
wxString RestoreMethodName(int32_t method);
// "VSS_WRE_..." for VSS_WRITERRESTORE_ENUM 0 to 3, "[n]" for any other n.
wxString WriterRestoreName(int32_t writerRestore);

// The rest of the current line: the descriptor's path and filespec joined;
// then its alternate location and its recursion on lines of their own,
// indented by `indent` spaces.
void DumpFileDescriptor(VssInfoOutput& out, const VssFileDescriptor& descriptor, int indent);
// The component's name, caption, logical path, selectability, then each of
// its files, databases and logs.
void DumpComponent(VssInfoOutput& out, const VssComponentRecord& component);
// One writer's whole block.
void DumpWriter(VssInfoOutput& out, const VssWriterRecord& writer);

// Writes the report on a thread of its own, which enters COM in the
// multithreaded apartment, and waits for it. True when the report was
// written: the writers were read and the whole file reached the disk.
[[nodiscard]] bool DumpVssInfo();

class DumpVssInfoThread : public WorkerThread {
 public:
  explicit DumpVssInfoThread(const wxString& dataDirectory);
  ~DumpVssInfoThread() override;

 protected:
  // 1 on success, 0 on failure.
  ExitCode Entry() override;

 private:
  wxString m_dataDirectory;
};
