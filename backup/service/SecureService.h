// The access rules of an installation, set by the installer (as root)
// through the secureservice command.
//
// On this system an access list is an owner, a group and mode bits, and the
// "Users" who share the service's files are the members of the program
// group (GetProgramGroupId):
//   - the program directory (the directory of the service library) and
//     everything below it become root's, group root, writable by root alone
//     (directories 0755, files 0755 or 0644 by their execute bit); links are
//     left alone;
//   - the configuration and data directories keep their owner and take the
//     program group with read, write and search for it (set-group-id, so
//     what is made inside takes the group too), and lose any write right of
//     other users; files and directories below them do the same, except a
//     file its owner alone may use (the key file, crash reports), which
//     stays so;
//   - the keys of the secret settings ("userinfo", "network_auth") are made
//     by root in the machine hive, which only root writes, and every value
//     they hold is sealed under a data-protection key that only root can
//     open, so no other user can read or plant one;
//   - the program group may set what the user-interface programs write in
//     the machine hive (GrantUsersKeyAccess): every value of
//     "network_user", and of "state" only the rescan requests and the time
//     of the saved configuration. The rest of "state" (the data host, the
//     site, key escrow, the seed target, the account's values) and every
//     other key stay root's.
#pragma once

#include <wx/string.h>

// True when every step succeeded; the first failure logs its error and
// ends the work, leaving the steps before it done.
[[nodiscard]] bool SecureService();

// Lets the program group set the values of the section's machine key that
// the user-interface programs write (see above), making the key when it is
// missing. False, logged, when it can't, or for a section they never
// write.
[[nodiscard]] bool GrantUsersKeyAccess(const wxString& section);
