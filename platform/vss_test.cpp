/*
 * Tests the layer's volume shadow copy interfaces through three ways of making a snapshot: a
 * scripted provider steered by the system configuration, btrfs subvolumes on a loop volume, and a
 * component copy on a file system that is not btrfs. Most tests write a writer descriptor or a
 * configuration first, then create a backup-components object, gather writer metadata and go on to
 * the snapshot set. Results are checked on two sides: through the interface and Windows paths, and
 * directly on the Linux files below. Configuration, writer folders, drive mappings and call counts
 * live outside the objects, so they have to be set before the calls that depend on them. Releasing
 * or aborting the object ends its snapshot set, which several tests use as their last step.
 */
#include "platform/vss.h"

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/resources.h"
#include "platform/testing/BtrfsLoopVolume.h"
#include "platform/testing/DiagnosticCapture.h"
#include "platform/testing/Files.h"
#include "platform/testing/MachineRoot.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

// A named namespace: the tests are compiled in batches, where helpers of
// an unnamed one would meet those of other test files.
namespace vss_tests {

using platform::testing::DiagnosticCapture;
using platform::testing::MakeTestDirectory;
using platform::testing::ReadFileBytes;
using platform::testing::WriteFileBytes;
using platform::testing::WriteSystemConf;

// Written without braces because GuidOf passes the text straight to UuidFromStringW.
constexpr const wchar_t* kRegistryWriterId = L"afbab4a2-367d-4d15-a586-71dbb18f8485";
// The value statfs gives in f_type on btrfs. It is larger than a signed 32-bit number can hold,
// and f_type differs in type between platforms, so the comparison casts to long.
constexpr long kBtrfsMagic = 0x9123683E;

// Releases the interface it holds.
template <typename Interface>
class Held {
 public:
  Held() = default;
  ~Held() { Reset(); }
  // Copying is deleted because a copy would hold the same pointer without a reference of its own,
  // and both destructors would then release it.
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  // For out-parameters. The old interface is released first, so one holder can be passed to call
  // after call without leaking. The pointer is also null before the call, which lets a test see
  // that a failed call stored nothing.
  Interface** Out() {
    Reset();
    return &pointer_;
  }
  Interface* operator->() const { return pointer_; }
  // Lends the pointer without adding a reference; it is good only until the next Reset or Out.
  Interface* Get() const { return pointer_; }
  // Also used by tests to drop the last reference at a chosen moment, since releasing a backup
  // object is what removes its snapshots. Calling it twice is harmless because the pointer is
  // cleared.
  void Reset() {
    if (pointer_) pointer_->Release();
    pointer_ = nullptr;
  }

 private:
  Interface* pointer_ = nullptr;
};

// Takes a BSTR and frees it.
std::wstring Take(BSTR text) {
  // A null BSTR becomes an empty string, so a comparison with L"" can't tell the two apart. Where
  // the difference matters, the tests compare the BSTR with nullptr before or instead of calling
  // this.
  std::wstring out = text ? std::wstring(text) : std::wstring();
  SysFreeString(text);
  return out;
}

VSS_ID GuidOf(const wchar_t* text) {
  VSS_ID guid{};
  // UuidFromStringW takes a writable string, so the text is copied, and the + 1 brings its
  // terminating null along.
  std::vector<wchar_t> buffer(text, text + std::wcslen(text) + 1);
  EXPECT_EQ(UuidFromStringW(buffer.data(), &guid), RPC_S_OK);
  return guid;
}

// compare clamps the length to what the text has, so a text shorter than the prefix gives false
// and needs no length check.
bool StartsWith(const std::wstring& text, const std::wstring& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

bool SameId(const VSS_ID& a, const VSS_ID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The whole file through the layer's file functions, by its Windows path;
// "<unreadable>" when it can't be opened.
std::string ReadThroughLayer(const std::wstring& path) {
  // OPEN_EXISTING keeps a missing file from being created by the check itself. An empty file gives
  // "", which stays distinct from "<unreadable>".
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "<unreadable>";
  std::string bytes;
  char buffer[4096];
  // The loop ends on a successful read of 0 bytes, which is the end of the file, or on a failed
  // read; in the second case the bytes read so far are returned.
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
  CloseHandle(file);
  return bytes;
}

// The output of a program run with the arguments, without a shell.
std::string RunForOutput(const std::vector<std::string>& arguments) {
  int fds[2];
  if (pipe(fds) != 0) return "<no pipe>";
  // The pointers borrow the strings in `arguments`, which outlive the spawn. The cast is there
  // because posix_spawn wants char*, and the list must end with a null pointer.
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output goes into the pipe; the program's error output stays where the test's own
  // goes.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t child = 0;
  // posix_spawn does not search PATH, so the first argument has to be the path of the program.
  const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must be closed before reading. While it stayed open, read would wait
  // for more data even after the child had exited.
  close(fds[1]);
  // Reading to the end comes before waitpid: a child with more output than the pipe holds would
  // block on writing while the parent blocked on waiting.
  std::string output;
  char buffer[1024];
  ssize_t got;
  while ((got = read(fds[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<size_t>(got));
  close(fds[0]);
  // A failed spawn can be reported this late because no writer is left then: the read above sees
  // the end at once, and both descriptors are already closed. There is no child to wait for.
  if (spawned != 0) return "<not started>";
  int status = 0;
  // Reaps the child. Its exit status is not passed on, so callers judge by the output alone.
  waitpid(child, &status, 0);
  return output;
}

// The permission bits of the path itself, without following a link: a file with st_mode 0100644
// gives 0644. A path that can't be examined gives 0, which the tests read as "it is gone".
mode_t ModeOf(const std::string& path) {
  struct stat facts;
  return lstat(path.c_str(), &facts) == 0 ? facts.st_mode & 07777 : 0;
}

// Drives an asynchronous operation by polls only: the statuses QueryStatus
// gave, up to the first that is not pending, at most `limit`.
std::vector<HRESULT> Poll(IVssAsync* async, unsigned limit) {
  // The last entry tells how the operation ended. With "pending:3" and a limit of 10 there are
  // four entries, three pending and one finished; with "never" and a limit of 50 there are 50
  // pending ones.
  std::vector<HRESULT> statuses;
  for (unsigned i = 0; i < limit; ++i) {
    HRESULT status = S_OK;
    EXPECT_EQ(async->QueryStatus(&status, nullptr), S_OK);
    statuses.push_back(status);
    if (status != VSS_S_ASYNC_PENDING) break;
  }
  return statuses;
}

// A writer descriptor of a fixture writer whose component "Data" takes
// every "*.db" below a folder, with a component "Logs" under it.
std::string FixtureWriter(const std::wstring& writerId, const std::wstring& name, const std::wstring& folder) {
  // The values are put into the XML unescaped, so the arguments must not contain quotes,
  // ampersands or angle brackets. With the folder R:\data the database files are R:\data\*.db and
  // the exclusion is R:\data\tmp\*.tmp. Attributes are left out on purpose of coverage: "Logs" has
  // no type and no caption, and the log files have no recursive flag, so the tests also see the
  // defaults.
  const std::string f = platform::EncodeUtf8(folder);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<WRITER_METADATA writerId=\"" + platform::EncodeUtf8(writerId) + "\" instanceId=\"{11111111-2222-3333-4444-555555555555}\" name=\"" +
         platform::EncodeUtf8(name) +
         "\" usage=\"USERDATA\" source=\"TRANSACTEDDB\">\n"
         "  <EXCLUDE_FILES path=\"" + f + "\\tmp\" filespec=\"*.tmp\" recursive=\"yes\"/>\n"
         "  <COMPONENT type=\"database\" logicalPath=\"Store\" name=\"Data\" caption=\"The data\"\n"
         "             notifyOnBackupComplete=\"yes\" selectable=\"yes\">\n"
         "    <DATABASE_FILES path=\"" + f + "\" filespec=\"*.db\" recursive=\"yes\"/>\n"
         "    <DATABASE_LOGFILES path=\"" + f + "\\log\" filespec=\"*.log\" alternateLocation=\"" + f + "\\alt\"/>\n"
         "  </COMPONENT>\n"
         "  <COMPONENT logicalPath=\"Store\\Data\" name=\"Logs\" selectable=\"no\">\n"
         "    <FILE_LIST path=\"" + f + "\\journal\" filespec=\"*\"/>\n"
         "  </COMPONENT>\n"
         "  <RESTORE_METHOD method=\"VSS_RME_RESTORE_IF_CAN_REPLACE\" service=\"datad\" writerRestore=\"VSS_WRE_ALWAYS\"/>\n"
         "  <ALTERNATE_LOCATION_MAPPING path=\"" + f + "\" filespec=\"*.db\" alternateLocation=\"" + f + "\\restored\"/>\n"
         "</WRITER_METADATA>\n";
}

// Gives every test an empty writer folder of its own and fresh call counts. The two helpers use
// ASSERT, and a failed ASSERT ends only the helper, not the test that called it.
class Vss : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counts are global to the process, so without this they would include calls made by
    // earlier tests.
    platform::ResetVssScriptedCallCounts();
    writers_ = MakeTestDirectory("writers");
    // The folder list takes Windows paths, while writers_ stays a Linux path for writing
    // descriptors. Those files must be there before StartBackup, which is when the metadata is
    // gathered.
    platform::SetVssWriterFolders({platform::testing::WindowsPathOf(writers_)});
  }
  void TearDown() override { platform::SetVssWriterFolders({}); }

  // A backup-components object initialised for a backup that gathered the
  // writers.
  void StartBackup(Held<IVssBackupComponents>& components) {
    // Every step must succeed here, so a test that scripts a failure of one of them, such as
    // SetContext, has to make the calls itself.
    ASSERT_EQ(CreateVssBackupComponentsInternal(components.Out()), S_OK);
    ASSERT_EQ(components->InitializeForBackup(nullptr), S_OK);
    Held<IVssAsync> async;
    ASSERT_EQ(components->GatherWriterMetadata(async.Out()), S_OK);
    ASSERT_EQ(async->Wait(INFINITE), S_OK);
    ASSERT_EQ(components->SetContext(VSS_CTX_BACKUP), S_OK);
  }

  // Takes the snapshot set of the volume and gives its properties.
  void Snapshot(IVssBackupComponents* components, const std::wstring& volume, VSS_SNAPSHOT_PROP& properties) {
    // The caller needs an object that went through StartBackup, and must add its components before
    // this call if the snapshot depends on them. On success it owns the strings in `properties`
    // and frees them with VssFreeSnapshotProperties.
    VSS_ID set{}, snapshot{};
    ASSERT_EQ(components->SetBackupState(true, true, VSS_BT_FULL, false), S_OK);
    ASSERT_EQ(components->StartSnapshotSet(&set), S_OK);
    // AddToSnapshotSet takes a writable string, so the name goes into a buffer with its own
    // terminating null.
    std::vector<wchar_t> name(volume.begin(), volume.end());
    name.push_back(L'\0');
    ASSERT_EQ(components->AddToSnapshotSet(name.data(), GUID_NULL, &snapshot), S_OK);
    Held<IVssAsync> prepare, take;
    ASSERT_EQ(components->PrepareForBackup(prepare.Out()), S_OK);
    ASSERT_EQ(prepare->Wait(INFINITE), S_OK);
    ASSERT_EQ(components->DoSnapshotSet(take.Out()), S_OK);
    // A single poll with no Wait before it: the set is expected to be complete by the time
    // DoSnapshotSet returns.
    HRESULT status = S_OK;
    ASSERT_EQ(take->QueryStatus(&status, nullptr), S_OK);
    ASSERT_EQ(status, VSS_S_ASYNC_FINISHED);
    ASSERT_EQ(components->GetSnapshotProperties(snapshot, &properties), S_OK);
  }

  // Linux path of the folder that holds the test's writer descriptors.
  std::string writers_;
};

// --- The scripted provider ------------------------------------------------

TEST_F(Vss, ScriptedOperationsFollowTheirScript) {
  struct Case {
    const char* behaviour;
    std::vector<HRESULT> statuses;  // what the polls give, up to the first end
    HRESULT waitResult;             // Wait after the polls
  } cases[] = {
      {"finish", {VSS_S_ASYNC_FINISHED}, S_OK},
      {"pending:3", {VSS_S_ASYNC_PENDING, VSS_S_ASYNC_PENDING, VSS_S_ASYNC_PENDING, VSS_S_ASYNC_FINISHED}, S_OK},
      {"fail:0x80042302", {VSS_E_UNEXPECTED}, S_OK},
      {"pending:1,fail:0x80042306", {VSS_S_ASYNC_PENDING, VSS_E_PROVIDER_VETO}, S_OK},
      {"infrastructure", {VSS_E_WRITER_INFRASTRUCTURE}, S_OK},
      {"infrastructure:0x80042318", {VSS_E_WRITER_INFRASTRUCTURE}, VSS_E_WRITER_INFRASTRUCTURE},
  };
  // The cases separate the two ways of learning a result. QueryStatus carries the outcome, so
  // "fail:0x80042302" shows VSS_E_UNEXPECTED there while Wait still returns S_OK. Only
  // "infrastructure" with a code makes Wait itself return an error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    // The configuration is written before the object is created, so the whole session runs under
    // this case's script.
    WriteSystemConf(std::string("vss.provider=scripted\nvss.async.GatherWriterStatus=") + c.behaviour + "\n");
    platform::ResetVssScriptedCallCounts();
    Held<IVssBackupComponents> components;
    StartBackup(components);
    Held<IVssAsync> async;
    ASSERT_EQ(components->GatherWriterStatus(async.Out()), S_OK);
    EXPECT_EQ(Poll(async.Get(), 10), c.statuses);
    EXPECT_EQ(async->Wait(INFINITE), c.waitResult);
    // Checked after Wait, so it also shows that Wait does not count as a QueryStatus call. For
    // "pending:3" the count is 4.
    EXPECT_EQ(platform::VssScriptedCallCount("QueryStatus"), c.statuses.size());
    EXPECT_EQ(platform::VssScriptedCallCount("GatherWriterStatus"), 1u);
  }
}

TEST_F(Vss, ANeverEndingOperationEndsOnlyByCancel) {
  WriteSystemConf("vss.provider=scripted\nvss.async.PrepareForBackup=never\n");
  Held<IVssBackupComponents> components;
  StartBackup(components);
  Held<IVssAsync> async;
  ASSERT_EQ(components->PrepareForBackup(async.Out()), S_OK);
  // The limit is what ends this loop, since the status stays pending.
  EXPECT_EQ(Poll(async.Get(), 50), std::vector<HRESULT>(50, VSS_S_ASYNC_PENDING));
  EXPECT_EQ(async->Wait(20), VSS_E_UNEXPECTED);  // its time-out passes first
  EXPECT_EQ(async->Cancel(), S_OK);
  // One poll is enough after Cancel, because the cancelled status shows at once. A second Cancel
  // reports that state instead of S_OK, and Wait returns S_OK as the operation is over.
  EXPECT_EQ(Poll(async.Get(), 1), std::vector<HRESULT>{VSS_S_ASYNC_CANCELLED});
  EXPECT_EQ(async->Cancel(), VSS_S_ASYNC_CANCELLED);
  EXPECT_EQ(async->Wait(INFINITE), S_OK);
  // The second Cancel counts too, although it changed nothing.
  EXPECT_EQ(platform::VssScriptedCallCount("Cancel"), 2u);
}

TEST_F(Vss, ScriptedCallResultsAndWriterStatus) {
  // The id is in lower case here and in upper case in the configuration key below, so the scripted
  // status is found only if the match ignores case.
  WriteFileBytes(writers_ + "/data.xml", FixtureWriter(L"0a1b2c3d-0000-4000-8000-000000000001", L"Data Writer", L"R:\\data"));
  WriteSystemConf(
      "vss.provider=scripted\n"
      "vss.script.SetContext=0x80004001\n"
      "vss.script.AddToSnapshotSet=0x8004230c\n"
      "vss.writerstatus.0A1B2C3D-0000-4000-8000-000000000001=9,0x800423f4\n");
  Held<IVssBackupComponents> components;
  // The steps of StartBackup are done by hand because that helper demands S_OK from SetContext,
  // which this script makes fail.
  ASSERT_EQ(CreateVssBackupComponentsInternal(components.Out()), S_OK);
  ASSERT_EQ(components->InitializeForBackup(nullptr), S_OK);
  EXPECT_EQ(components->InitializeForBackup(nullptr), VSS_E_BAD_STATE);
  Held<IVssAsync> async;
  ASSERT_EQ(components->GatherWriterMetadata(async.Out()), S_OK);
  // The scripted code 0x80004001 is E_NOTIMPL, and 0x8004230c further down is
  // VSS_E_VOLUME_NOT_SUPPORTED. Both calls return the script's value as it stands.
  EXPECT_EQ(components->SetContext(VSS_CTX_BACKUP), E_NOTIMPL);
  VSS_ID set{}, snapshot{};
  ASSERT_EQ(components->StartSnapshotSet(&set), S_OK);
  wchar_t volume[] = L"C:\\";
  EXPECT_EQ(components->AddToSnapshotSet(volume, GUID_NULL, &snapshot), VSS_E_VOLUME_NOT_SUPPORTED);

  UINT count = 0;
  ASSERT_EQ(components->GetWriterStatusCount(&count), S_OK);
  ASSERT_EQ(count, 1u);
  VSS_ID instance{}, writer{};
  BSTR name = nullptr;
  // State and failure start with values other than the expected ones, so a call that left them
  // unwritten would be noticed. The script's "9,0x800423f4" gives the state first and the failure
  // code second.
  VSS_WRITER_STATE state = VSS_WS_UNKNOWN;
  HRESULT failure = S_OK;
  ASSERT_EQ(components->GetWriterStatus(0, &instance, &writer, &name, &state, &failure), S_OK);
  EXPECT_EQ(Take(name), L"Data Writer");
  EXPECT_EQ(state, VSS_WS_FAILED_AT_FREEZE);
  EXPECT_EQ(failure, static_cast<HRESULT>(0x800423f4));
  EXPECT_EQ(platform::VssScriptedCallCount("SetContext"), 1u);
}

// A set whose DoSnapshotSet was cancelled has no snapshots to read; one that
// finished shows the live volume through its device object.
TEST_F(Vss, ScriptedSnapshotSetsAndTheirProperties) {
  const std::string drive = MakeTestDirectory("q");
  ASSERT_TRUE(platform::SetDriveMapping(L'Q', drive));
  WriteFileBytes(drive + "/file.txt", "live bytes");
  struct Case {
    const char* behaviour;
    bool cancel;
    HRESULT properties;
  } cases[] = {
      {"pending:2", false, S_OK},
      {"never", true, VSS_E_OBJECT_NOT_FOUND},
      {"pending:5", true, VSS_E_OBJECT_NOT_FOUND},
      {"fail:0x80042306", false, VSS_E_OBJECT_NOT_FOUND},
      {"infrastructure", false, S_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    WriteSystemConf(std::string("vss.provider=scripted\nvss.async.DoSnapshotSet=") + c.behaviour + "\n");
    platform::ResetVssScriptedCallCounts();
    Held<IVssBackupComponents> components;
    StartBackup(components);
    VSS_ID set{}, snapshot{}, again{};
    ASSERT_EQ(components->StartSnapshotSet(&set), S_OK);
    // Only one set can be open on an object, and a volume can be in it only once; both refusals
    // leave the first set usable for the rest of the case.
    EXPECT_EQ(components->StartSnapshotSet(&again), VSS_E_SNAPSHOT_SET_IN_PROGRESS);
    wchar_t volume[] = L"Q:\\";
    ASSERT_EQ(components->AddToSnapshotSet(volume, GUID_NULL, &snapshot), S_OK);
    EXPECT_EQ(components->AddToSnapshotSet(volume, GUID_NULL, &again), VSS_E_OBJECT_ALREADY_EXISTS);
    Held<IVssAsync> async;
    ASSERT_EQ(components->DoSnapshotSet(async.Out()), S_OK);
    VSS_SNAPSHOT_PROP properties{};
    // DoSnapshotSet has only been started. Even a script without a pending phase has not been
    // polled yet, so there is nothing to read.
    EXPECT_EQ(components->GetSnapshotProperties(snapshot, &properties), VSS_E_OBJECT_NOT_FOUND);  // not taken yet
    if (c.cancel) {
      // One poll puts the operation in progress, and "pending:5" still has pending polls left when
      // Cancel comes. The cancel therefore hits an unfinished operation in both cases.
      Poll(async.Get(), 1);
      async->Cancel();
    } else {
      const std::vector<HRESULT> statuses = Poll(async.Get(), 10);
      // Polling stops at the infrastructure status, but the operation is not over for good: after
      // Wait the snapshot exists, which is why this case expects S_OK below.
      if (statuses.back() == VSS_E_WRITER_INFRASTRUCTURE) async->Wait(INFINITE);
    }
    ASSERT_EQ(components->GetSnapshotProperties(snapshot, &properties), c.properties);
    // With no properties returned there are no strings to free and no device to read.
    if (c.properties != S_OK) continue;
    EXPECT_TRUE(VssIsVolumeSnapshotted(properties));
    // The scripted provider copies nothing: its device object is the mapped drive itself, so the
    // file read through it is the live one.
    EXPECT_EQ(std::wstring(properties.m_pwszSnapshotDeviceObject), L"\\\\?\\Q:");
    EXPECT_EQ(ReadThroughLayer(std::wstring(properties.m_pwszSnapshotDeviceObject) + L"\\file.txt"), "live bytes");
    EXPECT_EQ(properties.m_lSnapshotsCount, 1);
    EXPECT_GT(properties.m_tsCreationTimestamp, 0);
    VssFreeSnapshotProperties(&properties);
    // Freeing also clears the pointer, so the struct can be filled again by the call after
    // AbortBackup.
    EXPECT_EQ(properties.m_pwszSnapshotDeviceObject, nullptr);
    EXPECT_EQ(components->AbortBackup(), S_OK);
    EXPECT_EQ(components->GetSnapshotProperties(snapshot, &properties), VSS_E_OBJECT_NOT_FOUND);
    EXPECT_EQ(platform::VssScriptedCallCount("AbortBackup"), 1u);
  }
}

TEST_F(Vss, TheCreatorsAreExportsOfVssapi) {
  HMODULE module = LoadLibraryW(L"vssapi.dll");
  ASSERT_NE(module, nullptr);
  // Through void (*)(), the type that stands for any function.
  const auto create = reinterpret_cast<PFN_CreateVssBackupComponentsInternal>(
      reinterpret_cast<void (*)()>(GetProcAddress(module, "CreateVssBackupComponentsInternal")));
  const auto examine = reinterpret_cast<PFN_CreateVssExamineWriterMetadataInternal>(
      reinterpret_cast<void (*)()>(GetProcAddress(module, "CreateVssExamineWriterMetadataInternal")));
  ASSERT_NE(create, nullptr);
  ASSERT_NE(examine, nullptr);
  // The decorated C++ name must not resolve; only the plain names are exported.
  EXPECT_EQ(GetProcAddress(module, "?CreateVssBackupComponents@@YGJPAPAVIVssBackupComponents@@@Z"), nullptr);
  Held<IVssBackupComponents> components;
  ASSERT_EQ(create(components.Out()), S_OK);
  Held<IVssBackupComponents> again;
  // The second interface carries a reference of its own, so both holders release one each.
  ASSERT_EQ(components->QueryInterface(IID_IVssBackupComponents, reinterpret_cast<void**>(again.Out())), S_OK);
  void* none = nullptr;
  EXPECT_EQ(components->QueryInterface(IID_IVssAsync, &none), E_NOINTERFACE);
  Held<IVssExamineWriterMetadata> metadata;
  BSTR bad = SysAllocString(L"<not a writer/>");
  // Well-formed XML is not enough: the root element has to be that of a writer's metadata.
  EXPECT_EQ(examine(bad, metadata.Out()), VSS_E_INVALID_XML_DOCUMENT);
  SysFreeString(bad);
  // S_OK means this was the first initialisation on the thread; a repeated one would give S_FALSE.
  // The CoUninitialize below balances it.
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  CoUninitialize();
  FreeLibrary(module);
}

// --- Writer descriptors --------------------------------------------------------

TEST_F(Vss, WriterDescriptorsGiveTheirMetadata) {
  const std::wstring id = L"0a1b2c3d-0000-4000-8000-000000000001";
  WriteFileBytes(writers_ + "/a-data.xml", FixtureWriter(id, L"Data Writer", L"%DATA%\\store"));
  WriteFileBytes(writers_ + "/b-broken.xml", "<WRITER_METADATA writerId=\"nonsense\" name=\"x\"/>");
  WriteFileBytes(writers_ + "/c-truncated.xml", "<WRITER_METADATA");
  WriteFileBytes(writers_ + "/notes.txt", "not a descriptor: no .xml");
  // A later folder's writer of the same id is hidden by the first one.
  const std::string later = MakeTestDirectory("later");
  WriteFileBytes(later + "/data.xml", FixtureWriter(id, L"Hidden Writer", L"C:\\other"));
  platform::SetVssWriterFolders({platform::testing::WindowsPathOf(writers_), platform::testing::WindowsPathOf(later),
                                 L"C:\\no\\such\\folder"});

  // The capture must exist before StartBackup, because descriptors are read while the metadata is
  // gathered.
  DiagnosticCapture capture;
  Held<IVssBackupComponents> components;
  StartBackup(components);
  const std::vector<std::string> lines = capture.Lines();
  // Two lines for the two bad descriptors, in the order of their file names. The text file, the
  // hidden duplicate and the missing folder are passed over without a diagnostic.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("b-broken.xml"), std::string::npos);
  EXPECT_NE(lines[0].find("writerId"), std::string::npos);
  EXPECT_NE(lines[1].find("c-truncated.xml"), std::string::npos);

  UINT writers = 0;
  ASSERT_EQ(components->GetWriterMetadataCount(&writers), S_OK);
  ASSERT_EQ(writers, 1u);
  VSS_ID instanceId{};
  Held<IVssExamineWriterMetadata> metadata;
  ASSERT_EQ(components->GetWriterMetadata(0, &instanceId, metadata.Out()), S_OK);
  VSS_ID instance{}, writer{};
  BSTR name = nullptr;
  VSS_USAGE_TYPE usage = VSS_UT_UNDEFINED;
  VSS_SOURCE_TYPE source = VSS_ST_UNDEFINED;
  ASSERT_EQ(metadata->GetIdentity(&instance, &writer, &name, &usage, &source), S_OK);
  EXPECT_EQ(Take(name), L"Data Writer");
  EXPECT_TRUE(SameId(writer, GuidOf(id.c_str())));
  EXPECT_TRUE(SameId(instance, GuidOf(L"11111111-2222-3333-4444-555555555555")));
  EXPECT_EQ(std::memcmp(&instanceId, &instance, sizeof instance), 0);
  EXPECT_EQ(usage, VSS_UT_USERDATA);
  EXPECT_EQ(source, VSS_ST_TRANSACTEDDB);

  // `includes` starts at 9 since the expected count is 0, and would look right if it started
  // there. The writer has no include files, one exclusion and two components.
  UINT includes = 9, excludes = 0, componentCount = 0;
  ASSERT_EQ(metadata->GetFileCounts(&includes, &excludes, &componentCount), S_OK);
  EXPECT_EQ(includes, 0u);
  EXPECT_EQ(excludes, 1u);
  ASSERT_EQ(componentCount, 2u);

  struct Expected {
    std::wstring path, filespec, alternate;
    bool recursive;
  };
  // Compares one file descriptor with its expected parts. Paths come back with %DATA% unexpanded,
  // just as the descriptor has them.
  const auto check = [](IVssWMFiledesc* file, const Expected& expected) {
    BSTR text = nullptr;
    ASSERT_EQ(file->GetPath(&text), S_OK);
    EXPECT_EQ(Take(text), expected.path);
    ASSERT_EQ(file->GetFilespec(&text), S_OK);
    EXPECT_EQ(Take(text), expected.filespec);
    ASSERT_EQ(file->GetAlternateLocation(&text), S_OK);
    EXPECT_EQ(Take(text), expected.alternate);
    // Starts as the opposite of the expected value, so a getter that succeeds without writing it
    // fails the check.
    bool recursive = !expected.recursive;
    ASSERT_EQ(file->GetRecursive(&recursive), S_OK);
    EXPECT_EQ(recursive, expected.recursive);
  };
  Held<IVssWMFiledesc> file;
  ASSERT_EQ(metadata->GetExcludeFile(0, file.Out()), S_OK);
  check(file.Get(), {L"%DATA%\\store\\tmp", L"*.tmp", L"", true});
  EXPECT_EQ(metadata->GetExcludeFile(1, file.Out()), E_INVALIDARG);
  // Out cleared the holder before the call, so null here shows that the refused index stored
  // nothing.
  EXPECT_EQ(file.Get(), nullptr);

  Held<IVssWMComponent> component;
  ASSERT_EQ(metadata->GetComponent(0, component.Out()), S_OK);
  PVSSCOMPONENTINFO info = nullptr;
  ASSERT_EQ(component->GetComponentInfo(&info), S_OK);
  EXPECT_EQ(info->type, VSS_CT_DATABASE);
  EXPECT_EQ(std::wstring(info->bstrLogicalPath), L"Store");
  EXPECT_EQ(std::wstring(info->bstrComponentName), L"Data");
  EXPECT_EQ(std::wstring(info->bstrCaption), L"The data");
  EXPECT_TRUE(info->bNotifyOnBackupComplete);
  EXPECT_TRUE(info->bSelectable);
  EXPECT_FALSE(info->bRestoreMetadata);
  EXPECT_EQ(info->cFileCount, 0u);
  EXPECT_EQ(info->cDatabases, 1u);
  EXPECT_EQ(info->cLogFiles, 1u);
  // The info belongs to the component that gave it and goes back to it. This has to happen before
  // the same pointer is filled from the second component.
  EXPECT_EQ(component->FreeComponentInfo(info), S_OK);
  ASSERT_EQ(component->GetDatabaseFile(0, file.Out()), S_OK);
  check(file.Get(), {L"%DATA%\\store", L"*.db", L"", true});
  ASSERT_EQ(component->GetDatabaseLogFile(0, file.Out()), S_OK);
  check(file.Get(), {L"%DATA%\\store\\log", L"*.log", L"%DATA%\\store\\alt", false});

  ASSERT_EQ(metadata->GetComponent(1, component.Out()), S_OK);
  ASSERT_EQ(component->GetComponentInfo(&info), S_OK);
  EXPECT_EQ(std::wstring(info->bstrLogicalPath), L"Store\\Data");
  // The descriptor gives no type for "Logs", and a file group is the default. The missing caption
  // is a null BSTR, not an empty one.
  EXPECT_EQ(info->type, VSS_CT_FILEGROUP);
  EXPECT_FALSE(info->bSelectable);
  EXPECT_EQ(info->bstrCaption, nullptr);
  EXPECT_EQ(info->cFileCount, 1u);
  component->FreeComponentInfo(info);
  ASSERT_EQ(component->GetFile(0, file.Out()), S_OK);
  check(file.Get(), {L"%DATA%\\store\\journal", L"*", L"", false});

  VSS_RESTOREMETHOD_ENUM method = VSS_RME_UNDEFINED;
  BSTR service = nullptr, procedure = nullptr;
  VSS_WRITERRESTORE_ENUM writerRestore = VSS_WRE_UNDEFINED;
  // Starts as true because the descriptor has no reboot attribute and false is the expected
  // default.
  bool reboot = true;
  UINT mappings = 0;
  ASSERT_EQ(metadata->GetRestoreMethod(&method, &service, &procedure, &writerRestore, &reboot, &mappings), S_OK);
  EXPECT_EQ(method, VSS_RME_RESTORE_IF_CAN_REPLACE);
  EXPECT_EQ(Take(service), L"datad");
  EXPECT_EQ(procedure, nullptr);
  EXPECT_EQ(writerRestore, VSS_WRE_ALWAYS);
  EXPECT_FALSE(reboot);
  ASSERT_EQ(mappings, 1u);
  ASSERT_EQ(metadata->GetAlternateLocationMapping(0, file.Out()), S_OK);
  check(file.Get(), {L"%DATA%\\store", L"*.db", L"%DATA%\\store\\restored", false});

  // The saved document reads back as the same writer.
  BSTR saved = nullptr;
  ASSERT_EQ(metadata->SaveAsXML(&saved), S_OK);
  Held<IVssExamineWriterMetadata> reread;
  ASSERT_EQ(CreateVssExamineWriterMetadataInternal(saved, reread.Out()), S_OK);
  BSTR savedAgain = nullptr;
  ASSERT_EQ(reread->SaveAsXML(&savedAgain), S_OK);
  // Compares the two saved texts, so saving must be stable over a round trip. `saved` is freed
  // only here, after the second object has been built from it.
  EXPECT_EQ(Take(savedAgain), Take(saved));
  ASSERT_EQ(reread->GetFileCounts(&includes, &excludes, &componentCount), S_OK);
  EXPECT_EQ(componentCount, 2u);
}

TEST_F(Vss, TheShippedRegistryWriter) {
  // Replaces the fixture's empty folder with the shipped one, so the count of 1 below covers just
  // what is shipped.
  platform::SetVssWriterFolders({platform::testing::WindowsPathOf(WRITERS_DIR)});
  Held<IVssBackupComponents> components;
  StartBackup(components);
  UINT writers = 0;
  ASSERT_EQ(components->GetWriterMetadataCount(&writers), S_OK);
  ASSERT_EQ(writers, 1u);
  VSS_ID instanceId{};
  Held<IVssExamineWriterMetadata> metadata;
  ASSERT_EQ(components->GetWriterMetadata(0, &instanceId, metadata.Out()), S_OK);
  VSS_ID instance{}, writer{};
  BSTR name = nullptr;
  VSS_USAGE_TYPE usage{};
  VSS_SOURCE_TYPE source{};
  ASSERT_EQ(metadata->GetIdentity(&instance, &writer, &name, &usage, &source), S_OK);
  SysFreeString(name);
  EXPECT_TRUE(SameId(writer, GuidOf(kRegistryWriterId)));
  EXPECT_EQ(usage, VSS_UT_BOOTABLESYSTEMSTATE);
  Held<IVssWMComponent> component;
  ASSERT_EQ(metadata->GetComponent(0, component.Out()), S_OK);
  PVSSCOMPONENTINFO info = nullptr;
  ASSERT_EQ(component->GetComponentInfo(&info), S_OK);
  EXPECT_EQ(std::wstring(info->bstrComponentName), L"Registry");
  ASSERT_EQ(info->cFileCount, 1u);
  component->FreeComponentInfo(info);
  Held<IVssWMFiledesc> file;
  ASSERT_EQ(component->GetFile(0, file.Out()), S_OK);
  BSTR path = nullptr;
  ASSERT_EQ(file->GetPath(&path), S_OK);
  // The trailing backslash is part of the descriptor's path and must survive the reading.
  EXPECT_EQ(Take(path), L"%SystemRoot%\\Repair\\Backup\\BootableSystemState\\Registry\\");
}

// The backup document names what was added; a restore over it selects only
// those components.
TEST_F(Vss, BackupComponentsDocumentCarriesTheAddedComponents) {
  const std::wstring id = L"0a1b2c3d-0000-4000-8000-000000000001";
  WriteFileBytes(writers_ + "/data.xml", FixtureWriter(id, L"Data Writer", L"C:\\data"));
  Held<IVssBackupComponents> backup;
  StartBackup(backup);
  const VSS_ID writer = GuidOf(id.c_str());
  const VSS_ID instance = GuidOf(L"11111111-2222-3333-4444-555555555555");
  // Added in different case from the descriptor's "Store" and "Data". The next call with the exact
  // names is refused as a duplicate, so component names are matched without regard to case.
  EXPECT_EQ(backup->AddComponent(instance, writer, VSS_CT_DATABASE, L"store", L"DATA"), S_OK);
  EXPECT_EQ(backup->AddComponent(instance, writer, VSS_CT_DATABASE, L"Store", L"Data"), VSS_E_OBJECT_ALREADY_EXISTS);
  EXPECT_EQ(backup->AddComponent(instance, writer, VSS_CT_FILEGROUP, L"Store", L"Nothing"), VSS_E_OBJECT_NOT_FOUND);
  EXPECT_EQ(backup->SetBackupSucceeded(instance, writer, VSS_CT_DATABASE, L"Store", L"Data", true), S_OK);
  // "Logs" exists in the writer's metadata but was not added to this backup, and that is what
  // counts here.
  EXPECT_EQ(backup->SetBackupSucceeded(instance, writer, VSS_CT_FILEGROUP, L"Store\\Data", L"Logs", true),
            VSS_E_OBJECT_NOT_FOUND);
  BSTR document = nullptr;
  ASSERT_EQ(backup->SaveAsXML(&document), S_OK);

  Held<IVssBackupComponents> restore;
  ASSERT_EQ(CreateVssBackupComponentsInternal(restore.Out()), S_OK);
  BSTR nonsense = SysAllocString(L"<WRITER_METADATA/>");
  EXPECT_EQ(restore->InitializeForRestore(nonsense), VSS_E_INVALID_XML_DOCUMENT);
  SysFreeString(nonsense);
  // The same object can still be initialised after the refused document.
  ASSERT_EQ(restore->InitializeForRestore(document), S_OK);
  SysFreeString(document);
  EXPECT_EQ(restore->SetSelectedForRestore(writer, VSS_CT_DATABASE, L"Store", L"Data", true), S_OK);
  // Only "Data" went into the saved document, so "Logs" can't be selected although the writer
  // declares it.
  EXPECT_EQ(restore->SetSelectedForRestore(writer, VSS_CT_FILEGROUP, L"Store\\Data", L"Logs", true),
            VSS_E_OBJECT_NOT_FOUND);
  EXPECT_EQ(restore->SetFileRestoreStatus(writer, VSS_CT_DATABASE, L"Store", L"Data", VSS_RS_ALL), S_OK);
  Held<IVssAsync> async;
  ASSERT_EQ(restore->PreRestore(async.Out()), S_OK);
  EXPECT_EQ(Poll(async.Get(), 2), std::vector<HRESULT>{VSS_S_ASYNC_FINISHED});
  ASSERT_EQ(restore->PostRestore(async.Out()), S_OK);
  VSS_ID set{};
  // An object initialised for restore can't open a snapshot set.
  EXPECT_EQ(restore->StartSnapshotSet(&set), VSS_E_BAD_STATE);
}

// --- The btrfs provider --------------------------------------------------------

std::string SubvolumeList(const std::string& mountPoint) {
  // The list leaves out the volume's top level, so an empty output means that no snapshot
  // subvolume exists.
  return RunForOutput({"/usr/bin/btrfs", "subvolume", "list", mountPoint});
}

TEST_F(Vss, BtrfsSnapshotKeepsTheOldBytesUntilTheSetIsReleased) {
  platform::testing::BtrfsLoopVolume volume(MakeTestDirectory("btrfs"), L'Q');
  // A loop volume can't be made everywhere, for instance without the needed rights; the test is
  // then skipped with the volume's reason.
  if (!volume.Ready()) GTEST_SKIP() << volume.Why();
  WriteFileBytes(volume.MountPoint() + "/report.txt", "old bytes");
  ASSERT_TRUE(SubvolumeList(volume.MountPoint()).empty());

  // Both ways of ending a set have to clean up: dropping the last reference and AbortBackup. The
  // second pass also shows that a new set can be taken after the first was removed.
  for (const bool abort : {false, true}) {
    SCOPED_TRACE(abort ? "aborted" : "released");
    WriteFileBytes(volume.MountPoint() + "/report.txt", "old bytes");
    Held<IVssBackupComponents> components;
    StartBackup(components);
    VSS_SNAPSHOT_PROP properties{};
    Snapshot(components.Get(), L"Q:\\", properties);
    // Copied because the string in the properties is freed a few lines below, while the path is
    // used until the end of the pass.
    const std::wstring device = properties.m_pwszSnapshotDeviceObject;
    EXPECT_TRUE(VssIsVolumeSnapshotted(properties));
    EXPECT_TRUE(StartsWith(device, L"\\\\?\\Q:\\System Volume Information\\ShadowCopy{")) << device;
    VssFreeSnapshotProperties(&properties);

    // The new text differs in length as well as content, so a snapshot that shared the live file
    // would show it either way.
    WriteFileBytes(volume.MountPoint() + "/report.txt", "new bytes, longer");
    EXPECT_EQ(ReadThroughLayer(device + L"\\report.txt"), "old bytes");
    EXPECT_EQ(ReadThroughLayer(L"Q:\\report.txt"), "new bytes, longer");
    EXPECT_EQ(ModeOf(volume.MountPoint() + "/System Volume Information"), 0700u);
    EXPECT_NE(SubvolumeList(volume.MountPoint()).find("ShadowCopy{"), std::string::npos);
    // Read-only: a change through the snapshot is refused.
    HANDLE write = CreateFileW((device + L"\\new.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    EXPECT_EQ(write, INVALID_HANDLE_VALUE);

    if (abort) {
      // The object is still held here, so the removal checked below is the work of AbortBackup and
      // not of the release at the end of the pass.
      EXPECT_EQ(components->AbortBackup(), S_OK);
    } else {
      components.Reset();
    }
    EXPECT_EQ(SubvolumeList(volume.MountPoint()), "");
    EXPECT_EQ(ModeOf(volume.MountPoint() + "/System Volume Information"), 0u);  // removed once empty
  }
}

// What a session that died with its set open leaves behind, on a plain
// drive and, where one can be made, as a real btrfs subvolume; what is not
// the layer's stays.
TEST_F(Vss, LeftoverSnapshotsAreRemovedAtStart) {
  const std::string plain = MakeTestDirectory("plain");
  ASSERT_TRUE(platform::SetDriveMapping(L'P', plain));
  const std::string folder = plain + "/System Volume Information";
  // The layer's two kinds of leftovers, a component copy with content and an empty folder with a
  // snapshot's name. On this plain drive the second is an ordinary directory, not a subvolume, and
  // must go as well.
  const std::string copy = folder + "/ComponentCopy{12345678-0000-4000-8000-000000000001}";
  const std::string stale = folder + "/ShadowCopy{12345678-0000-4000-8000-000000000002}";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(copy.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((copy + "/data").c_str(), 0700), 0);
  WriteFileBytes(copy + "/data/copy.db", "copy");
  ASSERT_EQ(symlink("/etc", (copy + "/data/link").c_str()), 0);  // removed, never followed
  ASSERT_EQ(mkdir(stale.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((folder + "/Other").c_str(), 0700), 0);
  // A folder of that name that anyone may write is not the layer's.
  const std::string foreign = MakeTestDirectory("foreign");
  ASSERT_TRUE(platform::SetDriveMapping(L'F', foreign));
  ASSERT_EQ(mkdir((foreign + "/System Volume Information").c_str(), 0777), 0);
  // mkdir's mode is cut by the umask, for example 0777 to 0755 with a umask of 022, so the mode is
  // set again to make the folder writable for everyone.
  chmod((foreign + "/System Volume Information").c_str(), 0777);
  ASSERT_EQ(mkdir((foreign + "/System Volume Information/ComponentCopy{x}").c_str(), 0700), 0);

  // Two: the component copy and the stale snapshot on P. "Other" has neither name, and the copy on
  // F lies in a folder that anyone may write.
  EXPECT_EQ(platform::CleanUpLeftoverShadowCopies(), 2u);
  EXPECT_EQ(ModeOf(copy), 0u);
  EXPECT_EQ(ModeOf(stale), 0u);
  EXPECT_EQ(ModeOf(folder + "/Other"), 0700u);
  // The link inside the copy pointed to /etc, so this file would be gone if the removal had
  // followed it.
  EXPECT_NE(ModeOf("/etc/passwd"), 0u);
  EXPECT_EQ(ModeOf(foreign + "/System Volume Information/ComponentCopy{x}"), 0700u);
  // A second run finds nothing more, so what was kept is not counted either.
  EXPECT_EQ(platform::CleanUpLeftoverShadowCopies(), 0u);

  platform::testing::BtrfsLoopVolume volume(MakeTestDirectory("btrfs"), L'Q');
  // The checks on the plain drive have already run at this point; only the btrfs part is left out.
  if (!volume.Ready()) GTEST_SKIP() << volume.Why();
  const std::string top = volume.MountPoint() + "/System Volume Information";
  ASSERT_EQ(mkdir(top.c_str(), 0700), 0);
  // Makes a read-only snapshot of the volume inside itself, without any session that owns it. The
  // output is ignored because the list below shows whether it worked.
  RunForOutput({"/usr/bin/btrfs", "subvolume", "snapshot", "-r", volume.MountPoint(),
                top + "/ShadowCopy{12345678-0000-4000-8000-000000000000}"});
  ASSERT_NE(SubvolumeList(volume.MountPoint()).find("ShadowCopy{"), std::string::npos);
  // One, for this subvolume: P and F gave 0 in the run before.
  EXPECT_EQ(platform::CleanUpLeftoverShadowCopies(), 1u);
  EXPECT_EQ(SubvolumeList(volume.MountPoint()), "");
  EXPECT_EQ(ModeOf(top), 0u);  // removed once empty
}

// --- The component copy ----------------------------------------------------------

TEST_F(Vss, ComponentCopyOnAVolumeThatIsNotBtrfs) {
  const std::string drive = MakeTestDirectory("r");
  struct statfs fs;
  ASSERT_EQ(statfs(drive.c_str(), &fs), 0);
  // On btrfs the volume would get a real snapshot, and the component copy would not be used.
  if (static_cast<long>(fs.f_type) == kBtrfsMagic) GTEST_SKIP() << "the test directory is on btrfs";
  ASSERT_TRUE(platform::SetDriveMapping(L'R', drive));
  ASSERT_EQ(mkdir((drive + "/data").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((drive + "/data/deep").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((drive + "/data/journal").c_str(), 0755), 0);
  WriteFileBytes(drive + "/data/main.db", "main database");
  // Lies one folder down and has its extension in upper case, so it is copied only if "*.db" is
  // applied recursively and without regard to case.
  WriteFileBytes(drive + "/data/deep/Second.DB", "second database");
  WriteFileBytes(drive + "/data/notes.txt", "not a component file");
  // Belongs to "Logs", which is not added itself. Its logical path Store\Data places it under the
  // added component, so its files have to come along.
  WriteFileBytes(drive + "/data/journal/0001", "journal of a component below");
  // Gives the source a mode wider than the 0600 expected of the copy, so the check below shows
  // that the mode is not taken over.
  chmod((drive + "/data/main.db").c_str(), 0644);
  const std::wstring id = L"0a1b2c3d-0000-4000-8000-000000000001";
  WriteFileBytes(writers_ + "/data.xml", FixtureWriter(id, L"Data Writer", L"R:\\data"));

  Held<IVssBackupComponents> components;
  StartBackup(components);
  // Must come before Snapshot, as the added components decide which files are copied.
  EXPECT_EQ(components->AddComponent(GuidOf(L"11111111-2222-3333-4444-555555555555"), GuidOf(id.c_str()),
                                     VSS_CT_DATABASE, L"Store", L"Data"),
            S_OK);
  VSS_SNAPSHOT_PROP properties{};
  Snapshot(components.Get(), L"R:\\", properties);
  // The volume counts as not snapshotted, since only the components' files were copied. notes.txt
  // shows it below: it is on the drive but can't be read through the device.
  EXPECT_FALSE(VssIsVolumeSnapshotted(properties));
  const std::wstring device = properties.m_pwszSnapshotDeviceObject;
  VssFreeSnapshotProperties(&properties);
  EXPECT_TRUE(StartsWith(device, L"\\\\?\\R:\\System Volume Information\\ComponentCopy{")) << device;

  WriteFileBytes(drive + "/data/main.db", "changed after the snapshot");
  EXPECT_EQ(ReadThroughLayer(device + L"\\data\\main.db"), "main database");
  EXPECT_EQ(ReadThroughLayer(device + L"\\data\\deep\\Second.DB"), "second database");
  EXPECT_EQ(ReadThroughLayer(device + L"\\data\\journal\\0001"), "journal of a component below");
  EXPECT_EQ(ReadThroughLayer(device + L"\\data\\notes.txt"), "<unreadable>");

  std::string copy;
  // Turns the device path into a Linux path, so that modes and removal can be checked on the files
  // themselves.
  ASSERT_TRUE(platform::WindowsPathToLinux(device, copy));
  const struct {
    std::string path;
    mode_t mode;
  } modes[] = {
      {drive + "/System Volume Information", 0700},
      {copy, 0700},
      {copy + "/data", 0700},
      {copy + "/data/main.db", 0600},
      {copy + "/data/deep/Second.DB", 0600},
  };
  for (const auto& expected : modes) {
    SCOPED_TRACE(expected.path);
    struct stat facts;
    ASSERT_EQ(lstat(expected.path.c_str(), &facts), 0);
    EXPECT_EQ(facts.st_mode & 07777, expected.mode);
    // The copy is expected to belong to root, which means the test has to run as root.
    EXPECT_EQ(facts.st_uid, 0u);
  }
  // Dropping the last reference removes the copy and the emptied folder above it, but leaves the
  // source file with its later content.
  components.Reset();
  EXPECT_EQ(ModeOf(copy), 0u);
  EXPECT_EQ(ModeOf(drive + "/System Volume Information"), 0u);
  EXPECT_EQ(ReadFileBytes(drive + "/data/main.db"), "changed after the snapshot");

  // An aborted set takes its copy with it at once.
  Held<IVssBackupComponents> aborted;
  StartBackup(aborted);
  ASSERT_EQ(aborted->AddComponent(GuidOf(L"11111111-2222-3333-4444-555555555555"), GuidOf(id.c_str()),
                                  VSS_CT_DATABASE, L"Store", L"Data"),
            S_OK);
  // The properties were freed after the first snapshot, so the struct can be filled again without
  // a leak.
  Snapshot(aborted.Get(), L"R:\\", properties);
  ASSERT_TRUE(platform::WindowsPathToLinux(properties.m_pwszSnapshotDeviceObject, copy));
  VssFreeSnapshotProperties(&properties);
  // The second set copies the drive as it is now, so nothing of the first copy is reused.
  EXPECT_EQ(ReadFileBytes(copy + "/data/main.db"), "changed after the snapshot");
  EXPECT_EQ(aborted->AbortBackup(), S_OK);
  // `aborted` still holds the object, so the copy was removed by AbortBackup itself.
  EXPECT_EQ(ModeOf(copy), 0u);
  EXPECT_EQ(ModeOf(drive + "/System Volume Information"), 0u);
}

}  // namespace vss_tests
