/*
 * Turns the textual key-source settings into bit masks and rule pairs, and opens protected key
 * files. The two parsers share one splitter, and the rule parser runs both sides of a line through
 * the mask parser. For decryption, DecryptWithResourceKeys loads the built-in keys one at a time
 * and hands each to DecryptKeyBlob, whose SHA-1 comparison decides whether that key fits.
 */
#include "common/settings/KeySources.h"

#include "common/settings/BlowfishKeySchedule.h"
#include "common/settings/BuiltInKeys.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstring>

namespace {

constexpr size_t kBlobIvLength = 8;
constexpr size_t kBlobHeaderLength = kBlobIvLength + SHA_DIGEST_LENGTH;
// The library's Blowfish-CBC default key length.
constexpr size_t kBlobCipherKeyLength = 16;
constexpr size_t kBfCbcBlock = BlowfishKeySchedule::kBlockSize;

struct SourceName {
  const char* name;
  uint32_t bit;
};

constexpr SourceName kSourceNames[] = {
    {"DEFAULT", kKeySourceDefault},     {"CUSTOMFROMTEXTBOX", kKeySourceCustomFromTextBox},
    {"CUSTOMFROMFILE", kKeySourceCustomFromFile}, {"URL", kKeySourceUrl},
    {"RANDOM", kKeySourceRandom},       {"ESCROWSELF", kKeySourceEscrowSelf},
    {"ESCROWOTHERS", kKeySourceEscrowOthers},
};

// Every piece between the separators, the one after the last included
// (also when empty).
std::vector<wxString> Split(const wxString& text, wxUniChar separator) {
  // Starting with one empty piece keeps back() valid from the first character on, and makes empty
  // text yield one empty piece, not none.
  std::vector<wxString> pieces(1);
  for (const wxUniChar c : text) {
    if (c == separator)
      pieces.emplace_back();
    else
      pieces.back() += c;
  }
  return pieces;
}

}  // namespace

uint32_t ParseKeySources(const wxString& list) {
  uint32_t mask = 0;
  for (const wxString& piece : Split(list, ',')) {
    for (const SourceName& source : kSourceNames)
      if (piece == source.name) mask |= source.bit;
  }
  return mask;
}

std::vector<KeySourceRule> ParseKeySourceRules(const wxString& text) {
  std::vector<KeySourceRule> rules;
  for (const wxString& line : Split(text, '\n')) {
    const std::vector<wxString> sides = Split(line, ';');
    // A blank line splits into a single side and is skipped. A side with only unknown names still
    // makes a rule, with a zero mask there.
    if (sides.size() != 2 || sides[0].empty() || sides[1].empty()) continue;
    rules.emplace_back(ParseKeySources(sides[0]), ParseKeySources(sides[1]));
  }
  return rules;
}

bool DecryptKeyBlob(const MemoryBuffer& data, const MemoryBuffer& key, MemoryBuffer& plaintext) {
  if (key.GetDataLen() != kBuiltInKeyLength || data.GetDataLen() <= kBlobHeaderLength) return false;
  const auto* bytes = static_cast<const unsigned char*>(data.GetData());
  BlowfishKeySchedule schedule;
  schedule.SetKey(key.GetData(), kBlobCipherKeyLength);

  // CBC with PKCS#5 padding, as the library's cipher decrypts it: whole
  // blocks only; valid padding is removed, and a last block whose padding is
  // not valid is dropped (the digest then decides).
  const unsigned char* cipher = bytes + kBlobHeaderLength;
  const size_t cipherLength = data.GetDataLen() - kBlobHeaderLength;
  const size_t whole = cipherLength / kBfCbcBlock * kBfCbcBlock;
  // Fewer than 8 cipher bytes make whole 0; the extra byte keeps the requested size above zero.
  MemoryBuffer plain(whole + 1);
  auto* out = static_cast<unsigned char*>(plain.GetWriteBuf(whole + 1));
  schedule.DecryptCbc(cipher, out, whole, bytes);
  size_t length = whole;
  if (whole == cipherLength && whole > 0) {
    const unsigned char p = out[whole - 1];
    bool valid = p >= 1 && p <= kBfCbcBlock;
    // With whole = 8 and p = 3, bytes 5 to 7 must all equal 3, and the length becomes 5. When p is
    // out of range the loop body doesn't run, and the whole last block is dropped.
    for (size_t i = whole - (valid ? p : 0); valid && i < whole; ++i) valid = out[i] == p;
    length = valid ? whole - p : whole - kBfCbcBlock;
  }
  plain.SetDataLen(length);

  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(out, length, digest);
  if (std::memcmp(digest, bytes + kBlobIvLength, sizeof digest) != 0) {
    OPENSSL_cleanse(out, whole);
    return false;
  }
  plaintext = plain;
  return true;
}

bool DecryptWithResourceKeys(const MemoryBuffer& data, MemoryBuffer& key) {
  for (int number = 1; number <= kResourceKeyCount; ++number) {
    key = MemoryBuffer(0);
    MemoryBuffer resource = LoadKeyResource(number);
    const bool opened = DecryptKeyBlob(data, resource, key);
    // The wipe comes before the result is tested, so the loaded key is cleared on success and
    // failure alike.
    if (resource.GetDataLen() > 0) OPENSSL_cleanse(resource.GetData(), resource.GetDataLen());
    if (opened) return true;
  }
  key = MemoryBuffer(0);
  return false;
}
