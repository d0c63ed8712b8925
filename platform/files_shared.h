// The permissions of the files the service shares with the programs of its
// group (GetProgramGroupId, protected_settings.h): the owner reads and
// writes them, the group reads them or writes them too, and no other user
// may use them at all.
//
// The directory that holds them is the group's to write, so nothing here
// goes by a name twice: a file is made and given its permissions before it
// has its name, and an existing one is changed through a descriptor opened
// without following a link, never through what the name holds a moment
// later. Implemented with the file handles (files_handles.cpp); the
// permissions of whole trees, which an installation sets, with the new
// entries' modes (files_security.cpp).
#pragma once

#include "platform/types.h"

namespace platform {

// What the group may do with a shared file; the owner always reads and
// writes it.
enum class GroupAccess {
  kRead,       // mode 0640
  kReadWrite,  // mode 0660
};

// Makes the file, empty, when nothing is at the name: with exactly the
// owner's and the group's permissions (whatever the umask), for the group
// the directory hands on or else the caller's. The file never has its name
// without them, also when the caller dies half-way. ERROR_SUCCESS when it
// was made; ERROR_FILE_EXISTS when something (a link too) is at the name
// already, which is left as it is; else the error.
DWORD CreateSharedFile(LPCWSTR path, GroupAccess group);

// Takes every permission of other users (the mode's bits for others) away
// from the file or directory at the path, when the calling thread's user
// owns it; the owner's and the group's permissions and the set-id bits
// stay. A symbolic link is left alone (not what it leads to), and so is a
// file of another user's (only its owner may change it) or one others
// have no permission on. ERROR_SUCCESS also then, and when nothing is at
// the name; else the error.
DWORD CloseToOtherUsers(LPCWSTR path);

// The rules an installation (as root) sets on whole trees: each applies to
// the directory at the path and to everything below it. A symbolic link is
// left alone (not what it leads to), and the walk never goes through one.
// ERROR_SUCCESS, else the error of the first entry that could not be read
// or changed, where the work stops: the entries before it stay changed
// (ERROR_PATH_NOT_FOUND when the path is not a directory).
//
// The program's own files: root's, group root, writable by root alone;
// directories and files with an execute bit 0755, other files 0644.
DWORD CloseTreeToUsers(LPCWSTR directory);
// A directory shared with the program group: each entry keeps its owner
// and takes the group, with read and write for it (and search and
// set-group-id for a directory, so that what is made inside takes the
// group too), and loses every permission of other users. A file that only
// its owner may use stays so.
DWORD ShareTreeWithGroup(LPCWSTR directory, DWORD groupId);

}  // namespace platform
