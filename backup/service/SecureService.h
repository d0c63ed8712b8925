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
//   - no key of the machine hive is opened to other users: "state" holds
//     the data host, the site, key escrow and the seed target, which must
//     stay root's, and the hive knows no access rights per key. What the
//     user-interface programs write goes to their users' own hives and to
//     the shared databases of the two directories.
#pragma once

#include <wx/string.h>

// True when every step succeeded; the first failure logs its error and
// ends the work, leaving the steps before it done.
bool SecureService();

// The settings key of the section made (root's) when it is missing. False,
// logged, when it can't be.
bool GrantUsersKeyAccess(const wxString& section);
