#include "platform/rs.h"

#include <gtest/gtest.h>
#include <isa-l/erasure_code.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr int kData = 9;
constexpr int kParity = 3;
constexpr int kFragments = kData + kParity;
constexpr size_t kBlock = 4608;

struct HandleFree {
  void operator()(rs_handle* handle) const { rs_free(handle); }
};
using Handle = std::unique_ptr<rs_handle, HandleFree>;

Handle MakeCoder() { return Handle(rs_init(kData, kParity, kBlock)); }

// The fragments of one block, copied out; the coder's buffers are released
// through the handle's routine, as the service does.
std::vector<std::vector<unsigned char>> Encode(rs_handle* handle, const std::vector<unsigned char>& block) {
  size_t length = 0;
  unsigned char** fragments = rs_encode(handle, block.data(), block.size(), &length);
  if (!fragments) return {};
  std::vector<std::vector<unsigned char>> copies;
  for (int i = 0; i < kFragments; ++i) {
    copies.emplace_back(fragments[i], fragments[i] + length);
    handle->release(fragments[i]);
  }
  handle->release(fragments);
  return copies;
}

std::vector<unsigned char> RandomBytes(size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<unsigned char> bytes(count);
  for (auto& byte : bytes) byte = static_cast<unsigned char>(random());
  return bytes;
}

// Rebuilds the block from the fragments named in `present` (nine of them)
// with ISA-L's own decoder, the way the test server reads the fragments:
// the rows of the generator matrix for the present fragments, inverted, give
// the data shares.
std::vector<unsigned char> Rebuild(const std::vector<std::vector<unsigned char>>& fragments, const int present[kData],
                                   size_t length) {
  unsigned char matrix[kFragments * kData];
  gf_gen_cauchy1_matrix(matrix, kFragments, kData);
  unsigned char chosen[kData * kData];
  for (int r = 0; r < kData; ++r) std::memcpy(chosen + r * kData, matrix + present[r] * kData, kData);
  unsigned char inverse[kData * kData];
  EXPECT_EQ(gf_invert_matrix(chosen, inverse, kData), 0);
  std::vector<unsigned char> tables(32 * kData * kData);
  ec_init_tables(kData, kData, inverse, tables.data());
  const size_t share = fragments[0].size();
  std::vector<std::vector<unsigned char>> shares(kData, std::vector<unsigned char>(share));
  unsigned char* sources[kData];
  unsigned char* outputs[kData];
  for (int r = 0; r < kData; ++r) {
    sources[r] = const_cast<unsigned char*>(fragments[present[r]].data());
    outputs[r] = shares[r].data();
  }
  ec_encode_data(static_cast<int>(share), kData, kData, tables.data(), sources, outputs);
  std::vector<unsigned char> block;
  for (const auto& s : shares) block.insert(block.end(), s.begin(), s.end());
  block.resize(length);
  return block;
}

TEST(ReedSolomon, FragmentLengthsAndRefusedBlocks) {
  Handle coder = MakeCoder();
  ASSERT_TRUE(coder);
  struct Case {
    size_t block;
    size_t fragment;
  } cases[] = {{4608, 512}, {4607, 512}, {4600, 512}, {4599, 511}, {1, 1}, {9, 1}, {10, 2}, {18, 2}, {19, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    const auto block = RandomBytes(c.block, static_cast<unsigned>(c.block));
    size_t length = 0;
    unsigned char** fragments = rs_encode(coder.get(), block.data(), block.size(), &length);
    ASSERT_NE(fragments, nullptr);
    EXPECT_EQ(length, c.fragment);
    // Systematic: the first nine fragments are the block, padded with zeros.
    std::vector<unsigned char> joined;
    for (int i = 0; i < kData; ++i) joined.insert(joined.end(), fragments[i], fragments[i] + length);
    EXPECT_TRUE(std::equal(block.begin(), block.end(), joined.begin()));
    for (size_t i = block.size(); i < joined.size(); ++i) EXPECT_EQ(joined[i], 0) << i;
    for (int i = 0; i < kFragments; ++i) coder->release(fragments[i]);
    coder->release(fragments);
  }
  const auto big = RandomBytes(kBlock + 1, 1);
  size_t length = 77;
  EXPECT_EQ(rs_encode(coder.get(), big.data(), 0, &length), nullptr);
  EXPECT_EQ(rs_encode(coder.get(), big.data(), big.size(), &length), nullptr);
  EXPECT_EQ(rs_encode(nullptr, big.data(), 10, &length), nullptr);
  EXPECT_EQ(length, 77u);
  EXPECT_EQ(rs_init(0, 3, kBlock), nullptr);
  EXPECT_EQ(rs_init(9, 0, kBlock), nullptr);
  EXPECT_EQ(rs_init(200, 100, kBlock), nullptr);
}

// Every choice of nine fragments out of twelve rebuilds the block, for a
// full block and for short ones.
TEST(ReedSolomon, AnyNineOfTwelveRebuildTheBlock) {
  ASSERT_EQ(rs_global_init(), 0);
  Handle coder = MakeCoder();
  ASSERT_TRUE(coder);
  for (size_t length : {kBlock, size_t{1}, size_t{100}, size_t{4601}}) {
    SCOPED_TRACE(length);
    const auto block = RandomBytes(length, static_cast<unsigned>(length) + 7);
    const auto fragments = Encode(coder.get(), block);
    ASSERT_EQ(fragments.size(), static_cast<size_t>(kFragments));
    int choices = 0;
    for (int mask = 0; mask < (1 << kFragments); ++mask) {
      if (__builtin_popcount(mask) != kData) continue;
      int present[kData];
      int n = 0;
      for (int i = 0; i < kFragments; ++i)
        if (mask & (1 << i)) present[n++] = i;
      ASSERT_EQ(Rebuild(fragments, present, length), block) << "fragments mask " << mask;
      ++choices;
    }
    EXPECT_EQ(choices, 220);
  }
  coder.reset();
  rs_global_free();
}

// The parity rows are those of gf_gen_cauchy1_matrix: a fixed vector
// checks the layout byte for byte against the matrix applied by hand.
TEST(ReedSolomon, ParityIsTheCauchyRowsOfTheShares) {
  Handle coder = MakeCoder();
  ASSERT_TRUE(coder);
  const auto block = RandomBytes(45, 3);  // nine shares of five bytes
  const auto fragments = Encode(coder.get(), block);
  ASSERT_EQ(fragments.size(), static_cast<size_t>(kFragments));
  unsigned char matrix[kFragments * kData];
  gf_gen_cauchy1_matrix(matrix, kFragments, kData);
  for (int row = kData; row < kFragments; ++row) {
    for (size_t b = 0; b < 5; ++b) {
      unsigned char sum = 0;
      for (int c = 0; c < kData; ++c) sum ^= gf_mul(matrix[row * kData + c], block[c * 5 + b]);
      EXPECT_EQ(fragments[row][b], sum) << row << " " << b;
    }
  }
}

// The data shares of many whole blocks, laid end to end per fragment, code
// in one call to the same parity as block by block; the refused arguments
// code nothing.
TEST(ReedSolomon, ParityOfSharesLaidEndToEndIsThatOfEachBlock) {
  Handle coder = MakeCoder();
  ASSERT_TRUE(coder);
  const size_t share = kBlock / kData;
  for (size_t blocks : {size_t{1}, size_t{7}, size_t{200}}) {
    SCOPED_TRACE(blocks);
    const auto data = RandomBytes(blocks * kBlock, static_cast<unsigned>(blocks));
    std::vector<std::vector<unsigned char>> expected(kFragments);
    for (size_t b = 0; b < blocks; ++b) {
      const std::vector<unsigned char> block(data.begin() + b * kBlock, data.begin() + (b + 1) * kBlock);
      const auto fragments = Encode(coder.get(), block);
      ASSERT_EQ(fragments.size(), static_cast<size_t>(kFragments));
      for (int i = 0; i < kFragments; ++i) expected[i].insert(expected[i].end(), fragments[i].begin(), fragments[i].end());
    }
    std::vector<std::vector<unsigned char>> laid(kFragments, std::vector<unsigned char>(blocks * share));
    for (size_t b = 0; b < blocks; ++b)
      for (int i = 0; i < kData; ++i) std::memcpy(laid[i].data() + b * share, data.data() + b * kBlock + i * share, share);
    unsigned char* pointers[kFragments];
    for (int i = 0; i < kFragments; ++i) pointers[i] = laid[i].data();
    ASSERT_EQ(rs_encode_parity(coder.get(), blocks * share, pointers, pointers + kData), 0);
    for (int i = 0; i < kFragments; ++i) EXPECT_TRUE(laid[i] == expected[i]) << i;
  }
  unsigned char* pointers[kFragments] = {};
  EXPECT_EQ(rs_encode_parity(nullptr, 10, pointers, pointers + kData), -1);
  EXPECT_EQ(rs_encode_parity(coder.get(), 0, pointers, pointers + kData), -1);
  EXPECT_EQ(rs_encode_parity(coder.get(), 10, nullptr, pointers + kData), -1);
}

}  // namespace
