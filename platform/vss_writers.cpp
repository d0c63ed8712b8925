// The writers: descriptor documents read and written with wxXmlDocument,
// the writer folders, and the metadata objects over a writer with their
// components and file descriptors.
#include "platform/diagnostics.h"
#include "platform/paths.h"
#include "platform/unicode.h"
#include "platform/vss.h"
#include "platform/vss_internal.h"

#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/xml/xml.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

namespace {

using platform::vss::ComponentSpec;
using platform::vss::FileSpec;
using platform::vss::WriterSpec;

// These names are shared by ReadWriter, ReadComponent and WriteWriterDescriptor, so changing one
// changes what is written and also makes documents that use the old name fail to load. The
// comparison with an element's name is case-sensitive.
constexpr const char* kRootElement = "WRITER_METADATA";
constexpr const char* kComponentElement = "COMPONENT";
constexpr const char* kIncludeElement = "INCLUDE_FILES";
constexpr const char* kExcludeElement = "EXCLUDE_FILES";
constexpr const char* kFileElement = "FILE_LIST";
constexpr const char* kDatabaseElement = "DATABASE_FILES";
constexpr const char* kLogElement = "DATABASE_LOGFILES";
constexpr const char* kRestoreElement = "RESTORE_METHOD";
constexpr const char* kMappingElement = "ALTERNATE_LOCATION_MAPPING";
constexpr const char* kDescriptorExtension = ".xml";
// Followed by the file's path and why it is no descriptor.
constexpr const char* kSkippedDescriptor = "vss: skipping the writer descriptor ";
// Descriptors are a few kilobytes; anything far larger is no descriptor.
constexpr std::streamoff kMaxDescriptorBytes = 1 << 20;

// One row of a table that pairs an enum value with its spelling in the document. DescriptorChoice
// searches a table by name when reading and NameOf searches it by value when writing, so one row
// serves both directions.
template <typename Enum>
struct VssNamed {
  Enum value;
  const char* name;
};

// The first row doubles as NameOf's answer for a value that matches no row, so UNDEFINED has to
// stay first here and in kSources.
const VssNamed<VSS_USAGE_TYPE> kUsages[] = {
    {VSS_UT_UNDEFINED, "UNDEFINED"},   {VSS_UT_BOOTABLESYSTEMSTATE, "BOOTABLESYSTEMSTATE"},
    {VSS_UT_SYSTEMSERVICE, "SYSTEMSERVICE"}, {VSS_UT_USERDATA, "USERDATA"},
    {VSS_UT_OTHER, "OTHER"},
};
const VssNamed<VSS_SOURCE_TYPE> kSources[] = {
    {VSS_ST_UNDEFINED, "UNDEFINED"},
    {VSS_ST_TRANSACTEDDB, "TRANSACTEDDB"},
    {VSS_ST_NONTRANSACTEDDB, "NONTRANSACTEDDB"},
    {VSS_ST_OTHER, "OTHER"},
};
// There is no undefined row here: a missing type attribute is read as VSS_CT_FILEGROUP by
// ReadComponent, while NameOf would write a value outside the table as "database", the first row.
const VssNamed<VSS_COMPONENT_TYPE> kComponentTypes[] = {
    {VSS_CT_DATABASE, "database"},
    {VSS_CT_FILEGROUP, "filegroup"},
};
// The restore tables spell the full enumerator name, prefix included, whereas the usage and source
// tables leave the prefix off. The spelling is the document format, so it must not be unified.
const VssNamed<VSS_RESTOREMETHOD_ENUM> kRestoreMethods[] = {
    {VSS_RME_UNDEFINED, "VSS_RME_UNDEFINED"},
    {VSS_RME_RESTORE_IF_NOT_THERE, "VSS_RME_RESTORE_IF_NOT_THERE"},
    {VSS_RME_RESTORE_IF_CAN_REPLACE, "VSS_RME_RESTORE_IF_CAN_REPLACE"},
    {VSS_RME_STOP_RESTORE_START, "VSS_RME_STOP_RESTORE_START"},
    {VSS_RME_RESTORE_TO_ALTERNATE_LOCATION, "VSS_RME_RESTORE_TO_ALTERNATE_LOCATION"},
    {VSS_RME_RESTORE_AT_REBOOT, "VSS_RME_RESTORE_AT_REBOOT"},
    {VSS_RME_RESTORE_AT_REBOOT_IF_CANNOT_REPLACE, "VSS_RME_RESTORE_AT_REBOOT_IF_CANNOT_REPLACE"},
    {VSS_RME_CUSTOM, "VSS_RME_CUSTOM"},
};
const VssNamed<VSS_WRITERRESTORE_ENUM> kWriterRestores[] = {
    {VSS_WRE_UNDEFINED, "VSS_WRE_UNDEFINED"},
    {VSS_WRE_NEVER, "VSS_WRE_NEVER"},
    {VSS_WRE_IF_REPLACE_FAILS, "VSS_WRE_IF_REPLACE_FAILS"},
    {VSS_WRE_ALWAYS, "VSS_WRE_ALWAYS"},
};

// A problem with the document, with what the reader should say.
struct BadDocument {
  std::string reason;
};

std::wstring DescriptorText(const wxString& text) { return text.ToStdWstring(); }
wxString Wx(const std::wstring& text) { return wxString(text); }

// The fallback applies only when the attribute is absent. One that is present but empty yields an
// empty string, so filespec="" stays empty and does not become "*".
std::wstring DescriptorAttribute(const wxXmlNode* node, const char* name, const std::wstring& fallback = std::wstring()) {
  wxString value;
  return node->GetAttribute(name, &value) ? DescriptorText(value) : fallback;
}

// An absent attribute gives the fallback, but a present one must be one of the six spellings
// exactly. "Yes" or an empty value throws and so rejects the whole document, rather than being
// taken silently for the default.
bool DescriptorFlag(const wxXmlNode* node, const char* name, bool fallback) {
  wxString value;
  if (!node->GetAttribute(name, &value)) return fallback;
  if (value == "yes" || value == "true" || value == "1") return true;
  if (value == "no" || value == "false" || value == "0") return false;
  throw BadDocument{std::string(name) + "=\"" + value.ToStdString() + "\" is neither yes nor no"};
}

// The array is taken by reference so that N is deduced and the loop covers the whole table without
// a separate count.
template <typename Enum, size_t N>
Enum DescriptorChoice(const wxXmlNode* node, const char* name, const VssNamed<Enum> (&table)[N], Enum fallback) {
  wxString value;
  if (!node->GetAttribute(name, &value)) return fallback;
  // Case is ignored here, unlike in DescriptorFlag: usage="userdata" matches the row USERDATA and
  // gives VSS_UT_USERDATA. A present value that matches no row is an error, not the fallback.
  for (const auto& row : table)
    if (value.IsSameAs(row.name, false)) return row.value;
  throw BadDocument{std::string(name) + "=\"" + value.ToStdString() + "\" is no known value"};
}

// The reverse of DescriptorChoice. It cannot fail: a value without a row gets the name of row 0,
// which makes the order of each table matter.
template <typename Enum, size_t N>
const char* NameOf(Enum value, const VssNamed<Enum> (&table)[N]) {
  for (const auto& row : table)
    if (row.value == value) return row.name;
  return table[0].name;
}

// The fallback is used only for an optional attribute that is absent. One that is present but
// malformed throws even when it is optional.
VSS_ID DescriptorGuid(const wxXmlNode* node, const char* name, bool required, const VSS_ID& fallback) {
  wxString value;
  if (!node->GetAttribute(name, &value)) {
    if (required) throw BadDocument{std::string("no ") + name};
    return fallback;
  }
  VSS_ID guid{};
  if (!platform::vss::ParseGuid(DescriptorText(value), guid))
    throw BadDocument{std::string(name) + "=\"" + value.ToStdString() + "\" is no GUID"};
  return guid;
}

FileSpec ReadFileSpec(const wxXmlNode* node) {
  FileSpec file;
  file.path = DescriptorAttribute(node, "path");
  file.filespec = DescriptorAttribute(node, "filespec", L"*");
  file.alternateLocation = DescriptorAttribute(node, "alternateLocation");
  file.recursive = DescriptorFlag(node, "recursive", false);
  // A missing path and path="" both arrive here as an empty string, so one check rejects both. The
  // element's name goes into the reason because several kinds of element are read by this
  // function.
  if (file.path.empty()) throw BadDocument{std::string(node->GetName().ToStdString()) + " without a path"};
  return file;
}

// Reads one component and its file lists. Attributes other than the name have defaults: a bare
// component with only a name becomes a selectable file group that is not selectable for restore
// and has empty lists.
ComponentSpec ReadComponent(const wxXmlNode* node) {
  ComponentSpec component;
  component.type = DescriptorChoice(node, "type", kComponentTypes, VSS_CT_FILEGROUP);
  component.logicalPath = DescriptorAttribute(node, "logicalPath");
  component.name = DescriptorAttribute(node, "name");
  if (component.name.empty()) throw BadDocument{"a component without a name"};
  component.caption = DescriptorAttribute(node, "caption");
  component.restoreMetadata = DescriptorFlag(node, "restoreMetadata", false);
  component.notifyOnBackupComplete = DescriptorFlag(node, "notifyOnBackupComplete", false);
  component.selectable = DescriptorFlag(node, "selectable", true);
  component.selectableForRestore = DescriptorFlag(node, "selectableForRestore", false);
  for (const wxXmlNode* child = node->GetChildren(); child; child = child->GetNext()) {
    // Whitespace between elements and comments are nodes too; without this check they would end in
    // the unknown-element error below.
    if (child->GetType() != wxXML_ELEMENT_NODE) continue;
    const wxString name = child->GetName();
    if (name == kFileElement) {
      component.files.push_back(ReadFileSpec(child));
    } else if (name == kDatabaseElement) {
      component.databaseFiles.push_back(ReadFileSpec(child));
    } else if (name == kLogElement) {
      component.logFiles.push_back(ReadFileSpec(child));
    } else {
      // Unknown elements are refused rather than ignored, so a misspelt file list cannot quietly
      // drop files from the component.
      throw BadDocument{"unknown element " + name.ToStdString() + " in a component"};
    }
  }
  return component;
}

// Fills the writer from the root element and throws BadDocument at the first problem, which can
// leave the writer half filled. ParseWriterDescriptor therefore passes a local one and copies it
// out only after a full read.
void ReadWriter(const wxXmlNode* root, WriterSpec& writer) {
  if (root->GetName() != kRootElement) throw BadDocument{"the root element is not " + std::string(kRootElement)};
  writer.writerId = DescriptorGuid(root, "writerId", true, GUID_NULL);
  // Must follow the line above: a document without an instanceId uses the writerId just read as
  // its instance.
  writer.instanceId = DescriptorGuid(root, "instanceId", false, writer.writerId);
  writer.name = DescriptorAttribute(root, "name");
  if (writer.name.empty()) throw BadDocument{"the writer has no name"};
  writer.usage = DescriptorChoice(root, "usage", kUsages, VSS_UT_UNDEFINED);
  writer.source = DescriptorChoice(root, "source", kSources, VSS_ST_UNDEFINED);
  bool restoreSeen = false;
  for (const wxXmlNode* child = root->GetChildren(); child; child = child->GetNext()) {
    if (child->GetType() != wxXML_ELEMENT_NODE) continue;
    const wxString name = child->GetName();
    if (name == kComponentElement) {
      writer.components.push_back(ReadComponent(child));
    } else if (name == kIncludeElement) {
      writer.includeFiles.push_back(ReadFileSpec(child));
    } else if (name == kExcludeElement) {
      writer.excludeFiles.push_back(ReadFileSpec(child));
    } else if (name == kMappingElement) {
      writer.alternateMappings.push_back(ReadFileSpec(child));
    } else if (name == kRestoreElement && !restoreSeen) {
      restoreSeen = true;
      writer.restoreMethod = DescriptorChoice(child, "method", kRestoreMethods, VSS_RME_UNDEFINED);
      writer.service = DescriptorAttribute(child, "service");
      writer.userProcedure = DescriptorAttribute(child, "userProcedure");
      writer.writerRestore = DescriptorChoice(child, "writerRestore", kWriterRestores, VSS_WRE_UNDEFINED);
      writer.rebootRequired = DescriptorFlag(child, "rebootRequired", false);
    } else {
      throw BadDocument{"unexpected element " + name.ToStdString()};
    }
  }
}

// Builds a detached node that the caller must attach to a parent, which then owns it. The
// alternate location is written only when there is one; reading its absence gives the same empty
// string back.
wxXmlNode* FileNode(const char* element, const FileSpec& file) {
  wxXmlNode* node = new wxXmlNode(wxXML_ELEMENT_NODE, element);
  node->AddAttribute("path", Wx(file.path));
  node->AddAttribute("filespec", Wx(file.filespec));
  if (!file.alternateLocation.empty()) node->AddAttribute("alternateLocation", Wx(file.alternateLocation));
  node->AddAttribute("recursive", file.recursive ? "yes" : "no");
  return node;
}

const char* YesNo(bool value) { return value ? "yes" : "no"; }

// Appends children in document order (wxXmlNode::AddChild would walk the
// list each time; the lists are short, but the order is what matters).
void AddChildren(wxXmlNode* parent, const char* element, const std::vector<FileSpec>& files) {
  for (const FileSpec& file : files) parent->AddChild(FileNode(element, file));
}

// Returns the whole file as bytes, with ok telling failure from success. An empty result alone
// would be ambiguous: an empty file is read successfully and is rejected later by the parser, with
// a different reason.
std::string ReadDescriptorFile(const std::string& path, bool& ok) {
  ok = false;
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::string();
  file.seekg(0, std::ios::end);
  // tellg gives -1 when the stream has failed, which the next line catches before the size is used
  // for an allocation. A file of exactly 1048576 bytes is still accepted.
  const std::streamoff size = file.tellg();
  if (size < 0 || size > kMaxDescriptorBytes) return std::string();
  file.seekg(0);
  std::string bytes(static_cast<size_t>(size), '\0');
  if (!file.read(&bytes[0], size)) return std::string();
  ok = true;
  return bytes;
}

// --- The metadata objects ----------------------------------------------------

// Reference counting shared by the small objects below.
template <typename Interface>
class VssCounted : public Interface {
 public:
  // Answers for IUnknown and for whatever the derived class accepts in Matches. On success the
  // caller gets a reference of its own and must Release it; on an unknown interface the out
  // pointer is left null.
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!platform::vss::SameGuid(iid, IID_IUnknown) && !Matches(iid)) return E_NOINTERFACE;
    AddRef();
    *object = this;
    return S_OK;
  }
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
    // The count is kept in a local because the object, and references_ with it, may be gone by the
    // time the value is returned.
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  // Virtual so that the delete in Release also destroys the derived object with the spec it holds.
  virtual ~VssCounted() = default;
  // The default accepts nothing beyond IUnknown, which is how FileDescriptor and Component behave;
  // WriterMetadata overrides it to add its own interface.
  virtual bool Matches(REFIID) const { return false; }

 private:
  // Starts at one, so a new object already carries its creator's reference. Code that hands out a
  // fresh object must not call AddRef on it, or it would never be deleted.
  std::atomic<ULONG> references_{1};
};

class FileDescriptor final : public VssCounted<IVssWMFiledesc> {
 public:
  explicit FileDescriptor(const FileSpec& file) : file_(file) {}

  HRESULT GetPath(BSTR* path) override { return Out(path, file_.path, false); }
  HRESULT GetFilespec(BSTR* filespec) override { return Out(filespec, file_.filespec, false); }
  HRESULT GetRecursive(bool* recursive) override {
    if (!recursive) return E_POINTER;
    *recursive = file_.recursive;
    return S_OK;
  }
  HRESULT GetAlternateLocation(BSTR* alternateLocation) override {
    return Out(alternateLocation, file_.alternateLocation, true);
  }

 private:
  // With nullWhenEmpty set, a null result for an empty text is a proper answer: an empty alternate
  // location gives a null string and S_OK. In the other cases a null string means the allocation
  // failed.
  static HRESULT Out(BSTR* out, const std::wstring& text, bool nullWhenEmpty) {
    if (!out) return E_POINTER;
    *out = platform::vss::NewBstr(text, nullWhenEmpty);
    return (*out || (text.empty() && nullWhenEmpty)) ? S_OK : E_OUTOFMEMORY;
  }

  // A copy, so the descriptor stays valid after the component or writer it came from has been
  // released or reloaded.
  FileSpec file_;
};

// Shared by the indexed getters of Component and WriterMetadata. The index counts from zero, so a
// list of three accepts 0 to 2 and answers 3 with E_INVALIDARG and a null pointer. The caller owns
// the reference to the new descriptor.
HRESULT HandOut(const std::vector<FileSpec>& files, UINT index, IVssWMFiledesc** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (index >= files.size()) return E_INVALIDARG;
  *out = new FileDescriptor(files[index]);
  return S_OK;
}

class Component final : public VssCounted<IVssWMComponent> {
 public:
  explicit Component(const ComponentSpec& component) : component_(component) {}

  // Allocates a fresh structure on each call, which the caller must give back through
  // FreeComponentInfo. The three counts are the upper bounds for the indexes of GetFile,
  // GetDatabaseFile and GetDatabaseLogFile.
  HRESULT GetComponentInfo(PVSSCOMPONENTINFO* info) override {
    if (!info) return E_POINTER;
    VSS_COMPONENTINFO* made = new VSS_COMPONENTINFO{};
    made->type = component_.type;
    made->bstrLogicalPath = platform::vss::NewBstr(component_.logicalPath, true);
    made->bstrComponentName = platform::vss::NewBstr(component_.name);
    made->bstrCaption = platform::vss::NewBstr(component_.caption, true);
    made->bRestoreMetadata = component_.restoreMetadata;
    made->bNotifyOnBackupComplete = component_.notifyOnBackupComplete;
    made->bSelectable = component_.selectable;
    made->bSelectableForRestore = component_.selectableForRestore;
    made->cFileCount = static_cast<UINT>(component_.files.size());
    made->cDatabases = static_cast<UINT>(component_.databaseFiles.size());
    made->cLogFiles = static_cast<UINT>(component_.logFiles.size());
    *info = made;
    return S_OK;
  }
  // The counterpart of GetComponentInfo: the strings belong to the structure and go before it.
  // SysFreeString accepts null, which an empty logical path or caption can be. The object's own
  // state is not touched.
  HRESULT FreeComponentInfo(PVSSCOMPONENTINFO info) override {
    if (!info) return S_OK;
    SysFreeString(info->bstrLogicalPath);
    SysFreeString(info->bstrComponentName);
    SysFreeString(info->bstrCaption);
    delete info;
    return S_OK;
  }
  HRESULT GetFile(UINT index, IVssWMFiledesc** file) override { return HandOut(component_.files, index, file); }
  HRESULT GetDatabaseFile(UINT index, IVssWMFiledesc** file) override {
    return HandOut(component_.databaseFiles, index, file);
  }
  HRESULT GetDatabaseLogFile(UINT index, IVssWMFiledesc** file) override {
    return HandOut(component_.logFiles, index, file);
  }

 private:
  ComponentSpec component_;
};

class WriterMetadata final : public VssCounted<IVssExamineWriterMetadata> {
 public:
  explicit WriterMetadata(const WriterSpec& writer) : writer_(writer) {}

  HRESULT GetIdentity(VSS_ID* instanceId, VSS_ID* writerId, BSTR* writerName, VSS_USAGE_TYPE* usage,
                      VSS_SOURCE_TYPE* source) override {
    // The pointers are checked together before the first write, so a call refused here has changed
    // none of the caller's variables and allocated no string.
    if (!instanceId || !writerId || !writerName || !usage || !source) return E_POINTER;
    *instanceId = writer_.instanceId;
    *writerId = writer_.writerId;
    *writerName = platform::vss::NewBstr(writer_.name);
    *usage = writer_.usage;
    *source = writer_.source;
    return S_OK;
  }
  HRESULT GetFileCounts(UINT* includeFiles, UINT* excludeFiles, UINT* components) override {
    if (!includeFiles || !excludeFiles || !components) return E_POINTER;
    *includeFiles = static_cast<UINT>(writer_.includeFiles.size());
    *excludeFiles = static_cast<UINT>(writer_.excludeFiles.size());
    *components = static_cast<UINT>(writer_.components.size());
    return S_OK;
  }
  HRESULT GetIncludeFile(UINT index, IVssWMFiledesc** file) override {
    return HandOut(writer_.includeFiles, index, file);
  }
  HRESULT GetExcludeFile(UINT index, IVssWMFiledesc** file) override {
    return HandOut(writer_.excludeFiles, index, file);
  }
  // As HandOut, for components: the new object copies the spec and comes with one reference for
  // the caller, so it outlives this writer and does not follow a later LoadFromXML.
  HRESULT GetComponent(UINT index, IVssWMComponent** component) override {
    if (!component) return E_POINTER;
    *component = nullptr;
    if (index >= writer_.components.size()) return E_INVALIDARG;
    *component = new Component(writer_.components[index]);
    return S_OK;
  }
  // An empty service or user procedure is requested as a null string. The mapping count is the
  // bound for the index of GetAlternateLocationMapping.
  HRESULT GetRestoreMethod(VSS_RESTOREMETHOD_ENUM* method, BSTR* service, BSTR* userProcedure,
                           VSS_WRITERRESTORE_ENUM* writerRestore, bool* rebootRequired, UINT* mappings) override {
    if (!method || !service || !userProcedure || !writerRestore || !rebootRequired || !mappings) return E_POINTER;
    *method = writer_.restoreMethod;
    *service = platform::vss::NewBstr(writer_.service, true);
    *userProcedure = platform::vss::NewBstr(writer_.userProcedure, true);
    *writerRestore = writer_.writerRestore;
    *rebootRequired = writer_.rebootRequired;
    *mappings = static_cast<UINT>(writer_.alternateMappings.size());
    return S_OK;
  }
  HRESULT GetAlternateLocationMapping(UINT index, IVssWMFiledesc** mapping) override {
    return HandOut(writer_.alternateMappings, index, mapping);
  }
  HRESULT GetBackupSchema(DWORD* schemaMask) override {
    if (!schemaMask) return E_POINTER;
    *schemaMask = 0;  // VSS_BS_UNDEFINED: full backups only
    return S_OK;
  }
  // Serializes the current state with WriteWriterDescriptor and widens the UTF-8 bytes for the
  // BSTR. LoadFromXML goes the opposite way, encoding to UTF-8 before it parses.
  HRESULT SaveAsXML(BSTR* xml) override {
    if (!xml) return E_POINTER;
    *xml = platform::vss::NewBstr(platform::DecodeUtf8(platform::vss::WriteWriterDescriptor(writer_)));
    return *xml ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT LoadFromXML(BSTR xml) override {
    if (!xml) return E_INVALIDARG;
    // Parsed into a local so that a bad document leaves the object's present metadata as it was.
    WriterSpec writer;
    std::string reason;
    if (!platform::vss::ParseWriterDescriptor(platform::EncodeUtf8(std::wstring(xml)), writer,
                                              reason))
      return VSS_E_INVALID_XML_DOCUMENT;
    writer_ = writer;
    return S_OK;
  }

 protected:
  bool Matches(REFIID iid) const override { return platform::vss::SameGuid(iid, IID_IVssExamineWriterMetadata); }

 private:
  WriterSpec writer_;
};

}  // namespace

namespace platform {
namespace vss {

// Turns the document into a WriterSpec. On success the writer is replaced and the reason is left
// alone; on failure the reason is set and the writer is left alone. Callers rely on both halves.
bool ParseWriterDescriptor(const std::string& utf8, WriterSpec& writer, std::string& reason) {
  // The framework reports parse errors through its log; here they become
  // the reason the caller reports.
  wxLogNull quiet;
  // The stream reads the caller's bytes in place without copying them, so utf8 has to outlive it,
  // as it does within this function.
  wxMemoryInputStream stream(utf8.data(), utf8.size());
  wxXmlDocument document;
  if (utf8.empty() || !document.Load(stream, "UTF-8") || !document.GetRoot()) {
    reason = "not a well-formed XML document";
    return false;
  }
  WriterSpec read;
  // The reading helpers report problems by throwing BadDocument, and this is where that stops:
  // callers see a false return and a reason.
  try {
    ReadWriter(document.GetRoot(), read);
  } catch (const BadDocument& bad) {
    reason = bad.reason;
    return false;
  }
  writer = read;
  return true;
}

// Builds the node tree in the form ReadWriter accepts and saves it to memory as UTF-8. Every
// attribute is written except an empty alternate location, so defaults become explicit: a document
// read without a restore element is written back with one whose method is VSS_RME_UNDEFINED.
std::string WriteWriterDescriptor(const WriterSpec& writer) {
  wxXmlNode* root = new wxXmlNode(wxXML_ELEMENT_NODE, kRootElement);
  root->AddAttribute("writerId", Wx(GuidText(writer.writerId)));
  root->AddAttribute("instanceId", Wx(GuidText(writer.instanceId)));
  root->AddAttribute("name", Wx(writer.name));
  root->AddAttribute("usage", NameOf(writer.usage, kUsages));
  root->AddAttribute("source", NameOf(writer.source, kSources));
  AddChildren(root, kIncludeElement, writer.includeFiles);
  AddChildren(root, kExcludeElement, writer.excludeFiles);
  for (const ComponentSpec& component : writer.components) {
    wxXmlNode* node = new wxXmlNode(wxXML_ELEMENT_NODE, kComponentElement);
    node->AddAttribute("type", NameOf(component.type, kComponentTypes));
    node->AddAttribute("logicalPath", Wx(component.logicalPath));
    node->AddAttribute("name", Wx(component.name));
    node->AddAttribute("caption", Wx(component.caption));
    node->AddAttribute("restoreMetadata", YesNo(component.restoreMetadata));
    node->AddAttribute("notifyOnBackupComplete", YesNo(component.notifyOnBackupComplete));
    node->AddAttribute("selectable", YesNo(component.selectable));
    node->AddAttribute("selectableForRestore", YesNo(component.selectableForRestore));
    AddChildren(node, kFileElement, component.files);
    AddChildren(node, kDatabaseElement, component.databaseFiles);
    AddChildren(node, kLogElement, component.logFiles);
    // The parent takes ownership of the node, so there is no delete here.
    root->AddChild(node);
  }
  wxXmlNode* restore = new wxXmlNode(wxXML_ELEMENT_NODE, kRestoreElement);
  restore->AddAttribute("method", NameOf(writer.restoreMethod, kRestoreMethods));
  restore->AddAttribute("service", Wx(writer.service));
  restore->AddAttribute("userProcedure", Wx(writer.userProcedure));
  restore->AddAttribute("writerRestore", NameOf(writer.writerRestore, kWriterRestores));
  restore->AddAttribute("rebootRequired", YesNo(writer.rebootRequired));
  root->AddChild(restore);
  AddChildren(root, kMappingElement, writer.alternateMappings);

  wxXmlDocument document;
  // The document now owns the root and through it the whole tree, and frees it when it goes out of
  // scope.
  document.SetRoot(root);
  // Has to be set before Save, and must stay UTF-8 because SaveAsXML decodes the resulting bytes
  // as such.
  document.SetFileEncoding("UTF-8");
  wxMemoryOutputStream stream;
  document.Save(stream, 2);
  std::string bytes(stream.GetLength(), '\0');
  if (!bytes.empty()) stream.CopyTo(&bytes[0], bytes.size());
  return bytes;
}

// Collects the writers from the folders in the order GetVssWriterFolders gives them. A folder that
// cannot be translated or opened is passed over silently, while a bad descriptor is reported and
// skipped, so one broken file does not hide the other writers.
std::vector<WriterSpec> LoadWriters() {
  std::vector<WriterSpec> writers;
  std::set<std::wstring> seen;
  for (const std::wstring& folder : GetVssWriterFolders()) {
    std::string linuxFolder;
    if (!WindowsPathToLinux(folder, linuxFolder)) continue;
    DIR* directory = opendir(linuxFolder.c_str());
    if (!directory) continue;
    std::vector<std::string> names;
    while (const dirent* entry = readdir(directory)) {
      // Copied at once, because the next readdir may overwrite the entry.
      const std::string name = entry->d_name;
      const size_t extension = std::char_traits<char>::length(kDescriptorExtension);
      // The name must be longer than the extension, so a file called just ".xml" is no descriptor.
      // For "a.xml" the sizes are 5 and 4, and the comparison starts at position 1. Case counts:
      // "a.XML" is not picked up.
      if (name.size() > extension && name.compare(name.size() - extension, extension, kDescriptorExtension) == 0)
        names.push_back(name);
    }
    closedir(directory);
    // readdir gives no particular order. Sorting makes the result repeatable and decides which of
    // two files with the same writerId wins.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const std::string path = linuxFolder + "/" + name;
      bool read = false;
      const std::string bytes = ReadDescriptorFile(path, read);
      WriterSpec writer;
      // Preset for a failed read, where the parser is never called; when the parser does run and
      // fails, it replaces this text with its own reason.
      std::string reason = "unreadable or larger than 1 MiB";
      if (!read || !ParseWriterDescriptor(bytes, writer, reason)) {
        ReportDiagnostic((kSkippedDescriptor + path + ": " + reason).c_str());
        continue;
      }
      // The first descriptor with a given writerId wins, across folders too, and later ones are
      // dropped without a message even if their instanceId differs. Checking after the parse means
      // a rejected file does not reserve its id.
      if (!seen.insert(GuidText(writer.writerId)).second) continue;
      writers.push_back(writer);
    }
  }
  return writers;
}

// Lets code outside the unnamed namespace create the object without seeing its class. The caller
// receives the initial reference.
IVssExamineWriterMetadata* NewWriterMetadata(const WriterSpec& writer) { return new WriterMetadata(writer); }

}  // namespace vss
}  // namespace platform

// Creates a metadata object from XML text. The out pointer is cleared before the other checks, so
// it is null after any failure past the first line; on success the caller must Release the object.
HRESULT CreateVssExamineWriterMetadataInternal(BSTR xml, IVssExamineWriterMetadata** metadata) {
  if (!metadata) return E_POINTER;
  *metadata = nullptr;
  if (!xml) return E_INVALIDARG;
  platform::vss::WriterSpec writer;
  std::string reason;
  if (!platform::vss::ParseWriterDescriptor(platform::EncodeUtf8(std::wstring(xml)), writer,
                                            reason))
    return VSS_E_INVALID_XML_DOCUMENT;
  *metadata = platform::vss::NewWriterMetadata(writer);
  return S_OK;
}
