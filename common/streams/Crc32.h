// CRC-32C (Castagnoli), the checksum of the manifest's file records.
//
// A file record's sum runs over the file's path and then the short text
// form of each of its versions; it is kept in the manifest and extended
// whenever a version is added. The register is the standard reflected,
// table-driven CRC-32C: started at all ones, complemented when finished.
// A finished sum is kept in network order: the four bytes of the
// complemented register, most significant first. Where it is stored as a
// 32-bit integer (the manifest's checksum column), the integer is those four
// bytes read back in little-endian order.
#pragma once

#include <cstddef>
#include <cstdint>

// Sets the register to all ones.
void Crc32Init(uint32_t* crc);

// Advances the register over the bytes.
void Crc32Update(uint32_t* crc, const void* bytes, size_t count);

// Stores the finished sum (the complement of the register) in network order.
void Crc32ToNetworkOrder(unsigned char out[4], uint32_t crc);

// The register that a stored sum ends with, so that Crc32Update can go on
// where the stored sum left off.
void Crc32FromNetworkOrder(uint32_t* crc, const unsigned char stored[4]);

// The four bytes of a sum in network order as the signed 32-bit integer that
// the manifest stores (the bytes read as little-endian), and back.
int32_t Crc32ToStoredInteger(const unsigned char sum[4]);
void Crc32FromStoredInteger(unsigned char out[4], int32_t stored);
