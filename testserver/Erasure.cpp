/*
 * Turns the surviving fragments of an object back into its encoded bytes. Reconstruct checks every
 * fragment's length, has DataShares supply the nine data fragments, and passes them to
 * AppendEncoded, which interleaves their shares block by block. DataShares works on pointers, so
 * fragments at hand are not copied and ISA-L computes just the missing ones. There is no shared
 * state, but the strings pointed at must outlive the use of the pointers.
 */
#include "testserver/Erasure.h"

#include <isa-l/erasure_code.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

namespace testserver {

namespace {

std::vector<unsigned char> CauchyMatrix() {
  std::vector<unsigned char> matrix(kAllFragments * kDataFragments);
  gf_gen_cauchy1_matrix(matrix.data(), kAllFragments, kDataFragments);
  return matrix;
}

// Rounds up: 4608 bytes give shares of 512, 100 bytes give 12, and 0 gives 0.
int64_t ShareLength(int64_t blockLength) { return (blockLength + kDataFragments - 1) / kDataFragments; }

}  // namespace

// For 4708 bytes this is 1 * 512 + 12 = 524. A total that is a multiple of kCodeBlock adds nothing
// for the remainder.
int64_t FragmentLength(int64_t total) {
  return (total / kCodeBlock) * ShareLength(kCodeBlock) + ShareLength(total % kCodeBlock);
}

std::optional<std::string> Reconstruct(const std::array<std::optional<std::string>, kAllFragments>& fragments,
                                       int64_t total) {
  const int64_t length = FragmentLength(total);
  std::array<const std::string*, kAllFragments> given{};
  for (int i = 0; i < kAllFragments; ++i) {
    if (!fragments[i]) continue;
    // DataShares takes its length from the first fragment present and reads that many bytes from
    // the others, so unequal ones must be turned away here.
    if (static_cast<int64_t>(fragments[i]->size()) != length) return std::nullopt;
    given[i] = &*fragments[i];
  }
  // The data shares as given, and a rebuilt copy of each one missing: a
  // large object is not copied once more on its way out.
  std::array<std::string, kDataFragments> rebuilt;
  std::array<const std::string*, kDataFragments> data{};
  if (!DataShares(given, rebuilt, data)) return std::nullopt;
  std::string encoded;
  encoded.reserve(static_cast<size_t>(total));
  AppendEncoded(data, 0, total, encoded);
  return encoded;
}

bool DataShares(const std::array<const std::string*, kAllFragments>& fragments,
                std::array<std::string, kDataFragments>& rebuilt,
                std::array<const std::string*, kDataFragments>& data) {
  // The first nine fragments given, and the data shares among the nine
  // not given (fixed arrays: this runs for every small file restored).
  std::array<int, kDataFragments> present{};
  size_t presentCount = 0;
  for (int i = 0; i < kAllFragments && presentCount < present.size(); ++i)
    if (fragments[i]) present[presentCount++] = i;
  if (presentCount < static_cast<size_t>(kDataFragments)) return false;
  const size_t length = fragments[present[0]]->size();
  std::array<int, kDataFragments> missingShares{};
  size_t missingCount = 0;
  for (int i = 0; i < kDataFragments; ++i) {
    if (fragments[i]) {
      data[i] = fragments[i];
    } else {
      // The buffer gets its full size now because ISA-L writes through a raw pointer and cannot
      // grow the string.
      rebuilt[i].assign(length, '\0');
      data[i] = &rebuilt[i];
      missingShares[missingCount++] = i;
    }
  }
  if (missingCount == 0 || length == 0) return true;
  const std::vector<int> missing(missingShares.begin(), missingShares.begin() + static_cast<std::ptrdiff_t>(missingCount));
  // The rows of the sources taken, inverted, give each data share as a
  // combination of the sources; the rows of the missing shares decode.
  const std::vector<unsigned char> matrix = CauchyMatrix();
  // Row r of the sources must belong to fragment present[r]. With 0 and 4 absent, present is 1, 2,
  // 3, 5, 6, 7, 8, 9, 10, and rows 0 and 4 of the inverse rebuild the missing shares.
  std::vector<unsigned char> sources(kDataFragments * kDataFragments), inverse(kDataFragments * kDataFragments);
  for (int r = 0; r < kDataFragments; ++r)
    for (int c = 0; c < kDataFragments; ++c) sources[r * kDataFragments + c] = matrix[present[r] * kDataFragments + c];
  if (gf_invert_matrix(sources.data(), inverse.data(), kDataFragments) != 0) return false;
  std::vector<unsigned char> decode(missing.size() * kDataFragments);
  for (size_t m = 0; m < missing.size(); ++m)
    for (int c = 0; c < kDataFragments; ++c) decode[m * kDataFragments + c] = inverse[missing[m] * kDataFragments + c];
  // ISA-L expands each coefficient into a 32-byte table.
  std::vector<unsigned char> tables(32 * kDataFragments * missing.size());
  ec_init_tables(kDataFragments, static_cast<int>(missing.size()), decode.data(), tables.data());
  // The inputs follow the order of present, as the matrix rows did; another order would decode to
  // wrong bytes. The const_cast serves ISA-L's signature, as the sources are only read.
  std::vector<unsigned char*> in(kDataFragments), out(missing.size());
  for (int r = 0; r < kDataFragments; ++r)
    in[r] = reinterpret_cast<unsigned char*>(const_cast<char*>(fragments[present[r]]->data()));
  for (size_t m = 0; m < missing.size(); ++m) out[m] = reinterpret_cast<unsigned char*>(&rebuilt[missing[m]][0]);
  ec_encode_data(static_cast<int>(length), kDataFragments, static_cast<int>(missing.size()), tables.data(), in.data(),
                 out.data());
  return true;
}

void AppendEncoded(const std::array<const std::string*, kDataFragments>& data, int64_t begin, int64_t end,
                   std::string& encoded) {
  // Counts from the start of the strings given, not of the whole fragment, so it begins at 0
  // whatever begin is.
  int64_t offset = 0;
  for (int64_t block = begin / kCodeBlock; block * kCodeBlock < end; ++block) {
    const int64_t blockLength = std::min<int64_t>(kCodeBlock, end - block * kCodeBlock);
    const int64_t share = ShareLength(blockLength);
    const size_t before = encoded.size();
    for (int i = 0; i < kDataFragments; ++i)
      encoded.append(*data[i], static_cast<size_t>(offset), static_cast<size_t>(share));
    // Cuts the padding off a short block: 100 bytes arrive as 9 * 12 = 108, and the last 8 go.
    encoded.resize(before + static_cast<size_t>(blockLength));
    offset += share;
  }
}

}  // namespace testserver
