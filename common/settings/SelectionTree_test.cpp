/*
 * Checks how a selection tree turns a few explicitly set paths into a state for any path, and how
 * it lists, filters, copies and stores them. The first tests switch child counting off, so results
 * follow from the set paths and given child lists alone. Later ones count real entries on a mapped
 * Q: drive, then items of a fake shell namespace that tracks its live objects and references. The
 * last group covers the holder that builds a tree on demand, with nested and concurrent rebuilds.
 * Trees are reference counted; a test reads the count from AddRef, whose result includes that very
 * call, and then calls Release.
 */
#include "common/settings/SelectionTree.h"

#include "common/foundation/WorkerThread.h"
#include "common/testing/LambdaWorker.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/paths.h"
#include "platform/testing/MachineRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Pairs compare by path first and state second. Duplicates are kept, so a path listed twice by
// mistake makes a comparison fail.
typedef std::vector<std::pair<std::wstring, int32_t>> Listing;

// Listings compared without the map's order.
Listing Sorted(const SelectionEntryList& entries) {
  Listing listing;
  for (const SelectionEntry& entry : entries) listing.emplace_back(entry.path.ToStdWstring(), entry.state);
  std::sort(listing.begin(), listing.end());
  return listing;
}

// The overload for expectations written by hand. It takes its argument by value, so sorting leaves
// the caller's table as it was.
Listing Sorted(Listing listing) {
  std::sort(listing.begin(), listing.end());
  return listing;
}

// Keeps the order of the entries, for tests in which the order itself is part of what is checked.
Listing InOrder(const SelectionEntryList& entries) {
  Listing listing;
  for (const SelectionEntry& entry : entries) listing.emplace_back(entry.path.ToStdWstring(), entry.state);
  return listing;
}

wxArrayString Paths(std::initializer_list<const wchar_t*> paths) {
  wxArrayString list;
  for (const wchar_t* path : paths) list.Add(path);
  return list;
}

// The callers name children by full path, not by bare name. The list is shared and const, so a
// node can keep it without anyone changing it underneath.
SelectionChildList ChildList(std::initializer_list<const wchar_t*> paths) {
  return std::make_shared<const wxArrayString>(Paths(paths));
}

// A tree that never counts children, with the selection
//   C:\Data included, its Temp excluded, Temp\Keep included again, D:\Docs included.
SelectionTree* NewExampleTree() {
  // The arguments are folders only, the shell folder to count through, and no child counting. The
  // new tree starts with one reference, which the caller takes over, usually by handing it to a
  // TreeReference.
  SelectionTree* tree = new SelectionTree(false, nullptr, true);
  // Parents have to be set before what lies below them: setting a path drops its whole subtree, so
  // setting C:\Data last would lose both Temp and Keep.
  tree->SetState(L"C:\\Data", kSelectionIncluded);
  tree->SetState(L"C:\\Data\\Temp", 0);
  tree->SetState(L"C:\\Data\\Temp\\Keep", kSelectionIncluded);
  tree->SetState(L"D:\\Docs", kSelectionIncluded);
  return tree;
}


struct StateCase {
  const wchar_t* path;
  int32_t state;
};

void ExpectStates(const SelectionTree& tree, std::initializer_list<StateCase> cases) {
  // A mismatch doesn't end the loop, so one run reports all the wrong paths, each by name.
  for (const StateCase& c : cases) EXPECT_EQ(tree.GetState(c.path), c.state) << c.path;
}

TEST(SelectionTree, PathsTakeTheStateOfTheirNearestNode) {
  TreeReference tree(new SelectionTree(false, nullptr, true));
  EXPECT_TRUE(tree->IsEmpty());
  // On an empty tree only the root has a node. Other paths get 0x200, the bit that says the answer
  // came from a node further up.
  ExpectStates(*tree.Get(), {{L"", 0}, {L"C:\\Data", 0x200}});

  // This one call also makes a node for C:, which is why C: and the root read 0x10, partly
  // selected, from now on.
  tree->SetState(L"C:\\Data", kSelectionIncluded);
  EXPECT_FALSE(tree->IsEmpty());
  // C:\Data\x\y has no node, so it takes 0x120 from C:\Data and adds 0x200, giving 0x320. C:\Other
  // hangs below C:, whose 0x10 is not passed down, so it stays at a bare 0x200.
  ExpectStates(*tree.Get(), {
                               {L"C:\\Data", 0x120},
                               {L"C:", 0x10},
                               {L"", 0x10},
                               {L"C:\\Data\\x\\y", 0x320},
                               {L"C:\\Data\\", 0x120},  // a trailing backslash ends the walk
                               {L"C:\\Other", 0x200},
                               {L"D:\\x", 0x200},
                               {L"C:\\data", 0x200},  // components compare case-sensitively
                           });

  tree->SetState(L"C:\\Data\\Temp", 0);
  // Excluding Temp turns C:\Data from 0x120 into 0x110: it still passes selection on (0x100) but
  // is now only partly selected (0x10). C:\Data\Other therefore still reads 0x320, since the 0x100
  // bit is what paths below inherit.
  ExpectStates(*tree.Get(), {
                               {L"C:\\Data", 0x110},
                               {L"C:\\Data\\Temp", 0},
                               {L"C:\\Data\\Temp\\x", 0x200},
                               {L"C:\\Data\\Other", 0x320},
                               {L"C:", 0x10},
                           });

  // The empty path is the root: its state is the default of every path, and
  // setting it clears the tree.
  tree->SetState(L"", kSelectionIncluded);
  EXPECT_TRUE(tree->IsEmpty());
  // Temp reads 0x320 although it was excluded before, because its node went with the rest. IsEmpty
  // looks at the nodes below the root, not at the root's own state.
  ExpectStates(*tree.Get(), {{L"", 0x120}, {L"C:\\Data\\Temp", 0x320}, {L"E:", 0x320}});
}

TEST(SelectionTree, AChangeThatMakesNoDifferenceCreatesNoNode) {
  TreeReference tree(new SelectionTree(false, nullptr, true));
  // Unselected is already the default here, so storing it would add nothing.
  tree->SetState(L"D:\\x", 0);
  EXPECT_TRUE(tree->IsEmpty());

  tree->SetState(L"C:\\Data", kSelectionIncluded);
  tree->SetState(L"C:\\Data\\Sub", kSelectionIncluded);
  tree->SetState(L"C:\\Data\\Sub\\x", kSelectionIncluded);
  // The path still reads as selected through C:\Data. Only the node is missing, which keeps
  // redundant entries out of the stored form.
  EXPECT_EQ(tree->FindNode(L"C:\\Data\\Sub"), nullptr);
  tree->SetState(L"C:\\Data\\Temp", 0);
  ASSERT_NE(tree->FindNode(L"C:\\Data\\Temp"), nullptr);

  // Setting a node again replaces everything below it.
  tree->SetState(L"C:\\Data", kSelectionIncluded);
  EXPECT_EQ(tree->FindNode(L"C:\\Data\\Temp"), nullptr);
  EXPECT_EQ(tree->GetState(L"C:\\Data"), 0x120);
  EXPECT_EQ(tree->GetState(L"C:\\Data\\Temp"), 0x320);
  // The root can be found under the empty path even though it is not one of the listed nodes.
  EXPECT_NE(tree->FindNode(L""), nullptr);
}

TEST(SelectionTree, SharesAndLongPathsBeginWithOneComponent) {
  // An initializer_list only points at its elements. Initialising the aggregates with braces ties
  // those arrays to the lifetime of cases; building the rows some other way could leave the lists
  // dangling.
  const struct {
    std::initializer_list<const wchar_t*> set;
    std::vector<std::wstring> nodes;
    bool pathsBelow;  // whether set\x is a path below the node rather than a first component of its own
  } cases[] = {
      {{L"\\\\server\\share\\dir"}, {L"\\\\server\\share", L"\\\\server\\share\\dir"}, true},
      {{L"\\\\?\\UNC\\server\\share\\dir"}, {L"\\\\?\\UNC\\server\\share", L"\\\\?\\UNC\\server\\share\\dir"}, true},
      {{L"\\\\?\\unc\\server\\share\\dir"}, {L"\\\\?\\unc\\server\\share", L"\\\\?\\unc\\server\\share\\dir"}, true},
      {{L"\\\\?\\C:\\x\\y"}, {L"\\\\?\\C:", L"\\\\?\\C:\\x", L"\\\\?\\C:\\x\\y"}, true},
      {{L"\\\\server"}, {L"\\\\server"}, false},
      {{L"\\\\server\\share"}, {L"\\\\server\\share"}, true},
      {{L"\\\\?\\UNC\\server"}, {L"\\\\?\\UNC\\server"}, false},
      {{L"C:\\Data\\"}, {L"C:", L"C:\\Data"}, true},
      {{L"C:\\data", L"C:\\Data"}, {L"C:", L"C:\\Data", L"C:\\data"}, true},
  };
  for (const auto& c : cases) {
    TreeReference tree(new SelectionTree(false, nullptr, true));
    for (const wchar_t* path : c.set) tree->SetState(path, kSelectionIncluded);
    std::vector<std::wstring> nodes;
    // Listing every node, implied parents included, shows where a path was split. For
    // \\server\share\dir there are two nodes and none for \\server alone.
    for (const SelectionEntry& entry : tree->GetAllEntries(kListEveryNode)) nodes.push_back(entry.path.ToStdWstring());
    // The sort goes by character code, so capitals come first and C:\Data precedes C:\data in the
    // expected lists.
    std::sort(nodes.begin(), nodes.end());
    EXPECT_EQ(nodes, c.nodes) << *c.set.begin();
    for (const wchar_t* path : c.set) {
      EXPECT_EQ(tree->GetState(path), 0x120) << path;
      if (c.pathsBelow) {
        // Below \\server\share this path inherits and reads 0x320. Below \\server it would be
        // \\server\below, a first component of its own that inherits nothing from \\server, so
        // those rows skip the check.
        EXPECT_EQ(tree->GetState(wxString(path) + L"\\below"), 0x320) << path;
      }
    }
  }
}

TEST(SelectionTree, ListingModes) {
  TreeReference tree(NewExampleTree());
  // Temp was set to 0 but reads 0x10 here, because Keep below it is selected again. C: and D: were
  // never set and exist only as parents.
  const Listing everyNode = {
      {L"C:", 0x10},  {L"C:\\Data", 0x110}, {L"C:\\Data\\Temp", 0x10}, {L"C:\\Data\\Temp\\Keep", 0x120},
      {L"D:", 0x10},  {L"D:\\Docs", 0x120},
  };
  // Topmost stops at the first selected node on each branch, so Keep is absent below C:\Data.
  // Stored leaves out C: and D:, which follow from their children, but keeps Temp, which cuts off
  // what C:\Data passes down. Leaves are the nodes with no nodes below them. An unknown mode such
  // as 9 lists every node.
  const struct {
    int mode;
    Listing expected;
  } cases[] = {
      {kListEveryNode, everyNode},
      {kListTopmostSelected, {{L"C:\\Data", 0x110}, {L"D:\\Docs", 0x120}}},
      {kListStored,
       {{L"C:\\Data", 0x110}, {L"C:\\Data\\Temp", 0x10}, {L"C:\\Data\\Temp\\Keep", 0x120}, {L"D:\\Docs", 0x120}}},
      {kListLeaves, {{L"C:\\Data\\Temp\\Keep", 0x120}, {L"D:\\Docs", 0x120}}},
      {9, everyNode},
  };
  for (const auto& c : cases) EXPECT_EQ(Sorted(tree->GetAllEntries(c.mode)), c.expected) << "mode " << c.mode;

  // Parents come before their children, so that setting the entries in
  // listing order rebuilds the tree.
  const SelectionEntryList all = tree->GetAllEntries(kListEveryNode);
  // Gives the position of a path in the listing, or the list's size when it is absent. The loop
  // over the modes has already checked that all the paths asked for below are present.
  const auto indexOf = [&](const wchar_t* path) {
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i].path == path) return i;
    }
    return all.size();
  };
  EXPECT_LT(indexOf(L"C:"), indexOf(L"C:\\Data"));
  EXPECT_LT(indexOf(L"C:\\Data"), indexOf(L"C:\\Data\\Temp"));
  EXPECT_LT(indexOf(L"C:\\Data\\Temp"), indexOf(L"C:\\Data\\Temp\\Keep"));
  EXPECT_LT(indexOf(L"D:"), indexOf(L"D:\\Docs"));
}

TEST(SelectionTree, TheStoredFormRebuildsTheSameSelection) {
  TreeReference tree(NewExampleTree());
  // Builds the tree from the four stored entries alone; C: and D: have to come back as implied
  // parents. This constructor also switches child counting off.
  TreeReference rebuilt(new SelectionTree(tree->GetAllEntries(kListStored), false));
  EXPECT_TRUE(rebuilt->IsNoChildCounting());
  // The probes cover set nodes, implied parents, paths below both included and excluded nodes, and
  // a drive the tree has never heard of.
  for (const wchar_t* path : {L"", L"C:", L"C:\\Data", L"C:\\Data\\y", L"C:\\Data\\Temp", L"C:\\Data\\Temp\\x",
                              L"C:\\Data\\Temp\\Keep", L"C:\\Data\\Temp\\Keep\\f", L"D:", L"D:\\Docs\\z",
                              L"D:\\Other", L"E:"}) {
    EXPECT_EQ(rebuilt->GetState(path), tree->GetState(path)) << path;
  }
  EXPECT_EQ(Sorted(rebuilt->GetAllEntries(kListEveryNode)), Sorted(tree->GetAllEntries(kListEveryNode)));
}

TEST(SelectionTree, AFilterKeepsTheListingToItsPathsAndTheWaysToThem) {
  TreeReference tree(NewExampleTree());
  // The filter ignores case, so d:\docs finds D:\Docs, unlike a state lookup. It compares whole
  // components: C:\Data-old shares its first letters with C:\Data but must not bring it in. A
  // filter path without a node, such as Keep\deeper, still lists the nodes leading to it.
  const struct {
    std::initializer_list<const wchar_t*> filter;
    int mode;
    Listing expected;
  } cases[] = {
      {{L"C:\\Data\\Temp"},
       kListEveryNode,
       {{L"C:", 0x10}, {L"C:\\Data", 0x110}, {L"C:\\Data\\Temp", 0x10}, {L"C:\\Data\\Temp\\Keep", 0x120}}},
      {{L"d:\\docs"}, kListEveryNode, {{L"D:", 0x10}, {L"D:\\Docs", 0x120}}},
      {{L"C:\\Data\\Temp\\Keep\\deeper"},
       kListEveryNode,
       {{L"C:", 0x10}, {L"C:\\Data", 0x110}, {L"C:\\Data\\Temp", 0x10}, {L"C:\\Data\\Temp\\Keep", 0x120}}},
      {{L"C:\\Data-old", L"D:"}, kListStored, {{L"D:\\Docs", 0x120}}},
      {{L"E:\\x"}, kListEveryNode, {}},
      {{}, kListEveryNode, {}},
  };
  for (const auto& c : cases) {
    // An empty filter lets nothing through, whereas passing no filter at all, as in the other
    // listing tests, lists everything.
    PathSet filter;
    for (const wchar_t* path : c.filter) filter.insert(path);
    EXPECT_EQ(Sorted(tree->GetAllEntries(c.mode, &filter)), c.expected)
        << (c.filter.size() ? *c.filter.begin() : L"(empty)");
  }
}

// The asked path is added at the end only when the listing has not already produced it. For
// C:\Data in stored mode it comes first, in its natural place, and isn't repeated. For Temp in
// topmost mode only Keep is selected, so Temp follows it with 0x10. A path without a node gets an
// entry with its inherited state. Leaves mode adds nothing.
TEST(SelectionTree, EntriesBelowAPathEndWithThePathItself) {
  TreeReference tree(NewExampleTree());
  const struct {
    const wchar_t* path;
    int mode;
    Listing expected;  // in listing order
  } cases[] = {
      {L"C:\\Data", kListStored, {{L"C:\\Data", 0x110}, {L"C:\\Data\\Temp", 0x10}, {L"C:\\Data\\Temp\\Keep", 0x120}}},
      {L"C:\\Data", kListTopmostSelected, {{L"C:\\Data", 0x110}}},
      {L"C:\\Data\\Temp", kListTopmostSelected, {{L"C:\\Data\\Temp\\Keep", 0x120}, {L"C:\\Data\\Temp", 0x10}}},
      {L"C:\\Data\\Temp\\Keep\\x", kListTopmostSelected, {{L"C:\\Data\\Temp\\Keep\\x", 0x320}}},
      {L"E:\\x", kListEveryNode, {{L"E:\\x", 0x200}}},
      {L"C:\\Data", kListLeaves, {{L"C:\\Data\\Temp\\Keep", 0x120}}},
      {L"E:\\x", kListLeaves, {}},
  };
  for (const auto& c : cases) {
    // Compared unsorted, since a sort would hide where the path itself stands.
    EXPECT_EQ(InOrder(tree->GetEntries(c.path, c.mode)), c.expected) << c.path << " mode " << c.mode;
  }
}

TEST(SelectionTree, AListedFolderTakesItsStateFromItsListedChildren) {
  TreeReference tree(new SelectionTree(false, nullptr, true));
  // State 0 equals the default, yet a node is made, because the child list needs a place to live.
  tree->SetState(L"C:\\F", 0, ChildList({L"C:\\F\\a", L"C:\\F\\b"}));
  ASSERT_NE(tree->FindNode(L"C:\\F"), nullptr);
  // The listed node holds a reference to its tree.
  EXPECT_EQ(tree->AddRef(), 3);
  tree->Release();

  tree->SetState(L"C:\\F\\a", kSelectionIncluded);
  // One of the two listed children is selected, so the folder is partly selected. The count of 2
  // checked next comes from the list, not from the disk or from the nodes present.
  EXPECT_EQ(tree->GetState(L"C:\\F"), 0x10);
  EXPECT_EQ(tree->FindNode(L"C:\\F")->GetChildCount(), 2);
  tree->SetState(L"C:\\F\\b", kSelectionIncluded);
  // Every child selected: selected, though the folder itself does not inherit.
  ExpectStates(*tree.Get(), {{L"C:\\F", 0x20}, {L"C:", 0x10}, {L"C:\\F\\c", 0x200}});
  // C:\F is left out because its 0x20 is derived from a and b. Topmost mode, by contrast, gives
  // the folder alone.
  EXPECT_EQ(Sorted(tree->GetAllEntries(kListStored)), Sorted(Listing{{L"C:\\F\\a", 0x120}, {L"C:\\F\\b", 0x120}}));
  EXPECT_EQ(Sorted(tree->GetAllEntries(kListTopmostSelected)), (Listing{{L"C:\\F", 0x20}}));
  tree->SetState(L"C:\\F\\b", 0);
  EXPECT_EQ(tree->GetState(L"C:\\F"), 0x10);

  // A listed node keeps the state it is given until it is refreshed.
  tree->SetState(L"C:\\G", kSelectionInherit, ChildList({L"C:\\G\\x"}));
  // 0x100 alone means that paths below inherit, with nothing yet said about whether the folder
  // itself is fully selected.
  EXPECT_EQ(tree->GetState(L"C:\\G"), 0x100);
  // The refresh finds no listed child that differs from the inherited selection, so 0x20 joins
  // 0x100.
  tree->RefreshNodeStates();
  EXPECT_EQ(tree->GetState(L"C:\\G"), 0x120);
  // The last argument asks for the refresh at once, so H reads 0x120 without a separate call.
  tree->SetState(L"C:\\H", kSelectionInherit, ChildList({L"C:\\H\\x", L"C:\\H\\y"}), true);
  EXPECT_EQ(tree->GetState(L"C:\\H"), 0x120);

  // Removing the listed nodes gives their references back.
  EXPECT_EQ(tree->AddRef(), 5);
  tree->Release();
  // The count of 5 was the holder, the listed nodes F, G and H, and the AddRef itself. Setting C:
  // deletes all three nodes, which leaves the holder and the next AddRef.
  tree->SetState(L"C:", kSelectionIncluded);
  EXPECT_EQ(tree->FindNode(L"C:\\F"), nullptr);
  EXPECT_EQ(tree->AddRef(), 2);
  tree->Release();
  // Refreshing after the removal shows that the tree no longer reaches the deleted nodes and that
  // C: keeps its state.
  tree->RefreshNodeStates();
  EXPECT_EQ(tree->GetState(L"C:"), 0x120);
}

TEST(SelectionTree, CopiesTakeTheExplicitEntriesButNotTheRootOrChildLists) {
  TreeReference source(NewExampleTree());
  source->SetState(L"E:\\Listed", kSelectionIncluded, ChildList({L"E:\\Listed\\x"}));

  SelectionTree copy(*source.Get());
  EXPECT_TRUE(copy.IsNoChildCounting());
  EXPECT_EQ(Sorted(copy.GetAllEntries(kListEveryNode)), Sorted(source->GetAllEntries(kListEveryNode)));
  ASSERT_NE(copy.FindNode(L"E:\\Listed"), nullptr);
  // The child list stays behind, and with it the reference a listed node holds on its tree.
  EXPECT_FALSE(copy.FindNode(L"E:\\Listed")->GetChildList());
  // The copy holds no reference on the source.
  EXPECT_EQ(source->AddRef(), 3);  // the holder, the listed node, this call
  source->Release();

  // The root's state is a default rather than an entry, so a copy starts from an unselected root
  // even when the source has everything selected.
  SelectionTree fromRoot(false, nullptr, true);
  fromRoot.SetState(L"", kSelectionIncluded);
  SelectionTree rootCopy(fromRoot);
  EXPECT_EQ(rootCopy.GetState(L""), 0);
  EXPECT_EQ(rootCopy.GetState(L"C:\\x"), 0x200);

  SelectionTree& same = copy;
  // Assigning a tree to itself must keep its contents. Clearing the target before reading the
  // source would empty both.
  copy = same;
  EXPECT_EQ(Sorted(copy.GetAllEntries(kListEveryNode)), Sorted(source->GetAllEntries(kListEveryNode)));

  // A listed node and its tree keep each other alive. Without this call the holder's release would
  // bring the count down to one, not zero, and the tree would never be deleted.
  source->SetState(L"E:", 0);  // lets the listed node go
}

TEST(SelectionTree, SetStatesAndCollectSelectedPaths) {
  TreeReference tree(NewExampleTree());
  tree->SetStates(Paths({L"F:\\A", L"F:\\B"}), kSelectionIncluded);
  ExpectStates(*tree.Get(), {{L"F:\\A", 0x120}, {L"F:\\B", 0x120}, {L"F:", 0x10}});

  StringHashSet selected;
  // The paths kept are those whose state has the 0x100 bit: 0x320 for C:\Data\x, 0x110 for C:\Data
  // and 0x120 for D:\Docs. C: at 0x10 is only partly selected and drops out, as do Temp\y and G:\x
  // at 0x200.
  tree->CollectSelectedPaths(selected, Paths({L"C:\\Data\\x", L"C:\\Data\\Temp\\y", L"C:\\Data", L"C:", L"D:\\Docs",
                                              L"G:\\x"}));
  EXPECT_EQ(selected, StringHashSet({L"C:\\Data\\x", L"C:\\Data", L"D:\\Docs"}));
}

TEST(SelectionTree, CollectingStopsAfterThePathDuringWhichTheWorkerWasCancelled) {
  TreeReference tree(NewExampleTree());
  StringHashSet selected;
  // The stop request belongs to a worker thread, so the collecting has to run on one. The request
  // is made beforehand, yet the first path is still taken: the check comes after a path, not
  // before it. All three paths are selected, so only the stop explains the two missing ones.
  testing_support::RunOnWorker([&] {
    WorkerThread::This()->RequestStop();
    tree->CollectSelectedPaths(selected, Paths({L"C:\\Data\\x", L"D:\\Docs", L"C:\\Data"}));
  });
  EXPECT_EQ(selected, StringHashSet({L"C:\\Data\\x"}));
}

// Codes 0 to 7 have a meaning, some of them sharing one, such as 2 and 4. Anything else gives
// 0x200, including 0x120: a value already in the present form is not passed through.
TEST(LegacyStateToFlags, OlderStateCodes) {
  const struct {
    int32_t code;
    int32_t flags;
  } cases[] = {{0, 0},     {1, 0x100}, {2, 0x10},  {3, 0x110},  {4, 0x10},      {5, 0x110},
               {6, 0x120}, {7, 0x120}, {8, 0x200}, {9, 0x200}, {-1, 0x200}, {0x120, 0x200}};
  for (const auto& c : cases) EXPECT_EQ(LegacyStateToFlags(c.code), c.flags) << c.code;
}

// --- Children on disk ----------------------------------------------------------

void MakeFolder(const wchar_t* path) { ASSERT_TRUE(CreateDirectoryW(path, nullptr)) << path; }

// An ASSERT in a helper leaves only the helper, so after a failure the calling test runs on with
// the failure recorded.
void MakeFile(const wchar_t* path) {
  // No hidden attribute is set, not even for .hidden, so the leading dot of the name is all that
  // can mark it.
  const HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
  CloseHandle(file);
}

// Q: is a fresh folder holding
//   dir\a.txt, dir\b.txt, dir\.hidden (hidden), dir\sub\ (empty)
// and exclusion holders can be registered for the length of a test.
class SelectionTreeOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own directory, so what one adds, such as dir\sub2, can't change the
    // counts of another.
    ASSERT_TRUE(platform::SetDriveMapping(L'Q', platform::testing::MakeTestDirectory("q")));
    MakeFolder(L"Q:\\dir");
    MakeFile(L"Q:\\dir\\a.txt");
    MakeFile(L"Q:\\dir\\b.txt");
    MakeFile(L"Q:\\dir\\.hidden");
    MakeFolder(L"Q:\\dir\\sub");
  }
  // The registration is shared by the whole process and takes plain pointers to holders that are
  // locals of a test. Left in place, the next test would count through destroyed holders.
  void TearDown() override { SetVisibleChildrenExclusions(nullptr, nullptr); }

  // A holder of a tree of the entries, built once asked.
  std::unique_ptr<LazySelectionTree> Holder(const SelectionEntryList& entries, int* builds) {
    // The entries are captured by value, since the build may run long after this call returns. The
    // counter is captured as a pointer and must outlive the holder.
    return std::make_unique<LazySelectionTree>([entries, builds]() {
      ++*builds;
      return new SelectionTree(entries, false);
    });
  }

  // Get hands out a reference. Releasing it at once leaves the tree owned by the holder alone,
  // which is all that later peeks need.
  static void Build(LazySelectionTree& holder) { holder.Get(false, false)->Release(); }
};

TEST_F(SelectionTreeOnDisk, FolderHasVisibleChildren) {
  // The empty path stands above the drives and gives a fixed large count instead of a real one. A
  // missing folder, an empty one and a plain file all give 0. With stopAtFirst the result is 1 as
  // soon as one entry is found, though dir holds four.
  const struct {
    const wchar_t* folder;
    bool foldersOnly;
    bool stopAtFirst;
    int32_t count;
  } cases[] = {
      {L"", false, false, 268435455},
      {L"Q:\\missing", false, false, 0},
      {L"Q:\\dir", false, false, 4},  // hidden entries count
      {L"Q:\\dir\\", false, false, 4},
      {L"Q:\\dir", true, false, 1},
      {L"Q:\\dir", false, true, 1},
      {L"Q:\\dir\\sub", false, false, 0},
      {L"Q:\\dir\\a.txt", false, false, 0},
      {L"Q:", false, false, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FolderHasVisibleChildren(c.folder, c.foldersOnly, c.stopAtFirst), c.count)
        << c.folder << " " << c.foldersOnly << c.stopAtFirst;
  }
}

TEST_F(SelectionTreeOnDisk, SystemExclusionsAreHiddenUnlessTheFolderIsADefaultExclusion) {
  int systemBuilds = 0;
  int defaultBuilds = 0;
  const auto system = Holder({SelectionEntry(L"Q:\\dir\\b.txt", kSelectionIncluded)}, &systemBuilds);
  const auto defaults = Holder({SelectionEntry(L"Q:\\dir", kSelectionIncluded)}, &defaultBuilds);
  const auto otherDefaults = Holder({SelectionEntry(L"Q:\\other", kSelectionIncluded)}, &defaultBuilds);

  // Holders whose trees are not built hide nothing, and counting builds none.
  SetVisibleChildrenExclusions(system.get(), defaults.get());
  EXPECT_EQ(FolderHasVisibleChildren(L"Q:\\dir", false, false), 4);
  EXPECT_EQ(systemBuilds + defaultBuilds, 0);

  Build(*system);
  // Four entries on disk, less the excluded b.txt.
  EXPECT_EQ(FolderHasVisibleChildren(L"Q:\\dir", false, false), 3);
  Build(*defaults);
  // Now that dir itself is a default exclusion, the system exclusions no longer hide anything in
  // it and b.txt counts again.
  EXPECT_EQ(FolderHasVisibleChildren(L"Q:\\dir", false, false), 4);
  Build(*otherDefaults);
  SetVisibleChildrenExclusions(system.get(), otherDefaults.get());
  EXPECT_EQ(FolderHasVisibleChildren(L"Q:\\dir", false, false), 3);
  SetVisibleChildrenExclusions(system.get(), nullptr);
  EXPECT_EQ(FolderHasVisibleChildren(L"Q:\\dir", false, false), 3);
  // The only builds are the explicit ones: one for the system holder and two on the counter shared
  // by the default holders. Counting started none.
  EXPECT_EQ(systemBuilds, 1);
  EXPECT_EQ(defaultBuilds, 2);
}

TEST_F(SelectionTreeOnDisk, ChildrenOnDiskDecideWhetherAFolderIsPartlySelected) {
  // Child counting is on here, so a folder becomes fully selected only when as many children are
  // selected as the disk shows.
  TreeReference tree(new SelectionTree(false, nullptr, false));
  tree->SetState(L"Q:\\dir\\a.txt", kSelectionIncluded);
  ExpectStates(*tree.Get(), {{L"Q:\\dir", 0x10}, {L"Q:", 0x10}, {L"", 0x10}});
  EXPECT_EQ(tree->FindNode(L"Q:\\dir")->GetChildCount(), 4);

  for (const wchar_t* path : {L"Q:\\dir\\b.txt", L"Q:\\dir\\.hidden", L"Q:\\dir\\sub"}) {
    // With a.txt these make four of four, so dir becomes fully selected. That carries up to Q:,
    // whose only entry is dir.
    tree->SetState(path, kSelectionIncluded);
  }
  // The machine always has more drives than the tree.
  ExpectStates(*tree.Get(), {{L"Q:\\dir", 0x20}, {L"Q:", 0x20}, {L"", 0x10}});

  // Folders only: the files do not count.
  TreeReference folders(new SelectionTree(true, nullptr, false));
  // Of the four entries sub is the only folder, so in a folders-only tree it completes dir by
  // itself.
  folders->SetState(L"Q:\\dir\\sub", kSelectionIncluded);
  EXPECT_EQ(folders->GetState(L"Q:\\dir"), 0x20);
  // Counted once: a folder made later goes unseen by the node.
  MakeFolder(L"Q:\\dir\\sub2");
  // Changing the state twice makes the node work out its own state again, yet it does so with the
  // remembered count of 1. A fresh count would give 2 and leave dir partly selected.
  folders->SetState(L"Q:\\dir\\sub", 0);
  folders->SetState(L"Q:\\dir\\sub", kSelectionIncluded);
  EXPECT_EQ(folders->GetState(L"Q:\\dir"), 0x20);
  EXPECT_EQ(folders->FindNode(L"Q:\\dir")->GetChildCount(), 1);
}

TEST_F(SelectionTreeOnDisk, AssignmentKeepsTheTargetsOwnChildCounting) {
  TreeReference source(new SelectionTree(false, nullptr, true));
  source->SetState(L"Q:\\dir", kSelectionIncluded);
  // Without counting, the source can't know that dir is the only entry of Q:, so it stays at
  // partly selected.
  EXPECT_EQ(source->GetState(L"Q:"), 0x10);

  SelectionTree target(false, nullptr, false);
  target.SetState(L"Q:\\elsewhere", kSelectionIncluded);
  // The entries are replaced but the counting mode is not, so the parents' states have to be
  // worked out again by the target's rule rather than copied. That is how Q: goes from 0x10 to
  // 0x20.
  target = *source.Get();
  EXPECT_FALSE(target.IsNoChildCounting());
  EXPECT_EQ(target.FindNode(L"Q:\\elsewhere"), nullptr);
  // Q: holds only dir on disk, and dir is selected.
  ExpectStates(target, {{L"Q:\\dir", 0x120}, {L"Q:", 0x20}});
}

// --- The shell namespace -------------------------------------------------------

// A shell namespace for the tests: folders with fixed items. It counts the
// objects it has handed out that are still alive.
struct FakeNamespace {
  struct Item {
    std::wstring name;
    bool folder;
  };
  // Keyed by full path. ParseDisplayName accepts exactly these keys, so leaving a folder out makes
  // it unknown to the shell.
  std::map<std::wstring, std::vector<Item>> folders;
  // The top folder counts too, so a test that leaks nothing ends with 1, not 0.
  int liveObjects = 0;
  // These two switches make a single stage fail, so that the cleanup after the earlier stages can
  // be checked.
  bool failBind = false;
  bool failEnum = false;
  DWORD lastFlags = 0;
};

// The IUnknown part of the namespace's objects: no other interfaces, and a
// count of references whose last release ends the object and takes it off
// the namespace's count of live objects.
template <typename Interface>
class FakeObject : public Interface {
 public:
  explicit FakeObject(FakeNamespace* ns) : m_ns(ns) { ++m_ns->liveObjects; }
  // Release deletes through this base, so the destructor must be virtual for the derived members,
  // such as a folder's path, to be destroyed.
  virtual ~FakeObject() = default;

  HRESULT QueryInterface(REFIID, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override {
    // The new count is kept in a local because the object, and m_refs with it, may be gone by the
    // return.
    const ULONG refs = --m_refs;
    if (refs == 0) {
      // Done before the delete, since m_ns is a member of the object being destroyed.
      --m_ns->liveObjects;
      delete this;
    }
    return refs;
  }

 protected:
  FakeNamespace* m_ns;

 private:
  // Starts at 1: whoever creates the object owns that reference. It is atomic because the
  // concurrent test takes and gives back the top folder from several threads.
  std::atomic<ULONG> m_refs{1};
};

class FakeEnumerator final : public FakeObject<IEnumIDList> {
 public:
  FakeEnumerator(FakeNamespace* ns, size_t count) : FakeObject(ns), m_count(count) {}

  // Hands over one item per call, however many are asked for, and ends with S_FALSE and a fetched
  // count of 0. The caller's loop has to stop on that.
  HRESULT Next(ULONG, LPITEMIDLIST* items, ULONG* fetched) override {
    if (m_next == m_count) {
      *fetched = 0;
      return S_FALSE;
    }
    ++m_next;
    // By COM's rules the caller frees each item with CoTaskMemFree, so it must come from that
    // allocator. The contents are left unset, since the tests only count items.
    items[0] = static_cast<LPITEMIDLIST>(CoTaskMemAlloc(8));
    *fetched = 1;
    return S_OK;
  }

 private:
  size_t m_count;
  size_t m_next = 0;
};

class FakeFolder final : public FakeObject<IShellFolder> {
 public:
  FakeFolder(FakeNamespace* ns, std::wstring path) : FakeObject(ns), m_path(std::move(path)) {}

  // The identifier list is the path's text.
  HRESULT ParseDisplayName(HWND, IBindCtx*, LPWSTR name, ULONG*, LPITEMIDLIST* items, ULONG*) override {
    *items = nullptr;
    // An unknown name fails here, at the first stage, before anything is bound or enumerated.
    if (m_ns->folders.count(name) == 0) return E_FAIL;
    const size_t length = std::wcslen(name);
    // One extra character for the terminator, because BindToObject later reads the list back as a
    // zero-terminated string.
    auto* copy = static_cast<wchar_t*>(CoTaskMemAlloc((length + 1) * sizeof(wchar_t)));
    std::wcscpy(copy, name);
    *items = reinterpret_cast<LPITEMIDLIST>(copy);
    return S_OK;
  }
  HRESULT EnumObjects(HWND, DWORD flags, IEnumIDList** enumerator) override {
    *enumerator = nullptr;
    m_ns->lastFlags = flags;
    if (m_ns->failEnum) return E_FAIL;
    size_t count = 0;
    for (const FakeNamespace::Item& item : m_ns->folders[m_path]) {
      // A folder needs SHCONTF_FOLDERS and a file SHCONTF_NONFOLDERS. For Q:\dir with its two
      // files and one folder, both flags give 3 and the folder flag alone gives 1.
      if (flags & (item.folder ? SHCONTF_FOLDERS : SHCONTF_NONFOLDERS)) ++count;
    }
    *enumerator = new FakeEnumerator(m_ns, count);
    return S_OK;
  }
  // Takes only identifier lists made by ParseDisplayName above, as it casts them straight back to
  // text. The new folder's first reference goes to the caller.
  HRESULT BindToObject(LPCITEMIDLIST items, IBindCtx*, REFIID iid, void** object) override {
    *object = nullptr;
    if (m_ns->failBind) return E_FAIL;
    if (std::memcmp(&iid, &IID_IShellFolder, sizeof(IID)) != 0) return E_NOINTERFACE;
    *object = static_cast<IShellFolder*>(new FakeFolder(m_ns, reinterpret_cast<const wchar_t*>(items)));
    return S_OK;
  }

 private:
  std::wstring m_path;
};

// The namespace's top folder, released at the end of the test.
struct FakeShell {
  FakeShell() : top(new FakeFolder(&ns, L"")) {
    ns.folders[L"Q:\\dir"] = {{L"a", false}, {L"b", false}, {L"sub", true}};
    ns.folders[L"Q:\\empty"] = {};
  }
  ~FakeShell() { top->Release(); }
  // The references held on the top folder by others than the test.
  ULONG OtherReferences() {
    // The result includes the test's own reference and the one just taken, hence the 2 subtracted
    // below: a result of 5 means that 3 are held by others.
    const ULONG refs = top->AddRef();
    top->Release();
    return refs - 2;
  }

  // Declared before top so that it exists when top's constructor counts itself in, and is still
  // there when the destructor releases top.
  FakeNamespace ns;
  FakeFolder* top;
};

TEST(SelectionTreeShell, CountShellFolderChildren) {
  FakeShell shell;
  EXPECT_EQ(CountShellFolderChildren(nullptr, L"Q:\\dir", false, false), 0);

  const struct {
    const wchar_t* folder;
    bool foldersOnly;
    bool stopAtFirst;
    int32_t count;
    DWORD flags;
  } cases[] = {
      {L"Q:\\dir", false, false, 3, SHCONTF_FOLDERS | SHCONTF_NONFOLDERS | SHCONTF_INCLUDEHIDDEN},
      {L"Q:\\dir", true, false, 1, SHCONTF_FOLDERS | SHCONTF_INCLUDEHIDDEN},
      {L"Q:\\dir", false, true, 1, SHCONTF_FOLDERS | SHCONTF_NONFOLDERS | SHCONTF_INCLUDEHIDDEN},
      {L"Q:\\empty", false, false, 0, SHCONTF_FOLDERS | SHCONTF_NONFOLDERS | SHCONTF_INCLUDEHIDDEN},
  };
  for (const auto& c : cases) {
    // Cleared so that flags left by the previous row can't pass for this row's.
    shell.ns.lastFlags = 0;
    EXPECT_EQ(CountShellFolderChildren(shell.top, c.folder, c.foldersOnly, c.stopAtFirst), c.count)
        << c.folder << " " << c.foldersOnly << c.stopAtFirst;
    EXPECT_EQ(shell.ns.lastFlags, c.flags) << c.folder;
  }

  // From here on each stage fails in turn: parsing the name, binding the folder, enumerating it.
  // Each time the count is 0.
  EXPECT_EQ(CountShellFolderChildren(shell.top, L"Q:\\unknown", false, false), 0);
  shell.ns.failBind = true;
  EXPECT_EQ(CountShellFolderChildren(shell.top, L"Q:\\dir", false, false), 0);
  shell.ns.failBind = false;
  // The folder is already bound when the enumeration fails, so this is the case where forgetting
  // to release it would show in the live count.
  shell.ns.failEnum = true;
  EXPECT_EQ(CountShellFolderChildren(shell.top, L"Q:\\dir", false, false), 0);

  // Every bound folder and enumerator was released.
  EXPECT_EQ(shell.ns.liveObjects, 1);
  EXPECT_EQ(shell.OtherReferences(), 0u);
}

TEST(SelectionTreeShell, ATreeWithAShellFolderCountsThroughTheShell) {
  FakeShell shell;
  // Held by a plain pointer, as the test releases the tree itself halfway through while the copy
  // lives on.
  SelectionTree* tree = new SelectionTree(false, shell.top, false);
  EXPECT_EQ(tree->GetShellFolder(), shell.top);
  tree->SetState(L"Q:\\dir\\a", kSelectionIncluded);
  EXPECT_EQ(tree->GetState(L"Q:\\dir"), 0x10);
  EXPECT_EQ(tree->FindNode(L"Q:\\dir")->GetChildCount(), 3);
  tree->SetState(L"Q:\\dir\\b", kSelectionIncluded);
  tree->SetState(L"Q:\\dir\\sub", kSelectionIncluded);
  // Q: is unknown to the shell, so it has no children but the node.
  ExpectStates(*tree, {{L"Q:\\dir", 0x20}, {L"Q:", 0x20}, {L"", 0x10}});
  EXPECT_GT(shell.OtherReferences(), 0u);

  // The copy takes its own references on the shell folder. Once the source is released they are
  // what keeps the count above 0.
  SelectionTree copy(*tree);
  EXPECT_EQ(copy.GetShellFolder(), shell.top);
  tree->Release();
  EXPECT_GT(shell.OtherReferences(), 0u);
  // Assignment also replaces the shell folder, here by none, so the references of the copy and its
  // old nodes must all be given back.
  copy = SelectionTree(false, nullptr, true);
  EXPECT_EQ(copy.GetShellFolder(), nullptr);
  EXPECT_EQ(shell.OtherReferences(), 0u);
  EXPECT_EQ(shell.ns.liveObjects, 1);
}

// --- Lazily built trees --------------------------------------------------------

TEST(LazySelectionTree, BuildsOnFirstUseAndPeeksWithoutBuilding) {
  int builds = 0;
  LazySelectionTree holder([&builds] {
    ++builds;
    SelectionTree* tree = new SelectionTree(false, nullptr, true);
    tree->SetState(L"C:\\Data", kSelectionIncluded);
    return tree;
  });
  // The first argument asks for a rebuild, the second to look without building. Looking wins when
  // both are set, so neither call runs the builder.
  EXPECT_EQ(holder.Get(false, true), nullptr);
  EXPECT_EQ(holder.Get(true, true), nullptr);
  EXPECT_EQ(builds, 0);

  SelectionTree* first = holder.Get(false, false);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetState(L"C:\\Data\\x"), 0x320);
  SelectionTree* again = holder.Get(false, false);
  SelectionTree* peeked = holder.Get(false, true);
  EXPECT_EQ(again, first);
  EXPECT_EQ(peeked, first);
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(first->AddRef(), 5);  // the holder, three callers, this call
  // Takes back only the AddRef above. The reference that first got from Get remains and is used
  // further down.
  first->Release();
  again->Release();
  peeked->Release();

  // A rebuild replaces the cached tree; the old one lives on for its holder.
  SelectionTree* rebuilt = holder.Get(true, false);
  EXPECT_NE(rebuilt, first);
  EXPECT_EQ(builds, 2);
  // The holder has let go of the old tree, so this counts the caller and the call itself. The next
  // two releases bring it to 1 and then to 0, which deletes it.
  EXPECT_EQ(first->AddRef(), 2);
  first->Release();
  EXPECT_EQ(first->Release(), 0);
  EXPECT_EQ(rebuilt->AddRef(), 3);
  rebuilt->Release();
  rebuilt->Release();
}

TEST(LazySelectionTree, ARebuildThatFinishesDuringAnotherReleasesEachTreeOnce) {
  FakeShell shell;  // every tree holds one reference on its folder
  {
    int builds = 0;
    SelectionTree* nested = nullptr;
    // The builder has to reach the holder that owns it, so it goes through a pointer that is
    // filled in once the holder exists, before the first Get.
    LazySelectionTree* self = nullptr;
    LazySelectionTree holder([&]() -> SelectionTree* {
      // The second build is overtaken: while it runs, a third one is
      // stored, as when two threads rebuild at once.
      if (++builds == 2) nested = self->Get(true, false);
      // Child counting is off and no path is set, so a tree has no nodes and holds exactly one
      // reference on the folder. The folder's count thus equals the number of living trees.
      return new SelectionTree(false, shell.top, true);
    });
    self = &holder;

    SelectionTree* first = holder.Get(false, false);
    // Starts build 2, which calls Get again and so runs and stores build 3 before finishing. The
    // inner call can only return if the holder runs the builder without keeping a lock that Get
    // needs.
    SelectionTree* second = holder.Get(true, false);
    ASSERT_EQ(builds, 3);
    ASSERT_NE(nested, nullptr);
    EXPECT_NE(nested, first);
    EXPECT_NE(nested, second);
    // Each caller holds exactly its own reference, the holder one on the
    // last tree stored.
    EXPECT_EQ(first->AddRef(), 2);
    // If the outer rebuild released the tree it saw at its start instead of the one stored when it
    // finished, first would be released twice and nested not at all. Either mistake would show in
    // these counts.
    EXPECT_EQ(first->Release(), 1);
    EXPECT_EQ(nested->AddRef(), 2);
    EXPECT_EQ(nested->Release(), 1);
    EXPECT_EQ(second->AddRef(), 3);
    EXPECT_EQ(second->Release(), 2);
    EXPECT_EQ(shell.OtherReferences(), 3u);

    // first and nested die with their callers' references. second survives on the holder's, which
    // ends with the block.
    EXPECT_EQ(first->Release(), 0);
    EXPECT_EQ(nested->Release(), 0);
    EXPECT_EQ(second->Release(), 1);
    EXPECT_EQ(shell.OtherReferences(), 1u);
  }
  EXPECT_EQ(shell.OtherReferences(), 0u);
}

TEST(LazySelectionTree, ConcurrentRebuildsFreeEveryReplacedTree) {
  FakeShell shell;  // every tree and node holds one reference on its folder
  // Atomic because several threads may be inside the builder at the same time.
  std::atomic<int> builds{0};
  {
    LazySelectionTree holder([&] {
      ++builds;
      SelectionTree* tree = new SelectionTree(false, shell.top, true);
      tree->SetState(L"C:\\Data", kSelectionIncluded);
      return tree;
    });
    std::vector<std::thread> threads;
    std::atomic<int> wrongStates{0};
    for (int t = 0; t < 4; ++t) {
      // The thread number is captured by value: the loop changes t while the threads are already
      // running.
      threads.emplace_back([&holder, &wrongStates, t] {
        for (int i = 0; i < 400; ++i) {
          // The thread number shifts the pattern, so threads rebuild, peek and fetch at different
          // moments. When i + t is divisible by 21 both flags are set and the call only peeks.
          const bool rebuild = (i + t) % 3 == 0;
          const bool peek = (i + t) % 7 == 0;
          SelectionTree* tree = holder.Get(rebuild, peek);
          if (tree == nullptr) continue;  // a peek before the first build
          // Another thread may have replaced this tree in the meantime. The reference from Get
          // keeps it alive until the release below.
          if (tree->GetState(L"C:\\Data\\x") != 0x320) ++wrongStates;
          tree->Release();
        }
      });
    }
    // The totals are read only after all threads have ended, when no caller still holds a tree.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrongStates.load(), 0);
    EXPECT_GT(builds.load(), 1);
    // Only the cached tree is left: itself and its nodes C: and Data.
    EXPECT_EQ(shell.OtherReferences(), 3u);
  }
  EXPECT_EQ(shell.OtherReferences(), 0u);
  EXPECT_EQ(shell.ns.liveObjects, 1);
}

}  // namespace
