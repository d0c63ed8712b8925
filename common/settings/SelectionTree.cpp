// Selection trees, their child counts and the lazily built shared trees.
//
// A node's computed state depends on its children and on how many children
// the folder has outside the tree: a folder with one selected child node
// and three more children on disk is partly selected. That count is taken
// once per node (from the shell, the file system, or, for trees that must
// never touch the disk, taken as "more than the tree has") and then cached.
#include "common/settings/SelectionTree.h"

#include "common/foundation/CriticalSectionLocker.h"
#include "common/foundation/WorkerThread.h"
#include "platform/files.h"
#include "platform/scoped.h"

#include <algorithm>
#include <limits>
#include <string>

const IID IID_IShellFolder = {0x000214E6, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

namespace {

// What FolderHasVisibleChildren answers for the machine itself (the empty
// path), whose children are the drives and shares.
constexpr int32_t kMachineChildCount = 268435455;
// The child count of a folder that is never counted: more children than
// the tree has nodes.
constexpr int32_t kUncountedChildCount = std::numeric_limits<int32_t>::max();

// The flags whose equality makes a new node below a node pointless.
constexpr int32_t kComparedFlags = 0x1f0;
// The flags of a child's state that decide how it counts for its parent.
constexpr int32_t kCountedFlags = 0xf0;

constexpr int32_t kImplicitBelowInherit = kSelectionImplicit | kSelectionIncluded;

wchar_t FoldAscii(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

bool HasAsciiTextAt(const wxString& text, size_t position, const wchar_t* expected) {
  for (size_t i = 0; expected[i] != 0; ++i) {
    if (position + i >= text.length() || FoldAscii(text[position + i]) != FoldAscii(expected[i])) return false;
  }
  return true;
}

// The end of "server\share" that starts at `start`: the '\' after the
// share, or npos when the text ends first.
size_t ShareEnd(const wxString& path, size_t start) {
  const size_t server = path.find(L'\\', start);
  if (server == wxString::npos) return wxString::npos;
  return path.find(L'\\', server + 1);
}

// Where the first component of a path ends: its ending '\', or npos when
// it is the whole text.
size_t FirstComponentEnd(const wxString& path) {
  if (!HasAsciiTextAt(path, 0, L"\\\\")) return path.find(L'\\');
  if (HasAsciiTextAt(path, 0, L"\\\\?\\")) {
    if (HasAsciiTextAt(path, 4, L"UNC\\")) return ShareEnd(path, 8);
    return path.find(L'\\', 4);
  }
  return ShareEnd(path, 2);
}

std::atomic<LazySelectionTree*> g_systemExclusions{nullptr};
std::atomic<LazySelectionTree*> g_defaultExclusions{nullptr};

SelectionTree* Peek(const std::atomic<LazySelectionTree*>& holder) {
  LazySelectionTree* lazy = holder.load();
  return lazy == nullptr ? nullptr : lazy->Get(false, true);
}

}  // namespace

// --- Walking a path ----------------------------------------------------------

class SelectionTree::PathWalker {
 public:
  explicit PathWalker(const wxString& path) : m_path(path) {}

  // The next component; false once the walk has ended. The walk ends after
  // a component without an ending '\', or one whose '\' ends the text.
  bool Next(wxString* component) {
    if (m_done) return false;
    const size_t end = m_first ? FirstComponentEnd(m_path) : m_path.find(L'\\', m_position);
    m_first = false;
    if (end == wxString::npos) {
      *component = m_path.substr(m_position);
      m_done = true;
      return true;
    }
    *component = m_path.substr(m_position, end - m_position);
    m_position = end + 1;
    m_done = m_position >= m_path.length();
    return true;
  }

  // True when the component last given was the last one.
  bool AtEnd() const { return m_done; }

 private:
  const wxString& m_path;
  size_t m_position = 0;
  bool m_first = true;
  bool m_done = false;
};

// --- Nodes -------------------------------------------------------------------

SelectionNode::SelectionNode(const wxString& name, const wxString& path, int32_t state, bool foldersOnly,
                             IShellFolder* shellFolder)
    : m_name(name),
      m_path(path),
      m_shellFolder(platform::ScopedRef<IShellFolder>::Share(shellFolder)),
      m_state(state),
      m_foldersOnly(foldersOnly) {}

SelectionNode::~SelectionNode() {
  m_children.clear();
  if (m_tree != nullptr) {
    m_tree->m_listedPaths.erase(m_path);
    m_tree->Release();
  }
}

SelectionNode* SelectionNode::FindChild(const wxString& name) const {
  const auto found = m_children.find(name);
  return found == m_children.end() ? nullptr : found->second.get();
}

SelectionNode* SelectionNode::AddChild(const wxString& name, int32_t state, IShellFolder* shellFolder) {
  wxString path = m_path;
  if (!path.empty() && path.Last() != L'\\') path += L'\\';
  path += name;
  std::unique_ptr<SelectionNode>& slot = m_children[name];
  slot.reset(new SelectionNode(name, path, state, m_foldersOnly, shellFolder));
  return slot.get();
}

void SelectionNode::AttachChildList(const SelectionChildList& list, SelectionTree* tree) {
  m_childList = list;
  m_tree = tree;
  m_tree->AddRef();
}

void SelectionNode::Refresh(bool noChildCounting) { m_state = ComputeState(noChildCounting); }

int32_t SelectionNode::ComputeState(bool noChildCounting) {
  int selected = 0;
  int partial = 0;
  int unselected = 0;
  const auto count = [&](int32_t childState) {
    switch (childState & kCountedFlags) {
      case kSelectionSelected:
        ++selected;
        break;
      case kSelectionPartial:
        ++partial;
        break;
      case 0:
        ++unselected;
        break;
      default:
        break;
    }
  };

  int64_t nodes = 0;
  if (m_childList) {
    // The configurator lists this folder: its children are exactly the
    // listed paths, whether or not they have nodes.
    nodes = static_cast<int64_t>(m_childList->GetCount());
    m_childCount = static_cast<int32_t>(std::min<int64_t>(nodes, kUncountedChildCount));
    for (const wxString& path : *m_childList) count(m_tree->GetState(path));
  } else {
    nodes = static_cast<int64_t>(m_children.size());
    for (const auto& child : m_children) count(child.second->m_state);
    if (m_childCount == -1) {
      if (noChildCounting) {
        m_childCount = kUncountedChildCount;
      } else if (m_shellFolder.Get() != nullptr) {
        m_childCount = CountShellFolderChildren(m_shellFolder.Get(), m_path, m_foldersOnly, false);
      } else {
        m_childCount = FolderHasVisibleChildren(m_path, m_foldersOnly, false);
      }
    }
  }

  if (nodes == 0 && m_childCount == 0) return m_state;
  // The children without nodes take the folder's own state.
  if (nodes < m_childCount) {
    if (m_state & kSelectionInherit) {
      ++selected;
    } else {
      ++unselected;
    }
  }
  int32_t state = m_state & kSelectionInherit;
  if (partial > 0 || (selected > 0 && unselected > 0)) {
    state |= kSelectionPartial;
  } else if (selected > 0) {
    state |= kSelectionSelected;
  }
  return state;
}

// --- Trees -------------------------------------------------------------------

SelectionTree::SelectionTree(bool foldersOnly, IShellFolder* shellFolder, bool noChildCounting)
    : m_shellFolder(platform::ScopedRef<IShellFolder>::Share(shellFolder)),
      m_noChildCounting(noChildCounting),
      m_root(new SelectionNode(wxString(), wxString(), 0, foldersOnly, nullptr)) {}

SelectionTree::SelectionTree(const SelectionEntryList& entries, bool foldersOnly)
    : SelectionTree(foldersOnly, nullptr, true) {
  for (const SelectionEntry& entry : entries) SetState(entry.path, entry.state);
}

SelectionTree::SelectionTree(const SelectionTree& other)
    : m_shellFolder(other.m_shellFolder),
      m_noChildCounting(other.m_noChildCounting),
      m_root(new SelectionNode(wxString(), wxString(), 0, other.m_root->m_foldersOnly, nullptr)) {
  CopyEntriesOf(other);
}

SelectionTree& SelectionTree::operator=(const SelectionTree& other) {
  if (this == &other) return *this;
  m_root.reset(new SelectionNode(wxString(), wxString(), 0, other.m_root->m_foldersOnly, nullptr));
  m_shellFolder = other.m_shellFolder;
  CopyEntriesOf(other);
  return *this;
}

SelectionTree::~SelectionTree() {
  // The nodes go first: those with child lists remove their paths from
  // m_listedPaths as they go.
  m_root.reset();
}

void SelectionTree::CopyEntriesOf(const SelectionTree& other) {
  // Every node, parents before their children: setting a node removes the
  // nodes below it, so each child must come after its parent.
  for (const SelectionEntry& entry : other.GetAllEntries(kListEveryNode)) {
    // Only a node named by an empty component lists the empty path, and
    // setting that would reset the whole copy.
    if (entry.path.empty()) continue;
    SetState(entry.path, entry.state);
  }
}

int32_t SelectionTree::AddRef() { return ++m_refCount; }

int32_t SelectionTree::Release() {
  const int32_t count = --m_refCount;
  if (count == 0) delete this;
  return count;
}

int32_t SelectionTree::GetState(const wxString& path) const {
  const SelectionNode* node = m_root.get();
  if (path.empty()) return node->m_state;
  PathWalker walker(path);
  wxString component;
  while (walker.Next(&component)) {
    const SelectionNode* child = node->FindChild(component);
    if (child == nullptr) return (node->m_state & kSelectionInherit) ? kImplicitBelowInherit : kSelectionImplicit;
    node = child;
  }
  return node->m_state;
}

void SelectionTree::SetState(const wxString& path, int32_t state, const SelectionChildList& childList, bool refresh) {
  if (path.empty()) {
    m_root->m_state = state;
    m_root->m_children.clear();
  } else {
    PathWalker walker(path);
    SetNodeState(m_root.get(), walker, state, childList);
  }
  if (refresh) RefreshNodeStates();
}

void SelectionTree::SetStates(const wxArrayString& paths, int32_t state) {
  for (const wxString& path : paths) {
    PathWalker walker(path);
    SetNodeState(m_root.get(), walker, state, SelectionChildList());
  }
}

bool SelectionTree::SetNodeState(SelectionNode* node, PathWalker& walker, int32_t state,
                                 const SelectionChildList& childList) {
  wxString name;
  walker.Next(&name);
  SelectionNode* child = node->FindChild(name);
  // A path without a node already answers the node's state: a node of the
  // same state below it would change nothing. A partial node is the
  // exception, since its paths without nodes do not all share one state.
  if (child == nullptr && (node->m_state & kComparedFlags) == (state & kComparedFlags) &&
      !(node->m_state & kSelectionPartial) && !childList) {
    return false;
  }

  if (!walker.AtEnd()) {
    if (child == nullptr) {
      child = node->AddChild(name, (node->m_state & kSelectionInherit) ? kSelectionIncluded : 0, m_shellFolder.Get());
    }
    if (!SetNodeState(child, walker, state, childList)) return false;
  } else if (child != nullptr) {
    child->m_state = state;
    child->m_children.clear();
  } else {
    child = node->AddChild(name, state, m_shellFolder.Get());
    if (childList) {
      child->AttachChildList(childList, this);
      m_listedPaths.insert(child->m_path);
    }
  }
  node->Refresh(m_noChildCounting);
  return true;
}

void SelectionTree::RefreshNodeStates() {
  for (const wxString& path : m_listedPaths) {
    if (SelectionNode* node = FindNode(path)) node->Refresh(m_noChildCounting);
  }
}

namespace {

struct ListingStep {
  bool list;
  bool descend;
};

ListingStep DecideListing(int mode, const SelectionNode& node, const SelectionNode* parent) {
  const int32_t state = node.GetState();
  switch (mode) {
    case kListTopmostSelected:
      if (state & kSelectionIncluded) return {true, false};
      return {false, true};
    case kListStored:
      if (parent != nullptr && (parent->GetState() & kSelectionInherit)) {
        // Below an inheriting node: the fully selected roots and the
        // exceptions are stored.
        if (state == kSelectionIncluded) return {true, false};
        if (!(state & kSelectionInherit)) return {true, true};
        return {false, true};
      }
      if ((state & kSelectionSelected) && !(state & kSelectionInherit) && node.HasChildren()) return {false, true};
      if (state & kSelectionSelected) return {true, false};
      if (state & kSelectionInherit) return {true, true};
      return {false, true};
    case kListLeaves:
      if (!node.HasChildren()) return {true, false};
      return {false, true};
    default:
      return {true, true};
  }
}

}  // namespace

void SelectionTree::CollectEntries(const SelectionNode* node, SelectionEntryList& list, int mode,
                                   const SelectionNode* parent, const PathSet* filter) const {
  // The root stands for the machine: never listed, always descended.
  const ListingStep step = node == m_root.get() ? ListingStep{false, true} : DecideListing(mode, *node, parent);
  if (step.list) list.push_back(SelectionEntry(node->m_path, node->m_state));
  if (!step.descend) return;
  for (const auto& entry : node->m_children) {
    const SelectionNode* child = entry.second.get();
    if (filter == nullptr || IsUnderAnyPath(child->m_path, *filter)) {
      CollectEntries(child, list, mode, node, nullptr);
    } else if (IsAboveAnyPath(child->m_path, *filter)) {
      CollectEntries(child, list, mode, node, filter);
    }
  }
}

SelectionEntryList SelectionTree::GetEntries(const wxString& path, int mode) const {
  SelectionEntryList list;
  if (const SelectionNode* node = FindNode(path)) CollectEntries(node, list, mode, nullptr, nullptr);
  if (mode != kListLeaves && (list.empty() || list.front().path != path)) {
    list.push_back(SelectionEntry(path, GetState(path)));
  }
  return list;
}

SelectionEntryList SelectionTree::GetAllEntries(int mode, const PathSet* filter) const {
  SelectionEntryList list;
  CollectEntries(m_root.get(), list, mode, nullptr, filter);
  return list;
}

bool SelectionTree::IsEmpty() const { return m_root->m_children.empty(); }

void SelectionTree::CollectSelectedPaths(StringHashSet& out, const wxArrayString& paths) const {
  for (const wxString& path : paths) {
    if (GetState(path) & kSelectionIncluded) out.insert(path);
    if (IsCurrentThreadCancelled()) return;
  }
}

SelectionNode* SelectionTree::FindNode(const wxString& path) const {
  SelectionNode* node = m_root.get();
  if (path.empty()) return node;
  PathWalker walker(path);
  wxString component;
  while (walker.Next(&component)) {
    node = node->FindChild(component);
    if (node == nullptr) return nullptr;
  }
  return node;
}

// --- Child counts ------------------------------------------------------------

void SetVisibleChildrenExclusions(LazySelectionTree* systemExclusions, LazySelectionTree* defaultExclusions) {
  g_systemExclusions.store(systemExclusions);
  g_defaultExclusions.store(defaultExclusions);
}

int32_t FolderHasVisibleChildren(const wxString& folder, bool foldersOnly, bool stopAtFirst) {
  if (folder.empty()) return kMachineChildCount;

  // Only trees already built are consulted: counting children never builds
  // one. Inside a default exclusion the system exclusions are not hidden,
  // so that the user sees what such a folder holds.
  TreeReference systemExclusions(Peek(g_systemExclusions));
  const TreeReference defaultExclusions(Peek(g_defaultExclusions));
  if (systemExclusions && defaultExclusions && (defaultExclusions->GetState(folder) & kSelectionIncluded)) {
    systemExclusions.Reset();
  }

  wxString prefix = folder;
  if (prefix.Last() != L'\\') prefix += L'\\';
  WIN32_FIND_DATAW data;
  const HANDLE find = FindFirstFileW((prefix + L"*").wc_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return 0;
  const platform::ScopedFind closer(find);

  int32_t count = 0;
  do {
    const wxString name(data.cFileName);
    if (name == L"." || name == L"..") continue;
    if (foldersOnly && !(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
    if (systemExclusions && (systemExclusions->GetState(prefix + name) & kSelectionSelected)) continue;
    ++count;
    if (stopAtFirst) break;
  } while (FindNextFileW(find, &data));
  return count;
}

int32_t CountShellFolderChildren(IShellFolder* shellFolder, const wxString& folder, bool foldersOnly,
                                 bool stopAtFirst) {
  if (shellFolder == nullptr) return 0;

  std::wstring displayName = folder.ToStdWstring();
  LPITEMIDLIST items = nullptr;
  ULONG eaten = 0;
  if (FAILED(shellFolder->ParseDisplayName(nullptr, nullptr, &displayName[0], &eaten, &items, nullptr))) return 0;
  IShellFolder* bound = nullptr;
  const HRESULT bind = shellFolder->BindToObject(items, nullptr, IID_IShellFolder, reinterpret_cast<void**>(&bound));
  CoTaskMemFree(items);
  if (FAILED(bind) || bound == nullptr) return 0;

  DWORD flags = SHCONTF_FOLDERS | SHCONTF_INCLUDEHIDDEN;
  if (!foldersOnly) flags |= SHCONTF_NONFOLDERS;
  IEnumIDList* enumerator = nullptr;
  const HRESULT listed = bound->EnumObjects(nullptr, flags, &enumerator);
  bound->Release();
  if (FAILED(listed) || enumerator == nullptr) return 0;

  int32_t count = 0;
  LPITEMIDLIST item = nullptr;
  ULONG fetched = 0;
  while (enumerator->Next(1, &item, &fetched) == S_OK && fetched == 1) {
    CoTaskMemFree(item);
    item = nullptr;
    ++count;
    if (stopAtFirst) break;
  }
  enumerator->Release();
  return count;
}

int32_t LegacyStateToFlags(int32_t code) {
  switch (code) {
    case 0:
      return 0;
    case 1:
      return kSelectionInherit;
    case 2:
    case 4:
      return kSelectionPartial;
    case 3:
    case 5:
      return kSelectionPartial | kSelectionInherit;
    case 6:
    case 7:
      return kSelectionIncluded;
    default:
      return kSelectionImplicit;
  }
}

// --- Lazily built shared trees ------------------------------------------------

LazySelectionTree::LazySelectionTree(Factory factory) : m_factory(std::move(factory)) {
  InitializeCriticalSection(&m_lock);
}

LazySelectionTree::~LazySelectionTree() {
  {
    CriticalSectionLocker lock(&m_lock);
    if (m_tree != nullptr) m_tree->Release();
    m_tree = nullptr;
  }
  DeleteCriticalSection(&m_lock);
}

SelectionTree* LazySelectionTree::Get(bool rebuild, bool peek) {
  SelectionTree* taken = nullptr;
  {
    CriticalSectionLocker lock(&m_lock);
    taken = m_tree;
    if (taken != nullptr) taken->AddRef();
  }
  if (peek || (!rebuild && taken != nullptr)) return taken;

  SelectionTree* built = m_factory ? m_factory() : nullptr;
  // Nothing new was built: what was there stays, and the caller gets it.
  if (built == nullptr) return taken;
  built->AddRef();  // the caller's; the factory's is the holder's
  SelectionTree* replaced = nullptr;
  {
    CriticalSectionLocker lock(&m_lock);
    replaced = m_tree;
    m_tree = built;
  }
  // Another thread may have stored its own tree while this one was being
  // built, so the tree replaced need not be the one taken: each loses only
  // the reference this call holds on it.
  if (taken != nullptr) taken->Release();
  if (replaced != nullptr) replaced->Release();
  return built;
}
