/*
 * Turns the writer records of a VssSession into indented text lines in one file. DumpVssInfo
 * starts the thread and waits for it; Entry enters COM, starts a session and hands each writer
 * record to DumpWriter, which works down through the components to the single file descriptors.
 * The functions share the current line kept in VssInfoOutput: Write adds to it, EndLine sends it
 * to the file. A failed open or write is remembered there and travels back as the thread's exit
 * code and DumpVssInfo's result.
 */
#include "backup/vss/DumpVssInfoThread.h"

#include "backup/vss/VssSession.h"
#include "common/foundation/DataHelpers.h"
#include "common/settings/FileLocations.h"
#include "platform/files.h"
#include "platform/vss.h"

#include <cstdint>

namespace {

// VSS_RESTOREMETHOD_ENUM and VSS_WRITERRESTORE_ENUM, by value.
const char* const kRestoreMethodNames[] = {
    "VSS_RME_UNDEFINED",
    "VSS_RME_RESTORE_IF_NOT_THERE",
    "VSS_RME_RESTORE_IF_CAN_REPLACE",
    "VSS_RME_STOP_RESTORE_START",
    "VSS_RME_RESTORE_TO_ALTERNATE_LOCATION",
    "VSS_RME_RESTORE_AT_REBOOT",
    "VSS_RME_RESTORE_AT_REBOOT_IF_CANNOT_REPLACE",
    "VSS_RME_CUSTOM",
};
// The position in the table is the enum value, so a name may be appended but not moved or left
// out.
const char* const kWriterRestoreNames[] = {
    "VSS_WRE_UNDEFINED",
    "VSS_WRE_NEVER",
    "VSS_WRE_IF_REPLACE_FAILS",
    "VSS_WRE_ALWAYS",
};

// The table's length is deduced from the argument, so a longer table widens the accepted range by
// itself. With the four writer-restore names, 3 gives the last name and 4 gives "[4]".
template <size_t N>
wxString EnumName(const char* const (&names)[N], int32_t value) {
  if (value >= 0 && static_cast<size_t>(value) < N) return names[value];
  return wxString::Format("[%d]", static_cast<int>(value));
}

void Line(VssInfoOutput& out, const wxString& text) {
  out.Write(text);
  out.EndLine();
}

// The label only opens the line; DumpFileDescriptor adds the path and ends it. An empty list
// prints nothing, not even its label.
void DumpDescriptors(VssInfoOutput& out, const char* label, const VssFileDescriptorList& descriptors, int indent) {
  for (const VssFileDescriptor& descriptor : descriptors) {
    out.Write(label);
    DumpFileDescriptor(out, descriptor, indent);
  }
}

}  // namespace

// --- The report's file ---------------------------------------------------------

VssInfoOutput::VssInfoOutput(const wxString& path)
    : m_file(CreateFileW(path.wc_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)) {}

// A file that never opened has no handle to close. Text written since the last EndLine is dropped
// here.
VssInfoOutput::~VssInfoOutput() {
  if (m_file != INVALID_HANDLE_VALUE) CloseHandle(m_file);
}

// The UTF-8 buffer is a temporary that lives until the end of this statement, long enough for its
// bytes to be copied into the line.
void VssInfoOutput::Write(const wxString& text) { m_line += text.utf8_str().data(); }

void VssInfoOutput::EndLine() {
  m_line += '\n';
  // After one failed write no later line is tried, so the file never has a gap with further lines
  // behind it.
  if (IsOk()) {
    DWORD written = 0;
    // A call that succeeds but writes fewer bytes than asked, as on a full disk, counts as a
    // failure too.
    if (!WriteFile(m_file, m_line.data(), static_cast<DWORD>(m_line.size()), &written, nullptr) ||
        written != m_line.size())
      m_failed = true;
  }
  // The line is emptied even when nothing was written; otherwise the whole report would pile up in
  // memory for a file that did not open.
  m_line.clear();
}

// --- The report's blocks ---------------------------------------------------------

wxString RestoreMethodName(int32_t method) { return EnumName(kRestoreMethodNames, method); }

wxString WriterRestoreName(int32_t writerRestore) { return EnumName(kWriterRestoreNames, writerRestore); }

void DumpFileDescriptor(VssInfoOutput& out, const VssFileDescriptor& descriptor, int indent) {
  Line(out, AppendPath(descriptor.path, descriptor.filespec));
  const wxString margin(' ', static_cast<size_t>(indent));
  if (!descriptor.alternateLocation.empty()) Line(out, margin + "Alternate location: " + descriptor.alternateLocation);
  if (descriptor.recursive) Line(out, margin + "Recursive");
}

void DumpComponent(VssInfoOutput& out, const VssComponentRecord& component) {
  Line(out, " Component: " + component.name);
  Line(out, "  Caption: " + component.caption);
  Line(out, "  Logical path: " + component.logicalPath);
  Line(out, wxString("  Selectable: ") + (component.selectable ? "1" : "0"));
  // The details are indented by 4, one more than the three spaces before the labels, so they read
  // as belonging to the file above them.
  DumpDescriptors(out, "   File: ", component.files, 4);
  DumpDescriptors(out, "   Database: ", component.databaseFiles, 4);
  DumpDescriptors(out, "   Log: ", component.logFiles, 4);
}

void DumpWriter(VssInfoOutput& out, const VssWriterRecord& writer) {
  Line(out, "Writer: " + writer.name);
  Line(out, " Writer ID: {" + GuidToString(writer.writerId, false) + "}");
  DumpDescriptors(out, " Exclude file: ", writer.excludeFiles, 2);
  for (const VssComponentRecord& component : writer.components) DumpComponent(out, component);
  const VssRestoreMethod& restore = writer.restoreMethod;
  Line(out, " Restore method: " + RestoreMethodName(restore.method));
  Line(out, "  Writer participation: " + WriterRestoreName(restore.writerRestore));
  if (!restore.service.empty()) Line(out, "  Service to stop: " + restore.service);
  if (!restore.userProcedure.empty()) Line(out, "  User restore procedure: " + restore.userProcedure);
  if (restore.rebootRequired) Line(out, "  Reboot required");
  if (!writer.alternateMappings.empty()) Line(out, "  Alternate mappings:");
  // The empty label puts each mapping's path at the start of its line; only its details are
  // indented.
  DumpDescriptors(out, "", writer.alternateMappings, 3);
}

// --- The thread ----------------------------------------------------------------

bool DumpVssInfo() {
  DumpVssInfoThread thread(GetDataFilePath(kDataDirectory));
  if (thread.Create() != wxTHREAD_NO_ERROR || thread.Run() != wxTHREAD_NO_ERROR) return false;
  // The exit code is a pointer type used as a flag: Entry's 1 arrives as a non-null pointer, its 0
  // as null.
  WorkerThread::ExitCode code = nullptr;
  if (thread.Wait(&code) != wxTHREAD_NO_ERROR) return false;
  return code != nullptr;
}

DumpVssInfoThread::DumpVssInfoThread(const wxString& dataDirectory) : m_dataDirectory(dataDirectory) {}

DumpVssInfoThread::~DumpVssInfoThread() {
  // Entry reads m_dataDirectory, so a thread still running must end before the members are
  // destroyed.
  if (IsAlive()) Wait();
}

WorkerThread::ExitCode DumpVssInfoThread::Entry() {
  // The result is kept because CoUninitialize may only balance a call that succeeded. S_FALSE, for
  // a thread already in COM, is a success and needs balancing as well.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  bool written = false;
  {
    // The session releases its interfaces when it goes, which must happen
    // while this thread is still in COM.
    VssSession session;
    if (session.InitializeForBackup()) {
      // Opening truncates the file, so it waits until the session has started: a failed start
      // leaves the directory as it was.
      VssInfoOutput out(AppendPath(m_dataDirectory, kVssInfoFileName));
      for (const VssWriterRecord& writer : session.GetWriters()) DumpWriter(out, writer);
      // A report that did not reach the disk is no report: the command says
      // so rather than leave the person with an old or empty file.
      written = out.IsOk();
    }
  }
  if (SUCCEEDED(com)) CoUninitialize();
  return reinterpret_cast<ExitCode>(static_cast<uintptr_t>(written ? 1 : 0));
}
