// The Reed-Solomon coder that the service imports as librs2: every block of
// encoded data becomes twelve fragments of which any nine rebuild it.
//
// The code is systematic over GF(2^8) (ISA-L): a block of L bytes is cut
// into nine shares of ceil(L / 9) bytes, the last one padded with zeros;
// fragments 0 to 8 are the shares themselves, fragments 9 to 11 the parity
// rows 9 to 11 of ISA-L's gf_gen_cauchy1_matrix for 12 rows and 9 columns
// applied to them. The test server decodes the same code, so this layout is
// a wire format: it never changes.
//
// rs_encode hands out a fresh array of fragment buffers per block; the
// caller releases each buffer and then the array through the release routine
// that the handle carries, as it did with librs2 (whose handle held that
// pointer 144 bytes in, which this one keeps).
#pragma once

#include <cstddef>

extern "C" {

typedef void (*rs_release_fn)(void* buffer);

struct rs_handle {
  int data_shares;
  int parity_shares;
  size_t block_size;
  // The coder's tables, owned by the handle.
  unsigned char* encode_tables;
  unsigned char reserved[144 - 2 * sizeof(int) - sizeof(size_t) - sizeof(unsigned char*)];
  // Releases one fragment buffer or the array of them.
  rs_release_fn release;
};

// Once per process before any rs_init; the result carries no meaning.
int rs_global_init(void);

// A coder for blocks of at most `block_size` bytes into `data_shares` +
// `parity_shares` fragments; null for arguments it can't code (the system
// passes 9, 3 and 4608; at most 255 fragments in all). One handle belongs to
// one thread.
rs_handle* rs_init(int data_shares, int parity_shares, size_t block_size);

// Codes one block of 1 to block_size bytes. Returns the array of all
// fragment buffers in fragment order, each *fragment_length =
// ceil(length / data_shares) bytes, or null (nothing to release) for a null
// handle or block, a length of 0 or above the block size, or no memory.
unsigned char** rs_encode(rs_handle* handle, const void* block, size_t length, size_t* fragment_length);

// The parity fragments of data fragments that lie in buffers of their own:
// data[0 .. data_shares-1] of `length` bytes each in, parity[0 ..
// parity_shares-1] of `length` bytes each out. The code works byte by byte
// down the shares, so the fragments of consecutive whole blocks laid end to
// end code in one call exactly as rs_encode codes them block by block. It
// only reads the handle's tables: several threads may call it on one handle
// at once. 0, or -1 for a null handle or buffer or a length of 0.
int rs_encode_parity(const rs_handle* handle, size_t length, unsigned char* const* data, unsigned char* const* parity);

void rs_free(rs_handle* handle);

// Once per process after the last rs_free.
void rs_global_free(void);

}  // extern "C"

static_assert(offsetof(rs_handle, release) == 144, "the release routine sits where librs2 kept it");
