// Files' access lists as their owner, group and mode bits, and the
// security descriptors callers give new files and directories (see
// security.h for how the two map onto each other). A pipe's access list
// (GetSecurityInfo, SetSecurityInfo) is in pipes_security.cpp, above the
// pipes it reads.
#include "platform/security.h"

#include "platform/errors.h"
#include "platform/errors_internal.h"
#include "platform/messages.h"
#include "platform/paths.h"
#include "platform/security_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using platform::FailWith;
using platform::security::AccountName;
using platform::security::AccountOfName;
using platform::security::DecodeSid;
using platform::security::DescribeObject;
using platform::security::EncodeSid;
using platform::security::FileIdentity;
using platform::security::IdentityOf;
using platform::security::KnownInformation;
using platform::security::kSidHeaderSize;
using platform::security::kUsersSid;
using platform::security::ModeOfRequest;
using platform::security::SidBytesFromText;
using platform::security::SidParts;
using platform::security::SidSize;

// Stands for the other class when DescribeObject writes a list. ModeOfDacl, which reads one, takes
// this SID or kUsersSid for that class.
constexpr const wchar_t* kEveryoneSid = L"S-1-1-0";
constexpr DWORD kReadControl = 0x00020000u;
constexpr DWORD kWriteDac = 0x00040000u;
// What the owner of a file may always do on Linux, whatever its mode:
// read and change the permissions.
constexpr DWORD kOwnerRights = kReadControl | kWriteDac;
// Four bytes of ACE_HEADER followed by the four of the mask, so an entry's SID starts 8 bytes in.
constexpr size_t kAceHeaderSize = 8;  // ACE_HEADER and the mask

// An ACL entry held apart from its packed form. The SID is kept as EncodeSid's bytes, so two
// entries name the same trustee exactly when their vectors compare equal.
struct Ace {
  BYTE type = ACCESS_ALLOWED_ACE_TYPE;
  BYTE flags = 0;
  DWORD mask = 0;
  std::vector<BYTE> sid;
};

// Replaces each generic right with the file rights it stands for and then drops the generic bits,
// so that BitsOfMask compares like with like. A caller may ask for GENERIC_READ or
// FILE_GENERIC_READ and get the same mode.
DWORD MapGenericRights(DWORD mask) {
  if (mask & GENERIC_READ) mask |= FILE_GENERIC_READ;
  if (mask & GENERIC_WRITE) mask |= FILE_GENERIC_WRITE;
  if (mask & GENERIC_EXECUTE) mask |= FILE_GENERIC_EXECUTE;
  if (mask & GENERIC_ALL) mask |= FILE_ALL_ACCESS;
  return mask & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}

// Inverse of BitsOfMask for one class: takes three bits, 0 to 7, and joins their rights. 6 gives
// FILE_GENERIC_READ | FILE_GENERIC_WRITE, and 0 gives an empty mask, which DescribeObject uses to
// leave an entry out.
DWORD MaskOfBits(unsigned bits) {
  DWORD mask = 0;
  if (bits & 4) mask |= FILE_GENERIC_READ;
  if (bits & 2) mask |= FILE_GENERIC_WRITE;
  if (bits & 1) mask |= FILE_GENERIC_EXECUTE;
  return mask;
}

// The r, w and x bits a mask stands for; false when it holds rights the
// bits can't express. The owner's entry may also carry what an owner
// always has, and full access.
bool BitsOfMask(DWORD mask, bool owner, unsigned& bits) {
  mask = MapGenericRights(mask);
  // Full access holds rights such as DELETE that none of the three sets below covers, so without
  // this case the final test would turn it down. For the group and others it is turned down.
  if (owner && mask == FILE_ALL_ACCESS) {
    bits = 7;
    return true;
  }
  bits = 0;
  DWORD covered = 0;
  const struct {
    DWORD rights;
    unsigned bit;
  } sets[] = {{FILE_GENERIC_READ, 4}, {FILE_GENERIC_WRITE, 2}, {FILE_GENERIC_EXECUTE, 1}};
  for (const auto& set : sets) {
    // A set counts only when the mask has all of it. The sets overlap, in READ_CONTROL and
    // SYNCHRONIZE for example, so a shared right alone must not switch a bit on.
    if ((mask & set.rights) != set.rights) continue;
    bits |= set.bit;
    covered |= set.rights;
  }
  // Anything left over is a right the mode would silently lose, so the mask is refused.
  // FILE_READ_DATA alone sets no bit, stays uncovered and fails; a mask of 0 passes with bits 0.
  return (mask & ~covered & ~(owner ? kOwnerRights : 0)) == 0;
}

// Reads an ACL's entries, bounds-checked against its own size.
bool ParseAcl(const ACL* acl, std::vector<Ace>& aces) {
  aces.clear();
  // No ACL reads as no entries, which lets SetEntriesInAclW build a list from nothing. Callers for
  // which a null DACL means something else must test for it first, as ModeOfRequest and
  // ModeForNewObject do.
  if (!acl) return true;
  if ((acl->AclRevision != ACL_REVISION && acl->AclRevision != ACL_REVISION_DS) || acl->AclSize < sizeof(ACL))
    return false;
  const BYTE* base = reinterpret_cast<const BYTE*>(acl);
  size_t offset = sizeof(ACL);
  for (WORD i = 0; i < acl->AceCount; ++i) {
    if (offset + kAceHeaderSize > acl->AclSize) return false;
    ACE_HEADER header;
    // Entries are copied out because the caller's buffer is only bytes here, with no promise of
    // alignment.
    std::memcpy(&header, base + offset, sizeof header);
    // The lower limit keeps the SID's fixed part inside the entry and also makes the offset move
    // forward on each pass; the upper one keeps the entry inside the ACL.
    if (header.AceSize < kAceHeaderSize + kSidHeaderSize || offset + header.AceSize > acl->AclSize) return false;
    Ace ace;
    ace.type = header.AceType;
    ace.flags = header.AceFlags;
    std::memcpy(&ace.mask, base + offset + sizeof header, sizeof ace.mask);
    const BYTE* sid = base + offset + kAceHeaderSize;
    SidParts parts;
    // The SID's length follows from its count of subauthorities, so it is checked against what
    // AceSize leaves after the header and mask.
    if (!DecodeSid(const_cast<BYTE*>(sid), parts) || SidSize(parts.subAuthorities.size()) > header.AceSize - kAceHeaderSize)
      return false;
    // Encoding the decoded parts again drops any padding after the SID, which would otherwise
    // spoil the byte comparisons and the sizes AclSizeOf adds up.
    ace.sid = EncodeSid(parts);
    aces.push_back(std::move(ace));
    offset += header.AceSize;
  }
  return true;
}

// The exact size WriteAcl fills, with no slack. One entry for S-1-1-0, whose SID takes 12 bytes,
// gives 8 + 8 + 12 = 28.
size_t AclSizeOf(const std::vector<Ace>& aces) {
  size_t size = sizeof(ACL);
  for (const Ace& ace : aces) size += kAceHeaderSize + ace.sid.size();
  return size;
}

// Packs the entries one after another in the given order. The buffer must hold AclSizeOf(aces)
// bytes, and that size must fit the header's WORD; SetEntriesInAclW checks this, while
// DescribeObject writes at most three entries.
void WriteAcl(const std::vector<Ace>& aces, BYTE* out) {
  const ACL header = {ACL_REVISION, 0, static_cast<WORD>(AclSizeOf(aces)), static_cast<WORD>(aces.size()), 0};
  std::memcpy(out, &header, sizeof header);
  size_t offset = sizeof(ACL);
  for (const Ace& ace : aces) {
    const ACE_HEADER aceHeader = {ace.type, ace.flags, static_cast<WORD>(kAceHeaderSize + ace.sid.size())};
    std::memcpy(out + offset, &aceHeader, sizeof aceHeader);
    std::memcpy(out + offset + sizeof aceHeader, &ace.mask, sizeof ace.mask);
    std::memcpy(out + offset + kAceHeaderSize, ace.sid.data(), ace.sid.size());
    offset += aceHeader.AceSize;
  }
}

// Turns a trustee, given as a SID or as an account name, into SID bytes that can be compared with
// an Ace's. Trustees that impersonate another and the other trustee forms return false, which
// SetEntriesInAclW reports as ERROR_NONE_MAPPED.
bool TrusteeSid(const TRUSTEE_W& trustee, std::vector<BYTE>& sid) {
  if (trustee.pMultipleTrustee || trustee.MultipleTrusteeOperation != NO_MULTIPLE_TRUSTEE) return false;
  // In this form ptstrName is not text: the field carries the SID pointer itself.
  if (trustee.TrusteeForm == TRUSTEE_IS_SID) {
    SidParts parts;
    if (!DecodeSid(reinterpret_cast<PSID>(trustee.ptstrName), parts)) return false;
    sid = EncodeSid(parts);
    return true;
  }
  if (trustee.TrusteeForm != TRUSTEE_IS_NAME || !trustee.ptstrName) return false;
  AccountName account;
  if (!AccountOfName(trustee.ptstrName, account)) return false;
  sid = account.sid;
  return true;
}

// First step of both named calls: checks the object type, translates the path, and fills in the
// status and the owner and group SIDs. Returns a Win32 error code. stat follows symbolic links, so
// the status is that of the link's target.
DWORD StatFile(LPCWSTR name, SE_OBJECT_TYPE type, const char* function, FileIdentity& file) {
  if (type != SE_FILE_OBJECT) {
    platform::FailUnsupported(function, "objects other than files", ERROR_NOT_SUPPORTED);
    return ERROR_NOT_SUPPORTED;
  }
  if (!name || !platform::WindowsPathToLinux(name, file.path)) return ERROR_INVALID_NAME;
  if (stat(file.path.c_str(), &file.status) != 0) return platform::Win32ErrorFromErrno(errno);
  return IdentityOf(file);
}

// The mode an empty, unprotected DACL gives: what a new file in the
// directory would get without a umask.
mode_t InheritedMode(const FileIdentity& file) {
  // A parent of "/" needs its own case, since cutting "/name" at slash 0 would leave an empty
  // path.
  const size_t slash = file.path.find_last_of('/');
  const std::string parent = slash == 0 ? "/" : file.path.substr(0, slash);
  struct stat status;
  if (slash == std::string::npos || stat(parent.c_str(), &status) != 0) return S_ISDIR(file.status.st_mode) ? 0777 : 0666;
  // Files don't take the execute bits: under a directory with mode 0755 a file gets 0644 and a
  // subdirectory 0755.
  return status.st_mode & (S_ISDIR(file.status.st_mode) ? 0777 : 0666);
}

// The permission bits a DACL stands for, or ERROR_NOT_SUPPORTED.
DWORD ModeOfDacl(const std::vector<Ace>& aces, const FileIdentity& file, mode_t& mode) {
  std::vector<BYTE> everyone;
  SidBytesFromText(kEveryoneSid, everyone);
  // Every local user is in Users: its entry is one for the other class too.
  std::vector<BYTE> users;
  SidBytesFromText(kUsersSid, users);
  // The user and the group can have the same SID, and then an entry's SID doesn't tell which class
  // it is for. Position decides: the first such entry is the owner's, the second the group's. With
  // rw first and r second, the first sets owner and group to 6, the second replaces the group's
  // with 4, and the mode is 0640.
  const bool shared = file.owner == file.group;
  unsigned owner = 0, group = 0, other = 0;
  int sharedSeen = 0;
  for (const Ace& ace : aces) {
    // Mode bits can neither deny nor be inherited, so a denying entry or one with any flag is
    // refused rather than dropped, which would change who has access.
    if (ace.type != ACCESS_ALLOWED_ACE_TYPE || ace.flags != 0) return ERROR_NOT_SUPPORTED;
    const bool isOwner = ace.sid == file.owner && (!shared || sharedSeen == 0);
    const bool isGroup = ace.sid == file.group && !isOwner;
    unsigned bits = 0;
    if (isOwner) {
      if (!BitsOfMask(ace.mask, true, bits)) return ERROR_NOT_SUPPORTED;
      owner |= bits;
      // A single entry for a shared SID also stands for the group.
      if (shared) group |= bits;
    } else if (isGroup) {
      if (!BitsOfMask(ace.mask, false, bits)) return ERROR_NOT_SUPPORTED;
      // The second entry of a shared SID is the group's alone.
      group = (shared && sharedSeen == 1) ? bits : group | bits;
    } else if (ace.sid == everyone || ace.sid == users) {
      if (!BitsOfMask(ace.mask, false, bits)) return ERROR_NOT_SUPPORTED;
      // Everyone and Users both feed this class, and several entries add up: r for one and x for
      // the other give 5.
      other |= bits;
    } else {
      return ERROR_NOT_SUPPORTED;
    }
    // Counted only after the entry is handled, because the tests above need the number of shared
    // entries seen before this one.
    if (shared && ace.sid == file.owner) ++sharedSeen;
  }
  // Two entries are all that position can tell apart; a third has no class to belong to.
  if (shared && sharedSeen > 2) return ERROR_NOT_SUPPORTED;
  // With no entries all three stay 0, so an empty list gives mode 0 and grants nothing through the
  // bits.
  mode = static_cast<mode_t>((owner << 6) | (group << 3) | other);
  return ERROR_SUCCESS;
}

}  // namespace

BOOL InitializeAcl(PACL acl, DWORD length, DWORD revision) {
  if (!acl || (revision != ACL_REVISION && revision != ACL_REVISION_DS)) return FailWith(ERROR_INVALID_PARAMETER);
  if (length < sizeof(ACL) || length > 0xFFFF)
    return FailWith(length < sizeof(ACL) ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_PARAMETER);
  // The size is rounded down to a multiple of four, since ACLs are DWORD-aligned: a length of 30
  // is recorded as 28. The limit of 0xFFFF above comes from AclSize being a WORD.
  const ACL header = {static_cast<BYTE>(revision), 0, static_cast<WORD>(length & ~3u), 0, 0};
  std::memcpy(acl, &header, sizeof header);
  return TRUE;
}

// Copies oldAcl into a vector, applies the requests in order, each seeing the result of those
// before it, and packs the outcome into a new block. oldAcl is left as it was. Errors are returned
// as codes, with *newAcl null; on success the caller frees the block with LocalFree.
DWORD SetEntriesInAclW(ULONG count, PEXPLICIT_ACCESS_W entries, PACL oldAcl, PACL* newAcl) {
  if (!newAcl || (count > 0 && !entries)) return ERROR_INVALID_PARAMETER;
  *newAcl = nullptr;
  std::vector<Ace> aces;
  if (!ParseAcl(oldAcl, aces)) return ERROR_INVALID_ACL;
  for (ULONG i = 0; i < count; ++i) {
    const EXPLICIT_ACCESS_W& entry = entries[i];
    std::vector<BYTE> sid;
    if (!TrusteeSid(entry.Trustee, sid)) return ERROR_NONE_MAPPED;
    // Keeps the four inheritance flags: object, container, no-propagate and inherit-only.
    const BYTE flags = static_cast<BYTE>(entry.grfInheritance & 0x0F);
    auto isTrustee = [&sid](const Ace& ace) { return ace.sid == sid; };
    switch (entry.grfAccessMode) {
      case GRANT_ACCESS: {
        // Granting adds to an allowing entry only if its flags match too, since entries with
        // different flags apply to different objects. Granting write to a trustee who has read
        // leaves one entry with both; without a match a new entry goes at the end.
        const auto it = std::find_if(aces.begin(), aces.end(), [&](const Ace& ace) {
          return isTrustee(ace) && ace.type == ACCESS_ALLOWED_ACE_TYPE && ace.flags == flags;
        });
        if (it != aces.end()) {
          it->mask |= entry.grfAccessPermissions;
        } else {
          aces.push_back(Ace{ACCESS_ALLOWED_ACE_TYPE, flags, entry.grfAccessPermissions, sid});
        }
        break;
      }
      case SET_ACCESS:
        // Setting replaces: all of the trustee's entries go, denying ones and those with other
        // flags included, before the new one is added.
        aces.erase(std::remove_if(aces.begin(), aces.end(), isTrustee), aces.end());
        aces.push_back(Ace{ACCESS_ALLOWED_ACE_TYPE, flags, entry.grfAccessPermissions, sid});
        break;
      case REVOKE_ACCESS: aces.erase(std::remove_if(aces.begin(), aces.end(), isTrustee), aces.end()); break;
      case DENY_ACCESS:
        // Denying entries come first, as Windows orders them.
        aces.insert(aces.begin(), Ace{ACCESS_DENIED_ACE_TYPE, flags, entry.grfAccessPermissions, sid});
        break;
      default: return ERROR_INVALID_PARAMETER;
    }
  }
  const size_t size = AclSizeOf(aces);
  // Beyond this the WORD size fields WriteAcl fills would wrap and describe a shorter list than
  // the one written.
  if (size > 0xFFFF) return ERROR_INVALID_PARAMETER;
  auto* acl = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, size));
  if (!acl) return ERROR_NOT_ENOUGH_MEMORY;
  WriteAcl(aces, acl);
  *newAcl = reinterpret_cast<PACL>(acl);
  return ERROR_SUCCESS;
}

namespace platform {
namespace security {

// Derives both SIDs from the uid and gid in file.status, which must be filled in first. The
// fallback error keeps a failure from being returned as ERROR_SUCCESS when no last error was set.
DWORD IdentityOf(FileIdentity& file) {
  if (!SidBytesFromText(UserSidString(file.status.st_uid), file.owner) ||
      !SidBytesFromText(GroupSidString(file.status.st_gid), file.group))
    return GetLastError() != ERROR_SUCCESS ? GetLastError() : ERROR_INVALID_SID;
  return ERROR_SUCCESS;
}

bool KnownInformation(SECURITY_INFORMATION info, const char* function) {
  if (info & ~(OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION)) {
    platform::FailUnsupported(function, "the SACL or other security information", ERROR_NOT_SUPPORTED);
    return false;
  }
  return true;
}

// Builds the descriptor from the mode in one LocalAlloc block. The owner, group and dacl results
// point into that block, so they last only until the caller frees the descriptor. info decides
// just which of these pointers are set; the descriptor itself holds all three parts either way.
// descriptor must not be null.
DWORD DescribeObject(const FileIdentity& file, SECURITY_INFORMATION info, PSID* owner, PSID* group, PACL* dacl,
                     PACL* sacl, PSECURITY_DESCRIPTOR* descriptor) {
  std::vector<BYTE> everyone;
  SidBytesFromText(kEveryoneSid, everyone);
  const mode_t mode = file.status.st_mode;
  std::vector<Ace> aces;
  const DWORD ownerMask = MaskOfBits((mode >> 6) & 7);
  // The owner's entry is written even for mode 0, as it still carries kOwnerRights. The group and
  // others get one only if they have bits: 0640 gives two entries, read and write for the owner
  // and read for the group.
  aces.push_back(Ace{ACCESS_ALLOWED_ACE_TYPE, 0, ownerMask | kOwnerRights, file.owner});
  if (const DWORD mask = MaskOfBits((mode >> 3) & 7)) aces.push_back(Ace{ACCESS_ALLOWED_ACE_TYPE, 0, mask, file.group});
  if (const DWORD mask = MaskOfBits(mode & 7)) aces.push_back(Ace{ACCESS_ALLOWED_ACE_TYPE, 0, mask, everyone});

  // A self-relative descriptor: its header, the owner, the group, the DACL.
  struct Header {
    BYTE revision;
    BYTE sbz1;
    WORD control;
    DWORD owner;
    DWORD group;
    DWORD sacl;
    DWORD dacl;
  };
  constexpr WORD kSelfRelative = 0x8000;
  constexpr WORD kDaclPresent = 0x0004;
  // Offsets count from the start of the block. The header takes 20 bytes, so with an owner SID of
  // 28 bytes the group starts at 48. SIDs are multiples of four bytes long, which keeps the DACL
  // aligned.
  const size_t ownerOffset = sizeof(Header);
  const size_t groupOffset = ownerOffset + file.owner.size();
  const size_t daclOffset = groupOffset + file.group.size();
  const size_t size = daclOffset + AclSizeOf(aces);
  auto* block = static_cast<BYTE*>(LocalAlloc(LMEM_ZEROINIT, size));
  if (!block) return ERROR_NOT_ENOUGH_MEMORY;
  const Header header = {1, 0, static_cast<WORD>(kSelfRelative | kDaclPresent), static_cast<DWORD>(ownerOffset),
                         static_cast<DWORD>(groupOffset), 0, static_cast<DWORD>(daclOffset)};
  std::memcpy(block, &header, sizeof header);
  std::memcpy(block + ownerOffset, file.owner.data(), file.owner.size());
  std::memcpy(block + groupOffset, file.group.data(), file.group.size());
  WriteAcl(aces, block + daclOffset);
  if (owner) *owner = (info & OWNER_SECURITY_INFORMATION) ? block + ownerOffset : nullptr;
  if (group) *group = (info & GROUP_SECURITY_INFORMATION) ? block + groupOffset : nullptr;
  if (dacl) *dacl = (info & DACL_SECURITY_INFORMATION) ? reinterpret_cast<PACL>(block + daclOffset) : nullptr;
  if (sacl) *sacl = nullptr;
  *descriptor = block;
  return ERROR_SUCCESS;
}

// Turns a request to change security into permission bits without touching the file. Only the DACL
// can be changed, so an owner, group or SACL pointer is refused even when info doesn't mention it.
DWORD ModeOfRequest(const char* function, SECURITY_INFORMATION info, PSID owner, PSID group, PACL dacl, PACL sacl,
                    const FileIdentity& file, mode_t& mode) {
  constexpr SECURITY_INFORMATION kDaclFlags =
      DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION;
  if ((info & ~kDaclFlags) != 0 || !(info & DACL_SECURITY_INFORMATION) || owner || group || sacl) {
    platform::FailUnsupported(function, "changing anything but the DACL", ERROR_NOT_SUPPORTED);
    return ERROR_NOT_SUPPORTED;
  }
  if ((info & PROTECTED_DACL_SECURITY_INFORMATION) && (info & UNPROTECTED_DACL_SECURITY_INFORMATION))
    return ERROR_INVALID_PARAMETER;
  // A null DACL and an empty one are opposites on Windows: full access against none. ParseAcl
  // reads both as no entries, so the null one has to be stopped here.
  if (!dacl) {
    platform::FailUnsupported(function, "a null DACL (full access for everyone)", ERROR_NOT_SUPPORTED);
    return ERROR_NOT_SUPPORTED;
  }
  std::vector<Ace> aces;
  if (!ParseAcl(dacl, aces)) return ERROR_INVALID_ACL;
  // Only an explicit request to inherit takes the parent's bits. An empty list without that flag
  // goes on to ModeOfDacl and gives mode 0.
  if (aces.empty() && (info & UNPROTECTED_DACL_SECURITY_INFORMATION)) {
    mode = InheritedMode(file);
    return ERROR_SUCCESS;
  }
  const DWORD error = ModeOfDacl(aces, file, mode);
  if (error != ERROR_SUCCESS)
    platform::FailUnsupported(function, "an access list that owner, group and mode bits can't hold",
                              ERROR_NOT_SUPPORTED);
  return error;
}

}  // namespace security
}  // namespace platform

DWORD GetNamedSecurityInfoW(LPCWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID* owner, PSID* group,
                            PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor) {
  // Tested before anything else, so a request for a SACL fails the same way whether or not the
  // file exists.
  if (!KnownInformation(info, "GetNamedSecurityInfoW")) return ERROR_NOT_SUPPORTED;
  if (!descriptor) return ERROR_INVALID_PARAMETER;
  *descriptor = nullptr;
  FileIdentity file;
  const DWORD error = StatFile(name, type, "GetNamedSecurityInfoW", file);
  if (error != ERROR_SUCCESS) return error;
  return DescribeObject(file, info, owner, group, dacl, sacl, descriptor);
}

DWORD SetNamedSecurityInfoW(LPWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID owner, PSID group,
                            PACL dacl, PACL sacl) {
  FileIdentity file;
  // The identity must be known before the request is read, because ModeOfDacl matches entries
  // against the file's own SIDs.
  DWORD error = StatFile(name, type, "SetNamedSecurityInfoW", file);
  if (error != ERROR_SUCCESS) return error;
  mode_t mode = 0;
  if ((error = ModeOfRequest("SetNamedSecurityInfoW", info, owner, group, dacl, sacl, file, mode)) != ERROR_SUCCESS)
    return error;
  // The set-id and sticky bits are not part of the access list.
  const mode_t kept = file.status.st_mode & (S_ISUID | S_ISGID | S_ISVTX);
  // chmod replaces all the mode bits at once, hence the kept ones: a file with 04755 and a list
  // that stands for 0700 ends up with 04700.
  if (chmod(file.path.c_str(), kept | mode) != 0) return platform::Win32ErrorFromErrno(errno);
  return ERROR_SUCCESS;
}

// ===========================================================================
// Security descriptors of new objects

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision) {
  if (!descriptor) return FailWith(ERROR_INVALID_PARAMETER);
  if (revision != SECURITY_DESCRIPTOR_REVISION) return FailWith(ERROR_UNKNOWN_REVISION);
  SECURITY_DESCRIPTOR empty = {};
  empty.Revision = SECURITY_DESCRIPTOR_REVISION;
  std::memcpy(descriptor, &empty, sizeof empty);
  return TRUE;
}

// Stores the caller's pointer without copying the list, so the ACL must stay alive as long as the
// descriptor is in use. The self-relative form is refused because it holds offsets where this one
// holds pointers.
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL daclPresent, PACL dacl, BOOL daclDefaulted) {
  auto* absolute = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
  if (!absolute || absolute->Revision != SECURITY_DESCRIPTOR_REVISION || (absolute->Control & SE_SELF_RELATIVE))
    return FailWith(ERROR_INVALID_SECURITY_DESCR);
  // Both flags are cleared first so that nothing from an earlier call remains. With daclPresent
  // false the descriptor goes back to having no DACL, which ModeForNewObject answers with
  // useDefault.
  absolute->Control &= static_cast<SECURITY_DESCRIPTOR_CONTROL>(~(SE_DACL_PRESENT | SE_DACL_DEFAULTED));
  absolute->Dacl = nullptr;
  if (daclPresent) {
    absolute->Control |= SE_DACL_PRESENT;
    if (daclDefaulted) absolute->Control |= SE_DACL_DEFAULTED;
    absolute->Dacl = dacl;
  }
  return TRUE;
}

namespace platform {

// Works out the mode for an object that doesn't exist yet, so the uid and gid it will have come
// from the caller. With useDefault set, mode is 0 and not meant for use; with it clear, mode is
// the answer, even when an empty DACL makes it 0. Where owner and group share a SID, a single rw
// entry gives 0660 from ModeOfDacl and 0600 here.
DWORD ModeForNewObject(const char* function, PSECURITY_DESCRIPTOR descriptor, uid_t owner, gid_t group,
                       bool& useDefault, mode_t& mode) {
  useDefault = false;
  mode = 0;
  const auto* absolute = static_cast<const SECURITY_DESCRIPTOR*>(descriptor);
  if (!absolute || absolute->Revision != SECURITY_DESCRIPTOR_REVISION) return ERROR_INVALID_SECURITY_DESCR;
  const auto unsupported = [function](const char* what) {
    FailUnsupported(function, what, ERROR_NOT_SUPPORTED);
    return static_cast<DWORD>(ERROR_NOT_SUPPORTED);
  };
  // Comes before the fields below are read, since in a self-relative descriptor they are offsets
  // and not pointers.
  if (absolute->Control & SE_SELF_RELATIVE) return unsupported("a self-relative security descriptor");
  if (absolute->Owner || absolute->Group) return unsupported("a security descriptor that names an owner or group");
  if ((absolute->Control & SE_SACL_PRESENT) || absolute->Sacl) return unsupported("a security descriptor with a SACL");
  if (!(absolute->Control & SE_DACL_PRESENT)) {
    useDefault = true;
    return ERROR_SUCCESS;
  }
  if (!absolute->Dacl) return unsupported("a null DACL (full access for everyone)");
  std::vector<Ace> aces;
  if (!ParseAcl(absolute->Dacl, aces)) return ERROR_INVALID_ACL;

  FileIdentity file;
  if (!SidBytesFromText(UserSidString(owner), file.owner) || !SidBytesFromText(GroupSidString(group), file.group))
    return GetLastError() != ERROR_SUCCESS ? GetLastError() : static_cast<DWORD>(ERROR_INVALID_SID);
  if (ModeOfDacl(aces, file, mode) != ERROR_SUCCESS)
    return unsupported("an access list that owner, group and mode bits can't hold");
  // The owner's single entry stands for the group too where both share a
  // SID; a new object keeps it to the owner.
  if (file.owner == file.group &&
      std::count_if(aces.begin(), aces.end(), [&file](const Ace& ace) { return ace.sid == file.owner; }) == 1)
    mode &= static_cast<mode_t>(~S_IRWXG);
  return ERROR_SUCCESS;
}

}  // namespace platform
