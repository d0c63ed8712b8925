// Who the machine is to the servers, and where it stands in the Windows
// network.
//
// The machine id is the binary root value MachineId of the product key in
// lower-case hex when an installer or administrator has set one, and
// otherwise the SHA-1 of the computer name (UTF-8), the account domain's
// SID digest and the adapter-address digest (20 bytes each). Digests are
// 40 lower-case hex digits. The id, the two digests and the computer name
// are computed once per process and kept: a change of MachineId, of the
// computer name or of the adapters shows at the next start.
//
// The adapter digest covers the permanent hardware addresses of the
// machine's hardware network adapters only, in the order of their bytes,
// so neither virtual interfaces coming and going nor the order in which
// the adapters are listed change the id.
//
// Nothing here fails: failures give empty texts (the digests: the digest of
// no bytes) and, where said, an error line in the log.
#pragma once

#include <wx/string.h>

#include <cstdint>

wxString GetMachineId();
wxString GetAdapterAddressHash();
wxString GetAccountDomainSidHash();

// The computer name; empty, with "Failed to read computer name" logged,
// when it can't be read (the next call tries again).
wxString GetCachedComputerName();

// The calling thread's user in user-principal form, lower case; empty when
// the user has none.
wxString GetUserPrincipalName();

// The DNS domain's GUID in upper-case hex in braces, and the DNS domain's
// name; empty, with an error logged, when the local policy can't tell.
wxString GetDomainGuid();
wxString GetDnsDomainName();

// The distinguished names of the containers of the signed-in user and of
// the computer (their own names without their first relative name); empty,
// with an error logged, when the directory can't tell.
wxString GetUserOu();
wxString GetComputerOu();
// A distinguished name without its first relative name: the text after
// the first comma that isn't escaped (preceded by an even number of
// backslashes, none included); the whole name when it has no such comma.
wxString DropFirstRelativeName(const wxString& distinguishedName);

// The root values installlang and region that the installer writes; empty
// when missing.
wxString GetInstallLanguage();
wxString GetRegion();

// Writes state.partnerid, the partner the servers say the account belongs to.
void SetPartnerId(int32_t partnerId);
