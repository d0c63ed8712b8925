// The erasure code of stored objects, read back for restores.
//
// An object's encoded data of T bytes is cut into blocks of 4608 bytes (the
// last one shorter); a block of L bytes becomes nine shares of ceil(L/9)
// bytes, the last share padded with zeros. Fragments 0-8 carry the shares,
// fragments 9-11 the parity rows of ISA-L's Cauchy matrix for 12 rows and 9
// columns (the code is systematic: rows 0-8 are the identity). Fragment i is
// share or parity row i of every block, one block after the other, so each
// fragment is ceil-per-block bytes long: 512 for every whole block and
// ceil(r/9) for a last block of r bytes.
//
// Because the code works byte position by byte position, all blocks of an
// object decode together: the nine fragments at hand are the sources of one
// ISA-L decode over the whole fragment length.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace testserver {

constexpr int kDataFragments = 9;
constexpr int kAllFragments = 12;
// Every fragment as a set of index bits (bit i: fragment i).
constexpr uint32_t kEveryFragment = (1u << kAllFragments) - 1;
constexpr int64_t kCodeBlock = 4608;

// The length every fragment of an object of `total` encoded bytes has.
int64_t FragmentLength(int64_t total);

// The encoded data from any nine of the twelve fragments (the others
// absent); nothing when fewer than nine are given or their lengths are not
// FragmentLength(total).
std::optional<std::string> Reconstruct(const std::array<std::optional<std::string>, kAllFragments>& fragments,
                                       int64_t total);

// The nine data fragments over one stretch of fragment positions, from the
// fragments at hand there (absent ones null, all of one length): the code
// works position by position, so a stretch decodes on its own and a large
// object is rebuilt piece by piece. Data fragments at hand are pointed at
// as given, missing ones rebuilt into `rebuilt`. False when fewer than
// nine are at hand.
bool DataShares(const std::array<const std::string*, kAllFragments>& fragments,
                std::array<std::string, kDataFragments>& rebuilt,
                std::array<const std::string*, kDataFragments>& data);

// Appends the encoded bytes [begin, end) of an object from its nine data
// fragments' bytes, which start at fragment position FragmentLength(begin).
// `begin` is a multiple of kCodeBlock; `end` is one too or the object's
// total.
void AppendEncoded(const std::array<const std::string*, kDataFragments>& data, int64_t begin, int64_t end,
                   std::string& encoded);

}  // namespace testserver
