// The Windows system the programs run on: version tests that choose between
// the code paths for Windows 2000, XP / Server 2003 and Vista and later; the
// platform record that server requests send as query parameters; the
// one-line system description of the service's start-up log line; whether
// the system is a server edition; and a reader of a program file's version
// resource.
//
// All queries are stateless. Failures give false or empty results and log
// nothing.
#pragma once

#include "common/foundation/MemoryBuffer.h"
#include "platform/types.h"

#include <wx/stream.h>
#include <wx/string.h>

#include <cstddef>
#include <memory>
#include <vector>

// Windows NT 5.0; false when the version can't be read.
bool IsWindows2000();

// Version 6.0 with service pack 0 or later, as the system's version test
// answers it.
bool IsVistaOrLater();

// A server or domain controller; false when the version can't be read.
bool IsServerOs();

// The platform record: eight 32-bit values in this order. Servers take the
// values by key name (GetPlatformKeyName) with the value texts of
// FormatPlatformValue.
enum PlatformInfoIndex {
  kPlatformInfoPlatform = 0,  // 0 Windows (1 and 2 are other platforms)
  kPlatformInfoArch = 1,      // 0 x86 and anything unlisted, 1 x64, 2 IA64
  kPlatformInfoOs1 = 2,       // major version
  kPlatformInfoOs2 = 3,       // minor version
  kPlatformInfoOs3 = 4,       // build number
  kPlatformInfoOs4 = 5,       // service pack major
  kPlatformInfoOs5 = 6,       // service pack minor
  kPlatformInfoOs6 = 7,       // edition code
  kPlatformInfoCount = 8
};

struct PlatformInfo {
  DWORD values[kPlatformInfoCount];
};

// Called twice: first with no record and a count below 8, which sets the
// count to 8 and returns false; then with a record and a count of 8 or
// more, which fills the record, sets the count to 8 and returns true. A
// null count returns false; so does a null record (after setting the count).
[[nodiscard]] bool GetPlatformInfo(PlatformInfo* info, DWORD* count);

// "platform", "arch", "os1" ... "os6"; "os<index>" for any other index.
wxString GetPlatformKeyName(int index);

// "win"/"mac"/"linux" for the platform, "x86"/"x64"/"IA64"/"PowerPC" for the
// architecture, decimal otherwise.
wxString FormatPlatformValue(int index, DWORD value);

// "Windows Vista Business Edition, 64-bit Service Pack 2 (build 6002)" and
// the like (a fallback form for versions without a name here, Windows 7
// among them); the empty text when the version can't be read. The Linux
// release the layer runs on follows as " [host: ...]", for the log reader;
// the platform record itself stays the emulated Windows one.
wxString GetOsDescription();

// One block of a version resource, with its child blocks.
class VersionInfoNode {
 public:
  // A text block with that key and text value, no binary value (its buffer
  // has the ordinary 1024 bytes of room) and no children.
  VersionInfoNode(const wxString& key, const wxString& textValue);
  VersionInfoNode(const VersionInfoNode&) = delete;
  VersionInfoNode& operator=(const VersionInfoNode&) = delete;

  // Reads the version resource of a program file and parses it into this
  // node.
  [[nodiscard]] bool LoadFromFile(const wxString& path);

  // Parses the bytes from their start.
  [[nodiscard]] bool ParseBuffer(const MemoryBuffer& buffer);

  // Parses one block (and its children) at the stream's position; `consumed`
  // receives the bytes read. The stream position must be on a 4-byte
  // boundary of the resource, since padding is counted from the block's
  // start. On failure the node keeps its former content.
  [[nodiscard]] bool Parse(wxInputStream& stream, size_t& consumed);

  const wxString& GetKey() const { return m_key; }
  bool IsText() const { return m_isText; }
  const wxString& GetTextValue() const { return m_textValue; }
  const MemoryBuffer& GetBinaryValue() const { return m_binaryValue; }
  const std::vector<std::unique_ptr<VersionInfoNode>>& GetChildren() const { return m_children; }

 private:
  // Parse at a nesting depth (the root is 0), which is bounded.
  [[nodiscard]] bool ParseBlock(wxInputStream& stream, size_t& consumed, int depth);

  wxString m_key;
  bool m_isText;
  wxString m_textValue;
  MemoryBuffer m_binaryValue;
  std::vector<std::unique_ptr<VersionInfoNode>> m_children;
};
