/*
 * Checks the texts that say where keys may come from and the blobs that hold a protected key. The
 * parsing tests are tables that compare a text with the exact mask or rules expected. The
 * decryption tests make a blob with a known key, open it, then spoil one input at a time.
 * DecryptWithResourceKeys needs the key resources, so its test writes them first.
 */
#include "common/settings/KeySources.h"

#include "common/foundation/DataHelpers.h"
#include "common/settings/BuiltInKeys.h"
#include "common/testing/BufferBytes.h"
#include "common/testing/ProtectedKeyFiles.h"
#include "platform/protect.h"
#include "platform/root.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using testing_support::BufferOf;
using testing_support::BytesOf;
using testing_support::MakeProtectedKeyFile;
using testing_support::ResourceKey;
using testing_support::WriteResourceKeys;

// Names must match exactly and are split at commas alone: in "DEFAULT, URL" the space belongs to
// the second name, so just DEFAULT's 0x01 is set. Empty and unknown names add no bit and don't
// stop the names after them.
TEST(ParseKeySources, TableOfLists) {
  struct Case {
    const char* list;
    uint32_t mask;
  } cases[] = {
      {"DEFAULT,URL", 0x09},
      {"DEFAULT, URL", 0x01},
      {"default", 0},
      {"", 0},
      {"URL,", 0x08},
      {",,RANDOM", 0x10},
      {"CUSTOMFROMTEXTBOX,CUSTOMFROMFILE,ESCROWSELF,ESCROWOTHERS", 0x66},
      {"URL,NOSUCH,DEFAULT", 0x09},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseKeySources(c.list), c.mask) << c.list;
}

// A rule is one line of two lists around a single semicolon, kept as a pair of masks. A missing
// side or a third list drops the line, while an unknown name on the right still gives a rule, with
// mask 0.
TEST(ParseKeySourceRules, TableOfTexts) {
  struct Case {
    const char* text;
    std::vector<KeySourceRule> rules;
  } cases[] = {
      {"ESCROWSELF,ESCROWOTHERS;RANDOM", {{0x60, 0x10}}},
      {"URL;DEFAULT;RANDOM", {}},
      {";DEFAULT", {}},
      {"URL", {}},
      {"URL;", {}},
      {"URL;DEFAULT\nRANDOM;URL", {{0x08, 0x01}, {0x10, 0x08}}},
      {"URL;DEFAULT\r\nRANDOM;URL", {{0x08, 0x00}, {0x10, 0x08}}},  // the CR spoils the last name
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseKeySourceRules(c.text), c.rules) << c.text;
}

TEST(DecryptKeyBlob, OpensOnlyUnderItsKeyWithItsDigest) {
  const std::string key = ResourceKey(3);
  const std::string plain = "the administrators' key of forty bytes..";
  const std::string blob = MakeProtectedKeyFile(key, plain);
  MemoryBuffer out(0);
  ASSERT_TRUE(DecryptKeyBlob(BufferOf(blob), BufferOf(key), out));
  EXPECT_EQ(BytesOf(out), plain);
  // Only the first 16 bytes of the key take part.
  std::string sameStart = key;
  sameStart[40] ^= 1;
  EXPECT_TRUE(DecryptKeyBlob(BufferOf(blob), BufferOf(sameStart), out));

  EXPECT_FALSE(DecryptKeyBlob(BufferOf(blob), BufferOf(ResourceKey(4)), out));
  // A key one byte short is refused even though the 16 bytes that take part are all there.
  EXPECT_FALSE(DecryptKeyBlob(BufferOf(blob), BufferOf(key.substr(0, 55)), out));
  EXPECT_FALSE(DecryptKeyBlob(BufferOf(blob.substr(0, 28)), BufferOf(key), out));
  std::string wrongDigest = blob;
  wrongDigest[8] ^= 1;
  EXPECT_FALSE(DecryptKeyBlob(BufferOf(wrongDigest), BufferOf(key), out));
}

TEST(DecryptWithResourceKeys, TriesTheTenKeysInOrder) {
  WriteResourceKeys();
  MemoryBuffer out(0);
  const std::string plain(64, 'p');
  ASSERT_TRUE(DecryptWithResourceKeys(BufferOf(MakeProtectedKeyFile(ResourceKey(7), plain)), out));
  EXPECT_EQ(BytesOf(out), plain);
  EXPECT_EQ(LoadKeyResource(10).GetDataLen(), 56u);
  EXPECT_EQ(LoadKeyResource(11).GetDataLen(), 0u);
  // No resource holds this key, so the attempt fails, and the 64 bytes left in the buffer by the
  // first call must be gone.
  EXPECT_FALSE(DecryptWithResourceKeys(BufferOf(MakeProtectedKeyFile(std::string(56, 'x'), plain)), out));
  EXPECT_EQ(out.GetDataLen(), 0u);
}

}  // namespace
