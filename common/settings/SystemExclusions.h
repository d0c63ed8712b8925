// What is never, or by default not, backed up.
//
// The system-exclusion tree lists what no backup set takes: volume
// bookkeeping folders, recycle bins and trash folders, paging and swap
// files, prefetch and temporary folders, caches and search indexes, pseudo
// file systems (/proc, /sys, /dev, /run and the like), the program's own
// data, configuration and temporary directories and the platform's own
// state, and, unless the option graylist is on, the default exclusions. The
// default-exclusion tree holds the default exclusions alone: per-user
// caches and history, the Windows, system and program folders, with
// exceptions for the folders in which mail, finance and handheld programs
// keep user data. In both a listed path has state 0x120 and an exception
// state 0, so everything below a listed folder is excluded except below an
// exception.
//
// Both trees are built on first use by the process-wide holders, then only
// read, by any thread; a rebuild replaces the cached tree while holders of
// the old one keep using it until they release it. Building never fails and
// logs nothing: whatever can't be found is skipped.
#pragma once

#include "common/foundation/StringHashSet.h"
#include "common/settings/SelectionTree.h"

#include "platform/system.h"
#include "platform/types.h"

#include <wx/string.h>

// The paths open-file backups watch, which are never system exclusions,
// even inside a listed folder. The scan cache keeps them, a floor above
// (ReadVssWatchedPaths in common/state/ScanCache.h), so a program hands its
// reader in.
typedef StringHashSet (*WatchedPathsSource)();

// Creates the two process-wide holders and registers them for the
// visible-children count; programs call it at start, before any thread asks.
// The system-exclusion tree excepts what `watchedPaths` answers each time it
// is built; without a source nothing is excepted for open-file backups.
void InitExclusionTrees(WatchedPathsSource watchedPaths = nullptr);
// Unregisters and destroys them (and the trees they cache); at exit.
void ReleaseExclusionTrees();

// The cached trees (built first when there is none, or on rebuild; with
// peek never built, null when none is cached). The caller releases the tree
// it gets. Null while the holders do not exist.
SelectionTree* GetSystemExclusionTree(bool rebuild, bool peek);
SelectionTree* GetDefaultExclusionTree(bool rebuild, bool peek);

// The path's state in the tree given, or else in the system-exclusion tree
// (built on first use), is listed (0x20). The holders are never made on
// demand: while they do not exist (before InitExclusionTrees, after
// ReleaseExclusionTrees) nothing counts as excluded.
bool IsSystemExclusion(const wxString& path, SelectionTree* tree = nullptr);
bool IsNotSystemExclusion(const wxString& path, SelectionTree* tree = nullptr);
// The path's state in the default-exclusion tree (built on first use) is
// listed or inheriting.
bool IsDefaultExclusion(const wxString& path);

// The factories: a new tree with one reference.
SelectionTree* BuildDefaultExclusionTree();
SelectionTree* BuildSystemExclusionTree();

// The paging file list: the callback gets (context, information or null,
// path) for each paging or swap file until it returns false. Through the
// system's EnumPageFilesW when it has one (its answer and last error);
// otherwise from the registry's PagingFiles list, false with the last error
// 1010 when there is none, else true with last error 0.
[[nodiscard]] bool EnumPagingFiles(PENUM_PAGE_FILE_CALLBACKW callback, LPVOID context);
// Lists the path in the tree given as context; always TRUE.
BOOL AddPagingFileToTree(LPVOID tree, PENUM_PAGE_FILE_INFORMATION information, LPCWSTR path);
