#include "common/database/SharedDatabaseFile.h"

#include "common/foundation/DataHelpers.h"
#include "common/foundation/MemoryBuffer.h"
#include "common/foundation/RandomBytes.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/scoped.h"
#include "platform/security.h"

// The wrapper's header goes first: it defines names that the engine's
// header makes macros of.
#include <wx/wxsqlite3.h>
#include <sqlite3.h>

// The file is made under a name of its own beside it: first with no
// permission at all (an empty access list), then given read and write
// access for the owner and the group it was given, and only then moved to
// its name, never over a file another program made meanwhile.

namespace {

[[noreturn]] void ThrowCantCreate(const wxString& path, DWORD error) {
  throw wxSQLite3Exception(SQLITE_CANTOPEN,
                           wxString::Format("unable to create %s (%u)", path, static_cast<unsigned>(error)));
}

// Read and write access for the file's owner and group alone.
DWORD GrantOwnerAndGroup(const wxString& path) {
  PSID sids[2] = {nullptr, nullptr};
  PSECURITY_DESCRIPTOR held = nullptr;
  DWORD error = GetNamedSecurityInfoW(path.wc_str(), SE_FILE_OBJECT,
                                      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION, &sids[0], &sids[1],
                                      nullptr, nullptr, &held);
  if (error != ERROR_SUCCESS) return error;
  const platform::LocalMemory<> heldDescriptor(held);
  EXPLICIT_ACCESS_W entries[2] = {};
  for (int i = 0; i < 2; ++i) {
    entries[i].grfAccessPermissions = GENERIC_READ | GENERIC_WRITE;
    entries[i].grfAccessMode = GRANT_ACCESS;
    entries[i].grfInheritance = NO_INHERITANCE;
    entries[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entries[i].Trustee.TrusteeType = i == 0 ? TRUSTEE_IS_USER : TRUSTEE_IS_GROUP;
    entries[i].Trustee.ptstrName = static_cast<LPWSTR>(sids[i]);
  }
  PACL acl = nullptr;
  error = SetEntriesInAclW(2, entries, nullptr, &acl);
  if (error != ERROR_SUCCESS) return error;
  const platform::LocalMemory<> newAcl(acl);
  std::wstring name(path.wc_str());
  return SetNamedSecurityInfoW(&name[0], SE_FILE_OBJECT,
                               DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr, acl,
                               nullptr);
}

// A name beside the file that no other program picks.
wxString NewFileNameBeside(const wxString& path) {
  MemoryBuffer random(8);
  if (GenerateRandomBytes(random, 8) != 0) ThrowCantCreate(path, GetLastError());
  return path + "." + HexString(random.GetData(), random.GetDataLen()) + ".new";
}

}  // namespace

void CreateMissingSharedDatabaseFile(const wxString& path) {
  if (GetFileAttributesW(path.wc_str()) != INVALID_FILE_ATTRIBUTES) return;
  ACL empty;
  SECURITY_DESCRIPTOR descriptor;
  if (!InitializeAcl(&empty, sizeof empty, ACL_REVISION) ||
      !InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&descriptor, TRUE, &empty, FALSE))
    ThrowCantCreate(path, GetLastError());
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, &descriptor, FALSE};
  const wxString fresh = NewFileNameBeside(path);
  {
    const platform::ScopedHandle file(CreateFileW(fresh.wc_str(), FILE_READ_ATTRIBUTES,
                                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &attributes,
                                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.Valid()) ThrowCantCreate(path, GetLastError());
  }
  DWORD error = GrantOwnerAndGroup(fresh);
  if (error == ERROR_SUCCESS && !MoveFileExW(fresh.wc_str(), path.wc_str(), 0)) error = GetLastError();
  if (error == ERROR_SUCCESS) return;
  DeleteFileW(fresh.wc_str());
  // Another program made the file first: that one is used.
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return;
  ThrowCantCreate(path, error);
}
