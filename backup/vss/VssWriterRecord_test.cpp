#include "backup/vss/VssWriterRecord.h"

#include "backup/vss/VssSession.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
namespace vss_writer_record_tests {

struct Component {
  const char* logicalPath;
  bool selectable;
};

VssWriterRecord WriterOf(const std::vector<Component>& components) {
  VssWriterRecord writer;
  for (const Component& component : components) {
    VssComponentRecord record;
    record.logicalPath = component.logicalPath;
    record.name = component.logicalPath;
    record.selectable = component.selectable;
    writer.components.push_back(record);
  }
  return writer;
}

TEST(VssComponentList, IsAncestorOfComparesLogicalPathsAsFolders) {
  struct Case {
    const char* above;
    const char* below;
    bool isAncestor;
  } const cases[] = {
      {"", "Registry", true},                  // an empty path lies above every other
      {"", "", false},                         // but not above another empty one
      {"Registry", "Registry", false},         // an equal path is no child
      {"Registry", "registry", false},         // nor one equal but for case
      {"Registry", "Registry\\Hives", true},   // a backslash follows the parent
      {"REGISTRY", "registry\\hives", true},   // compared without case
      {"Registry\\", "Registry\\Hives", true},  // a parent ending in a backslash gets no second one
      {"Registry", "RegistryHives", false},    // a longer name is a sibling
      {"Registry\\Hives", "Registry", false},  // a child is never above its parent
      {"Sys", "Other\\Sys\\X", false},         // only the beginning counts
  };
  for (const Case& c : cases) {
    const VssWriterRecord writer = WriterOf({{c.above, false}, {c.below, false}});
    EXPECT_EQ(writer.components.IsAncestorOf(0, 1), c.isAncestor) << "'" << c.above << "' above '" << c.below << "'";
  }
  // An index outside the list names no component.
  const VssWriterRecord writer = WriterOf({{"", false}});
  EXPECT_FALSE(writer.components.IsAncestorOf(0, 1));
  EXPECT_FALSE(writer.components.IsAncestorOf(1, 0));
}

// Whole-writer selection takes the selectable components and those that no
// selectable component lies above; the others come in through their
// selectable ancestor.
TEST(VssSession, IsComponentEligibleLeavesOutWhatASelectableAncestorBrings) {
  struct Case {
    const char* what;
    std::vector<Component> components;
    std::vector<bool> eligible;
  } const cases[] = {
      {"selectable ones always", {{"A", true}, {"A\\B", true}}, {true, true}},
      {"below a selectable one", {{"A", true}, {"A\\B", false}, {"A\\B\\C", false}}, {true, false, false}},
      {"below a non-selectable one only", {{"A", false}, {"A\\B", false}}, {true, true}},
      {"below an empty selectable path", {{"", true}, {"X", false}, {"Y\\Z", false}}, {true, false, false}},
      {"a sibling of the same name", {{"A", true}, {"A", false}}, {true, true}},
      {"below a selectable middle one", {{"A", false}, {"A\\B", true}, {"A\\B\\C", false}}, {true, true, false}},
  };
  for (const Case& c : cases) {
    const VssWriterRecord writer = WriterOf(c.components);
    for (size_t k = 0; k < c.components.size(); ++k)
      EXPECT_EQ(VssSession::IsComponentEligible(writer, k), c.eligible[k]) << c.what << ", component " << k;
  }
}

TEST(VssSession, AWriterIsInvolvedByFilesToBackUpOrAFailedAdd) {
  struct Case {
    const char* what;
    bool added;
    bool included;
    bool backUpFiles;
    bool addFailed;
    bool involved;
  } const cases[] = {
      {"nothing set", false, false, false, false, false},
      {"added without its files", true, true, false, false, false},
      {"files to back up", true, true, true, false, true},
      {"included below an added one, with files", false, true, true, false, true},
      {"adding failed", false, false, false, true, true},
  };
  for (const Case& c : cases) {
    VssWriterRecord writer = WriterOf({{"A", true}, {"B", true}});
    VssComponentRecord& second = writer.components[1];
    second.added = c.added;
    second.included = c.included;
    second.backUpFiles = c.backUpFiles;
    second.addFailed = c.addFailed;
    EXPECT_EQ(VssSession::IsWriterInvolved(writer), c.involved) << c.what;
  }
  EXPECT_FALSE(VssSession::IsWriterInvolved(VssWriterRecord()));
}

}  // namespace vss_writer_record_tests
}  // namespace
