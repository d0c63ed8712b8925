/*
 * Reed-Solomon encoding over GF(2^8) with ISA-L. rs_init builds the encoding tables once and keeps
 * them in the handle, which both encoders then only read. rs_encode cuts a block into newly
 * allocated data fragments and adds parity fragments, while rs_encode_parity works on buffers the
 * caller supplies. Data fragments are plain slices of the block.
 */
#include "platform/rs.h"

#include <isa-l/erasure_code.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// GF(2^8) has 255 non-zero elements; a Cauchy matrix needs distinct ones
// for its rows and columns.
constexpr int kMaxFragments = 255;

// Matches the malloc and calloc in rs_encode, where each fragment and the array of pointers are
// separate allocations.
void ReleaseBuffer(void* buffer) { std::free(buffer); }

}  // namespace

extern "C" {

int rs_global_init(void) { return 0; }

void rs_global_free(void) {}

rs_handle* rs_init(int data_shares, int parity_shares, size_t block_size) {
  if (data_shares < 1 || parity_shares < 1 || data_shares + parity_shares > kMaxFragments || block_size == 0)
    return nullptr;
  const int rows = data_shares + parity_shares;
  auto* handle = new (std::nothrow) rs_handle{};
  if (!handle) return nullptr;
  handle->data_shares = data_shares;
  handle->parity_shares = parity_shares;
  handle->block_size = block_size;
  handle->release = ReleaseBuffer;
  // The whole matrix is generated and its parity rows (below the identity
  // of the data rows) turned into the encoder's tables.
  auto* matrix = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(rows) * data_shares));
  handle->encode_tables = static_cast<unsigned char*>(std::malloc(32u * data_shares * parity_shares));
  // Either allocation may have failed; free takes null, so one path cleans up both cases.
  if (!matrix || !handle->encode_tables) {
    std::free(matrix);
    rs_free(handle);
    return nullptr;
  }
  gf_gen_cauchy1_matrix(matrix, rows, data_shares);
  // The tables take 32 bytes per parity coefficient. With 4 data and 2 parity shares the matrix
  // has 24 bytes, the parity rows start at offset 16, and their 8 coefficients fill 256 bytes.
  ec_init_tables(data_shares, parity_shares, matrix + data_shares * data_shares, handle->encode_tables);
  std::free(matrix);
  return handle;
}

unsigned char** rs_encode(rs_handle* handle, const void* block, size_t length, size_t* fragment_length) {
  if (!handle || !block || length == 0 || length > handle->block_size) return nullptr;
  const int k = handle->data_shares;
  const int rows = k + handle->parity_shares;
  // Rounded up: 10 bytes over 4 shares give 3 each, the last holding 1 byte and 2 zeros. The
  // length is not stored, so the caller must keep it to tell padding from data.
  const size_t share = (length + static_cast<size_t>(k) - 1) / static_cast<size_t>(k);
  auto** fragments = static_cast<unsigned char**>(std::calloc(static_cast<size_t>(rows), sizeof(unsigned char*)));
  if (!fragments) return nullptr;
  for (int i = 0; i < rows; ++i) {
    fragments[i] = static_cast<unsigned char*>(std::malloc(share));
    if (!fragments[i]) {
      for (int j = 0; j < i; ++j) std::free(fragments[j]);
      std::free(fragments);
      return nullptr;
    }
  }
  const auto* bytes = static_cast<const unsigned char*>(block);
  for (int i = 0; i < k; ++i) {
    const size_t start = static_cast<size_t>(i) * share;
    // A short block can end before a share starts: 5 bytes over 4 shares fill 2, 2, 1 and 0.
    // Testing start first keeps the unsigned subtraction from wrapping.
    const size_t present = start >= length ? 0 : (length - start < share ? length - start : share);
    if (present > 0) std::memcpy(fragments[i], bytes + start, present);
    std::memset(fragments[i] + present, 0, share - present);
  }
  ec_encode_data(static_cast<int>(share), k, handle->parity_shares, handle->encode_tables, fragments,
                 fragments + k);
  if (fragment_length) *fragment_length = share;
  return fragments;
}

int rs_encode_parity(const rs_handle* handle, size_t length, unsigned char* const* data, unsigned char* const* parity) {
  // The length is that of each buffer, not of the whole block.
  if (!handle || !data || !parity || length == 0) return -1;
  // ISA-L takes the pointer arrays as non-const; it only reads the data
  // and writes the parity through them.
  ec_encode_data(static_cast<int>(length), handle->data_shares, handle->parity_shares, handle->encode_tables,
                 const_cast<unsigned char**>(data), const_cast<unsigned char**>(parity));
  return 0;
}

// Fragments returned by rs_encode are not freed here.
void rs_free(rs_handle* handle) {
  if (!handle) return;
  std::free(handle->encode_tables);
  delete handle;
}

}  // extern "C"
