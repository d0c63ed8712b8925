// Selections of paths: which folders and files a backup set, the machine's
// file-system selection or an exclusion list takes.
//
// A SelectionTree is a tree of path components. Some nodes carry explicit
// state flags; every other path takes its state from its nearest ancestor
// node, and every ancestor of an explicit node computes its own state (partly
// selected, or selected because every child is) from its children. Trees are
// reference counted and carry no lock: one thread changes a tree at a time,
// and a shared tree is only read once it has been built.
//
// Paths are Windows paths walked by component. The first component of a
// path that begins with two backslashes is the share (\\server\share, or
// \\?\UNC\server\share) or the long-path drive (\\?\C:); everywhere else a
// component ends at the next '\'. A trailing '\' ends the walk. Component
// names compare exactly, case-sensitively.
#pragma once

#include "common/foundation/PathSet.h"
#include "common/foundation/StringHashSet.h"
#include "platform/handles.h"
#include "platform/scoped.h"
#include "platform/shell.h"
#include "platform/types.h"

#include <wx/arrstr.h>
#include <wx/string.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

// --- The shell folder interface -------------------------------------------
//
// The configurator counts a folder's children through the shell namespace,
// so that virtual folders show their real contents. Only the configurator
// has shell folders; the service's trees hold none. What is declared here is
// what the tree uses, in the system's slot order; further operations follow
// those in the full interfaces.

typedef struct _ITEMIDLIST ITEMIDLIST;
typedef ITEMIDLIST* LPITEMIDLIST;
typedef const ITEMIDLIST* LPCITEMIDLIST;
struct IBindCtx;

#ifndef SHCONTF_FOLDERS
#define SHCONTF_FOLDERS 0x0020u
#define SHCONTF_NONFOLDERS 0x0040u
#define SHCONTF_INCLUDEHIDDEN 0x0080u
#endif

struct IEnumIDList : IUnknown {
  // Fetches up to `count` items; S_OK when all were fetched. Each item is
  // freed with CoTaskMemFree.
  [[nodiscard]] virtual HRESULT Next(ULONG count, LPITEMIDLIST* items, ULONG* fetched) = 0;

 protected:
  ~IEnumIDList() = default;
};

struct IShellFolder : IUnknown {
  // The identifier list of a display name (a path) below this folder; freed
  // with CoTaskMemFree.
  [[nodiscard]] virtual HRESULT ParseDisplayName(HWND window, IBindCtx* context, LPWSTR displayName, ULONG* eaten,
                                   LPITEMIDLIST* items, ULONG* attributes) = 0;
  [[nodiscard]] virtual HRESULT EnumObjects(HWND window, DWORD flags, IEnumIDList** enumerator) = 0;
  [[nodiscard]] virtual HRESULT BindToObject(LPCITEMIDLIST items, IBindCtx* context, REFIID iid, void** object) = 0;

 protected:
  ~IShellFolder() = default;
};

extern const IID IID_IShellFolder;

// --- States ----------------------------------------------------------------

// The state flags of a path (one 32-bit word per node). Stored states are 0,
// 0x120 (selected with everything below it), 0x110 (selected below, with
// exceptions), 0x10 and 0x20 (computed); GetState also answers 0x320 (below
// an inheriting node) and 0x200 (below a node that does not inherit).
enum SelectionStateFlags : int32_t {
  kSelectionPartial = 0x10,    // some but not all children selected, or a child partial
  kSelectionSelected = 0x20,   // selected (in an exclusion tree: listed)
  kSelectionInherit = 0x100,   // paths below without a node of their own are selected
  kSelectionImplicit = 0x200,  // the path has no node of its own; never stored
};

// The state of a fully selected folder: what an include row or line makes.
constexpr int32_t kSelectionIncluded = kSelectionSelected | kSelectionInherit;

// The state takes its path: selected, or inheriting a selection.
inline bool IsIncludedState(int32_t state) { return (state & kSelectionIncluded) != 0; }

struct SelectionEntry {
  SelectionEntry() = default;
  SelectionEntry(const wxString& path, int32_t state) : path(path), state(state) {}

  wxString path;
  int32_t state = 0;
};

typedef std::vector<SelectionEntry> SelectionEntryList;

// The full paths of a folder's children, shared between the configurator
// (which lists the folder) and the node whose state is computed from them.
typedef std::shared_ptr<const wxArrayString> SelectionChildList;

// Listing modes of GetEntries and GetAllEntries.
enum SelectionListing {
  kListEveryNode = 0,      // every node
  kListTopmostSelected = 1,  // the topmost selected nodes
  kListStored = 2,         // selection roots and their exceptions: the stored form
  kListLeaves = 3,         // nodes without children
};

class SelectionTree;

// One component of a tree, owned by its parent (the root by the tree).
class SelectionNode {
 public:
  SelectionNode(const wxString& name, const wxString& path, int32_t state, bool foldersOnly, IShellFolder* shellFolder);
  ~SelectionNode();
  SelectionNode(const SelectionNode&) = delete;
  SelectionNode& operator=(const SelectionNode&) = delete;

  const wxString& GetName() const { return m_name; }
  const wxString& GetPath() const { return m_path; }
  int32_t GetState() const { return m_state; }
  bool IsFoldersOnly() const { return m_foldersOnly; }
  bool HasChildren() const { return !m_children.empty(); }
  // The number of children the folder has outside the tree; -1 until counted.
  int32_t GetChildCount() const { return m_childCount; }
  const SelectionChildList& GetChildList() const { return m_childList; }

 private:
  friend class SelectionTree;

  typedef std::unordered_map<wxString, std::unique_ptr<SelectionNode>, StringHash> ChildMap;

  SelectionNode* FindChild(const wxString& name) const;
  SelectionNode* AddChild(const wxString& name, int32_t state, IShellFolder* shellFolder);
  // Makes the node compute its state from the listed paths of `tree`, which
  // it then holds a reference to until it is destroyed.
  void AttachChildList(const SelectionChildList& list, SelectionTree* tree);

  void Refresh(bool noChildCounting);
  int32_t ComputeState(bool noChildCounting);

  ChildMap m_children;
  wxString m_name;
  wxString m_path;
  platform::ScopedRef<IShellFolder> m_shellFolder;
  int32_t m_state;
  bool m_foldersOnly;
  int32_t m_childCount = -1;
  SelectionTree* m_tree = nullptr;  // a counted reference, only with a child list
  SelectionChildList m_childList;
};

class SelectionTree {
 public:
  // An empty tree with root state 0. With noChildCounting a folder whose
  // children have not been counted is taken to have more children than the
  // tree has nodes, and the file system is never asked.
  SelectionTree(bool foldersOnly, IShellFolder* shellFolder, bool noChildCounting);
  // A tree of the entries, set in list order; it never counts children.
  SelectionTree(const SelectionEntryList& entries, bool foldersOnly);
  // Both copy the source's explicit entries (every node, in listing order)
  // into a new root of state 0, and take its shell folder; child lists and
  // the source root's own state stay behind. Assignment keeps its own
  // noChildCounting and reference count.
  SelectionTree(const SelectionTree& other);
  SelectionTree& operator=(const SelectionTree& other);
  ~SelectionTree();

  // The count after the change. The tree deletes itself at 0.
  int32_t AddRef();
  int32_t Release();

  int32_t GetState(const wxString& path) const;
  // Gives the path the state; an empty path sets the root's state and
  // removes every node. With a child list the node (when it is created
  // here) computes its state from the listed paths; with refresh every
  // such node is recomputed afterwards.
  void SetState(const wxString& path, int32_t state, const SelectionChildList& childList = SelectionChildList(),
                bool refresh = false);
  // Sets each path in list order, without child lists or refresh. An empty
  // path is walked like any other here (it is not the root).
  void SetStates(const wxArrayString& paths, int32_t state);
  // Recomputes every node that carries a child list.
  void RefreshNodeStates();

  // The entries below (and at) the node of the path in the listing mode;
  // except for leaves, the path itself with its state ends the list when
  // the list does not begin with it.
  SelectionEntryList GetEntries(const wxString& path, int mode) const;
  // The entries of the whole tree; a filter keeps the listing to the paths
  // under its members and the ways down to them.
  SelectionEntryList GetAllEntries(int mode, const PathSet* filter = nullptr) const;

  bool IsEmpty() const;
  // Adds each path of the list whose state is selected or inheriting;
  // stops early when the calling worker is asked to stop.
  void CollectSelectedPaths(StringHashSet& out, const wxArrayString& paths) const;
  // The node at the path (the root for the empty path); null when a
  // component has no node.
  SelectionNode* FindNode(const wxString& path) const;

  bool IsNoChildCounting() const { return m_noChildCounting; }

  // Lists the default exclusions in this tree (SystemExclusions.h).
  void AddDefaultExclusions();
  IShellFolder* GetShellFolder() const { return m_shellFolder.Get(); }

 private:
  friend class SelectionNode;
  class PathWalker;

  // False when the change was found to make no difference and nothing was
  // created or recomputed.
  bool SetNodeState(SelectionNode* node, PathWalker& walker, int32_t state, const SelectionChildList& childList);
  void CollectEntries(const SelectionNode* node, SelectionEntryList& list, int mode, const SelectionNode* parent,
                      const PathSet* filter) const;
  void CopyEntriesOf(const SelectionTree& other);

  std::atomic<int32_t> m_refCount{1};
  platform::ScopedRef<IShellFolder> m_shellFolder;
  StringHashSet m_listedPaths;
  bool m_noChildCounting;
  std::unique_ptr<SelectionNode> m_root;  // destroyed first: its nodes leave m_listedPaths
};

// One counted reference to a tree, released when it goes.
typedef platform::ScopedRef<SelectionTree> TreeReference;

// --- Child counts ------------------------------------------------------------

// The number of entries of the folder (subfolders, and files unless
// foldersOnly; hidden ones too) that the shared system exclusions do not
// hide; with stopAtFirst 1 as soon as one is found. 268435455 for the empty
// path (the machine itself), 0 for a folder that cannot be opened.
int32_t FolderHasVisibleChildren(const wxString& folder, bool foldersOnly, bool stopAtFirst);

// The number of items of the folder in the shell namespace, at most 1 with
// stopAtFirst; 0 without a shell folder or when the folder can't be listed.
int32_t CountShellFolderChildren(IShellFolder* shellFolder, const wxString& folder, bool foldersOnly,
                                 bool stopAtFirst);

// The state flags of a state code stored by older versions.
int32_t LegacyStateToFlags(int32_t code);

// --- Lazily built shared trees ------------------------------------------------

// A tree built on first use and shared by every thread that asks, until a
// rebuild replaces it. Threads that hold the old tree keep using it until
// they release it. Only the cached pointer is locked: two threads that ask
// for a rebuild at once may each build a tree, and the last stored stays.
class LazySelectionTree {
 public:
  // The factory returns a new tree with one reference, which the holder
  // keeps. It runs outside the holder's lock, on the thread that asks.
  typedef std::function<SelectionTree*()> Factory;

  explicit LazySelectionTree(Factory factory);
  ~LazySelectionTree();
  LazySelectionTree(const LazySelectionTree&) = delete;
  LazySelectionTree& operator=(const LazySelectionTree&) = delete;

  // The cached tree, built first when there is none or a rebuild is asked;
  // with peek only what is cached, never building (null when nothing is).
  // The caller releases the tree it gets.
  SelectionTree* Get(bool rebuild, bool peek);

 private:
  Factory m_factory;
  CRITICAL_SECTION m_lock;
  SelectionTree* m_tree = nullptr;
};

// The shared system-exclusion and default-exclusion trees that
// FolderHasVisibleChildren hides entries by. Their owner registers the
// holders when it creates them and clears them (with nulls) before it
// destroys them; while none is registered, nothing is hidden.
void SetVisibleChildrenExclusions(LazySelectionTree* systemExclusions, LazySelectionTree* defaultExclusions);
