// Operations of the feed, spelled as the tests use them, and the log lines
// they should give on the test volume at the test clock's time.
#pragma once

#include "filter/DriverLogRecord.h"
#include "filter/OperationFeed.h"
#include "filter/testing/FilterFixture.h"

#include <string>

namespace filter_testing {

// The disposition is what the caller asked for, the information and status what the open came to;
// a failed open is built by passing its status.
inline FilterOperation Create(ULONG_PTR id, const char* name, ULONG disposition, ULONG_PTR information,
                              NTSTATUS status = STATUS_SUCCESS) {
  FilterOperation op;
  op.majorFunction = IRP_MJ_CREATE;
  op.fileObject = id;
  op.fileName = U16(name);
  op.createDisposition = disposition;
  op.completionInformation = information;
  op.completionStatus = status;
  return op;
}

inline FilterOperation Write(ULONG_PTR id, LONGLONG offset, ULONG length) {
  FilterOperation op;
  op.majorFunction = IRP_MJ_WRITE;
  op.fileObject = id;
  op.offset = offset;
  op.length = length;
  return op;
}

// Delete and Rename start from this one with a size of 0 and add their own field.
inline FilterOperation SetInformation(ULONG_PTR id, FILE_INFORMATION_CLASS informationClass, LONGLONG size) {
  FilterOperation op;
  op.majorFunction = IRP_MJ_SET_INFORMATION;
  op.fileObject = id;
  op.informationClass = informationClass;
  op.newSize = size;
  return op;
}

// With FALSE it is still a disposition request, one that carries a cleared delete flag.
inline FilterOperation Delete(ULONG_PTR id, BOOLEAN deleteFile) {
  FilterOperation op = SetInformation(id, FileDispositionInformation, 0);
  op.deleteFile = deleteFile;
  return op;
}

inline FilterOperation Rename(ULONG_PTR id, const char* target) {
  FilterOperation op = SetInformation(id, FileRenameInformation, 0);
  op.renameTarget = U16(target);
  return op;
}

// The path, not a major function, marks this as fast I/O; pass FALSE as the answer for a call that
// was not handled.
inline FilterOperation FastIo(ULONG_PTR id, ULONG operation, LONGLONG offset, ULONG length, BOOLEAN answer = TRUE) {
  FilterOperation op;
  op.path = FilterOperation::Path::kFastIo;
  op.fileObject = id;
  op.fastIoOperation = operation;
  op.offset = offset;
  op.length = length;
  op.fastIoAnswer = answer;
  return op;
}

// Carries a page protection but sets no offset or length.
inline FilterOperation SectionSync(ULONG_PTR id, ULONG protection) {
  FilterOperation op;
  op.path = FilterOperation::Path::kSectionSync;
  op.fileObject = id;
  op.pageProtection = protection;
  return op;
}

// Changes its own copy and returns it, so a test can adjust one field inside an expression. T is
// deduced from both arguments, so a captureless lambda needs a unary plus, or T spelled out, to be
// accepted.
template <typename T>
T With(T op, void (*change)(T&)) {
  change(op);
  return op;
}

// "time|volume|path|rest\n" at the test clock.
inline std::string Line(const std::string& path, const std::string& rest) {
  return std::to_string(kTestTime) + "|" + kVolume + "|" + path + "|" + rest + "\n";
}

}  // namespace filter_testing
