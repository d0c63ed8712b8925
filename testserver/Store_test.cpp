// A restore streamed piece by piece against the same version rebuilt whole:
// versions are entered in a real store (SQLite and pack files in a fresh
// directory) from fragments made by the independent encoder of
// testing/WireClient.h, whole versions and patches over them, with
// fragments left out or damaged so the parity must serve.
#include "testserver/Store.h"

#include "platform/testing/MachineRoot.h"
#include "testserver/testing/WireClient.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>

namespace {

using testserver::Batch;
using testserver::BatchLine;
using testserver::ReceivedFragment;
using testserver::RestoredFile;
using testserver::Store;

constexpr int64_t kPage = 4096;
// What the store sends at a time: 256 code blocks.
constexpr int64_t kPiece = 256 * 4608;

struct Page {
  int64_t offset;
  int64_t length;
};

struct PatchCase {
  std::vector<Page> pages;
  int64_t size;  // the size the patch leaves
  int64_t cut = 0;  // bytes of the last page the data runs short of
};

struct StreamCase {
  const char* name;
  int64_t baseSize;
  std::vector<PatchCase> patches;
  std::set<int> missing = {};  // fragments of every version not stored
  std::set<int> damaged = {};  // fragments of every version stored with other bytes
  size_t restored = 0;    // which version is asked for, by its modification time; 0 the latest
};

std::string RandomBytes(std::mt19937& random, int64_t size) {
  std::string bytes(static_cast<size_t>(size), '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// The patch's encoded data: the count line, a line per page, the size line,
// then the pages' bytes.
std::string PatchData(std::mt19937& random, const PatchCase& patch) {
  std::string header = std::to_string(patch.pages.size() + 1) + "\n", body;
  for (const Page& page : patch.pages) {
    header += std::to_string(page.offset) + ":0:" + std::to_string(page.length) + "\n";
    body += RandomBytes(random, page.length);
  }
  body.resize(body.size() - static_cast<size_t>(patch.cut));
  return header + std::to_string(patch.size) + ":2:0\n" + body;
}

// Enters one version of the file as a batch of its own, its fragments in a
// pack of their own.
void EnterVersion(Store& store, const StreamCase& test, int number, const std::string& encoded, int64_t size,
                  bool patch) {
  const std::string hash = testserver_testing::ObjectName(encoded);
  const std::array<std::string, 12> fragments = testserver_testing::Fragments(encoded);
  Batch batch;
  batch.account = "account";
  batch.machine = "machine";
  batch.backupTime = 100 + number;
  batch.packs = {"pack-" + std::to_string(number)};
  const std::string packPath = store.PackDirectory() + "/" + batch.packs[0];
  const int fd = ::open(packPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  int64_t offset = 0;
  batch.objects.push_back(hash);
  for (int i = 0; i < 12; ++i) {
    if (test.missing.count(i)) continue;
    std::string bytes = fragments[static_cast<size_t>(i)];
    const std::string sha1 = testserver_testing::Sha1HexOf(bytes);
    if (test.damaged.count(i) && !bytes.empty()) bytes[bytes.size() / 2] ^= 1;
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::write(fd, bytes.data(), bytes.size()));
    batch.fragments.push_back({0, i, offset, static_cast<int64_t>(bytes.size()), sha1});
    offset += static_cast<int64_t>(bytes.size());
  }
  ::close(fd);
  batch.totals[hash] = static_cast<int64_t>(encoded.size());
  BatchLine line;
  line.path = "C:\\data\\large.bin";
  line.version.backupTime = batch.backupTime;
  line.version.mtime = 1000 + number;
  line.version.ctime = 900;
  line.version.size = size;
  line.version.csize = patch ? static_cast<int64_t>(encoded.size()) : -1;
  line.version.hash = hash;
  line.version.psize = patch ? static_cast<int64_t>(encoded.size()) : 0;
  batch.lines.push_back(line);
  store.CommitBatch(batch);
}

TEST(TestServerStoreTest, AStreamedRestoreSendsTheBytesTheWholeRebuildGives) {
  const int64_t base = 3 * kPiece + 777;  // a short last page and a short last code block
  // A header longer than the first read of a patch takes.
  std::vector<Page> manyPages;
  for (int64_t i = 0; i < 8000; ++i) manyPages.push_back({i * 401, 3});
  const StreamCase cases[] = {
      {"a whole version", base, {}},
      {"one patch over a base", base, {{{{10 * kPage, kPage}, {300 * kPage, 2 * kPage}}, base}}},
      {"two patches in a row, the second over the first",
       base,
       {{{{5 * kPage, 3 * kPage}, {700 * kPage, kPage}}, base}, {{{6 * kPage, kPage}, {1 * kPage, kPage}}, base}}},
      {"a patch that grows the file past a piece",
       base,
       {{{{base + 2 * kPiece, 3 * kPage}}, base + 2 * kPiece + 3 * kPage + 11}}},
      {"a patch that shrinks the file, then one that grows it over zeros",
       base,
       {{{{2 * kPage, kPage}}, kPiece / 2 + 5}, {{{kPiece, kPage}}, base + kPage}}},
      {"a patch of many small pages", base, {{manyPages, base}}, {5}},
      {"a page at the very end of the file", base, {{{{base / kPage * kPage, base % kPage}}, base}}},
      {"pages across two pieces", base, {{{{kPiece - 100, 300}, {2 * kPiece - 1, kPage + 1000000}}, base}}},
      {"a last page longer than the patch's bytes", base, {{{{kPage, kPage}, {kPiece - 50, 2 * kPage}}, base, 5000}}},
      {"a page past the size the patch cuts to", base, {{{{kPage, kPage}, {base - 5, kPage}}, base - 10}}},
      {"a patch that empties the file", base, {{{{0, kPage}}, 0}}},
      {"a patch that cuts the file inside the base's last code block", base, {{{{kPage, kPage}}, base - 10}}, {3}},
      {"a whole version missing two data fragments", base, {}, {2, 7}},
      {"patches over a base, a data fragment of each missing",
       base,
       {{{{kPage, kPage}}, base + 10}, {{{3 * kPage, kPage}}, base - 10}},
       {0}},
      {"a damaged data fragment and a missing parity one", base, {{{{kPage, kPage}}, base}}, {10}, {4}},
      {"three data fragments missing, the three parity ones serving", base, {}, {1, 3, 8}},
      // Each parity fragment checked finds the next one wanted damaged too.
      {"two damaged data fragments and a damaged parity one", base, {{{{kPage, kPage}}, base}}, {}, {2, 6, 9}},
      {"the base asked for though patches follow", base, {{{{kPage, kPage}}, base}}, {}, {}, 1},
      {"an empty whole version", 0, {}},
      {"a patch over an empty version", 0, {{{{kPage, 10}}, kPage + 10}}},
      // Fragments small enough to be read side by side in one go.
      {"a small whole version", 5000, {}},
      {"a small version with a damaged data fragment", 5000, {}, {}, {4}},
      {"a small version with damaged data and parity fragments", 5000, {}, {}, {0, 9, 10}},
      {"a small version missing a data fragment", 5000, {}, {3}},
      {"a small patch over a small base", 5000, {{{{kPage, 100}}, 5000}}, {}, {8}},
  };
  for (const StreamCase& test : cases) {
    SCOPED_TRACE(test.name);
    platform::testing::ScopedMachineRoot root;
    Store store(root.Path() + "/state");
    std::mt19937 random(11);
    const std::string baseData = RandomBytes(random, test.baseSize);
    EnterVersion(store, test, 0, baseData, test.baseSize, false);
    for (size_t i = 0; i < test.patches.size(); ++i)
      EnterVersion(store, test, static_cast<int>(i + 1), PatchData(random, test.patches[i]), test.patches[i].size,
                   true);
    const int64_t timestamp = test.restored == 0 ? 0 : 1000 + static_cast<int64_t>(test.restored) - 1;

    const std::optional<RestoredFile> whole = store.Restore("account", "machine", "C:\\data\\large.bin", timestamp);
    ASSERT_TRUE(whole);
    if (test.patches.empty()) {
      EXPECT_TRUE(whole->data == baseData);
    }
    int64_t mtime = -1, size = -1;
    std::string streamed;
    size_t largestPiece = 0;
    const std::optional<bool> sent = store.StreamRestore(
        "account", "machine", "C:\\data\\large.bin", timestamp,
        [&](int64_t m, int64_t s) {
          mtime = m;
          size = s;
          return true;
        },
        [&](const char* bytes, size_t length) {
          largestPiece = std::max(largestPiece, length);
          streamed.append(bytes, length);
          return true;
        });
    ASSERT_TRUE(sent);
    EXPECT_TRUE(*sent);
    EXPECT_EQ(whole->mtime, mtime);
    EXPECT_EQ(static_cast<int64_t>(whole->data.size()), size);
    EXPECT_EQ(whole->data.size(), streamed.size());
    EXPECT_TRUE(whole->data == streamed);
    EXPECT_LE(largestPiece, static_cast<size_t>(kPiece));
  }
}

// The store finds its files and objects through maps of its own: a store
// opened again on the directory (as after a kill) finds what was
// committed, a later version of a file joins its earlier ones, and a batch
// that fails leaves nothing named.
TEST(TestServerStoreTest, AStoreOpenedAgainFindsWhatWasCommittedAndAFailedBatchLeavesNothing) {
  platform::testing::ScopedMachineRoot root;
  const std::string directory = root.Path() + "/state";
  std::mt19937 random(11);
  const StreamCase test{"reopened", 3000, {}};
  const std::string first = RandomBytes(random, test.baseSize);
  const std::string firstHash = testserver_testing::ObjectName(first);
  {
    Store store(directory);
    EnterVersion(store, test, 0, first, test.baseSize, false);
  }
  Store store(directory);
  const std::optional<RestoredFile> restored = store.Restore("account", "machine", "C:\\data\\large.bin", 0);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->data, first);
  EXPECT_EQ(store.StoredFragments("account", firstHash), testserver::kEveryFragment);
  EXPECT_EQ(store.StoredFragments("other", firstHash), 0u);
  EXPECT_TRUE(store.CanPatch("account", "machine", "C:\\data\\large.bin"));
  EXPECT_FALSE(store.CanPatch("account", "other", "C:\\data\\large.bin"));

  const std::string second = RandomBytes(random, test.baseSize);
  EnterVersion(store, test, 1, second, test.baseSize, false);
  const std::string manifest = store.ManifestText("account", "machine");
  EXPECT_EQ(manifest.find("C:\\data\\large.bin"), manifest.rfind("C:\\data\\large.bin")) << manifest;
  EXPECT_NE(manifest.find(firstHash), std::string::npos) << manifest;
  EXPECT_NE(manifest.find(testserver_testing::ObjectName(second)), std::string::npos) << manifest;
  ASSERT_TRUE(store.Restore("account", "machine", "C:\\data\\large.bin", 0));
  EXPECT_EQ(store.Restore("account", "machine", "C:\\data\\large.bin", 0)->data, second);
  EXPECT_EQ(store.Restore("account", "machine", "C:\\data\\large.bin", 1000)->data, first);

  // A fragment of an object the batch does not list, or one in a pack the
  // batch did not write, fails the commit, and the object it entered
  // before is forgotten with it: the same batch without that fragment
  // enters it again.
  Batch batch;
  batch.account = "account";
  batch.machine = "machine";
  batch.backupTime = 200;
  batch.totals["a-new-object"] = 10;
  BatchLine line;
  line.path = "C:\\data\\new.bin";
  line.version.backupTime = 200;
  line.version.size = 10;
  line.version.csize = -1;
  line.version.hash = "a-new-object";
  batch.lines.push_back(line);
  Batch unlisted = batch;
  unlisted.objects.push_back("not-listed");
  unlisted.fragments.push_back({unlisted.objects.size() - 1, 0, 0, 10, "sha1"});
  Batch unwritten = batch;
  unwritten.objects.push_back("a-new-object");
  unwritten.fragments.push_back({0, 0, 0, 10, "sha1", 1});  // the batch wrote no pack at all
  for (const Batch* broken : {&unlisted, &unwritten}) {
    EXPECT_THROW(store.CommitBatch(*broken), std::runtime_error);
    EXPECT_EQ(store.ManifestText("account", "machine"), manifest);
    EXPECT_EQ(store.Dump().find("a-new-object"), std::string::npos);
  }
  store.CommitBatch(batch);
  const std::string dump = store.Dump();
  EXPECT_NE(dump.find("object account a-new-object 10 "), std::string::npos) << dump;
  EXPECT_NE(dump.find("C:\\data\\new.bin"), std::string::npos) << dump;
  Store reopened(directory);
  EXPECT_EQ(reopened.Dump(), dump);
}

// A directory whose tables an older server made in another form is
// refused rather than misread.
TEST(TestServerStoreTest, AStateDirectoryOfAnotherFormIsRefused) {
  platform::testing::ScopedMachineRoot root;
  const std::string directory = root.Path() + "/state";
  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((directory + "/state.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE files (id INTEGER PRIMARY KEY, account TEXT NOT NULL, machine TEXT NOT NULL,"
                         " name BLOB NOT NULL, UNIQUE (account, machine, name))",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  try {
    Store store(directory);
    ADD_FAILURE() << "the store opened";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("another version of the test server"), std::string::npos) << e.what();
  }
}

TEST(TestServerStoreTest, AVersionThatCannotBeRebuiltIsNotStreamed) {
  struct Unrebuildable {
    const char* name;
    std::set<int> missing;
    std::set<int> damaged;
  };
  const Unrebuildable cases[] = {
      {"four fragments missing", {0, 5, 9, 11}, {}},
      {"three missing and one damaged", {1, 2, 3}, {6}},
      {"two missing, a data and a parity fragment damaged", {0, 11}, {3, 9}},
  };
  for (const Unrebuildable& test : cases) {
    SCOPED_TRACE(test.name);
    platform::testing::ScopedMachineRoot root;
    Store store(root.Path() + "/state");
    std::mt19937 random(5);
    const StreamCase version{test.name, kPiece + 9, {}, test.missing, test.damaged};
    EnterVersion(store, version, 0, RandomBytes(random, version.baseSize), version.baseSize, false);
    EXPECT_FALSE(store.Restore("account", "machine", "C:\\data\\large.bin", 0));
    bool begun = false;
    const std::optional<bool> sent = store.StreamRestore(
        "account", "machine", "C:\\data\\large.bin", 0,
        [&](int64_t, int64_t) {
          begun = true;
          return true;
        },
        [](const char*, size_t) { return true; });
    EXPECT_FALSE(sent);
    EXPECT_FALSE(begun);
  }
}

}  // namespace
