/*
 * Keeps no state: neither call touches the position or error state.
 */
#include "common/streams/wxNullStream.h"

#include <cstring>

size_t wxNullStream::OnSysRead(void* buffer, size_t size) {
  std::memset(buffer, 0, size);
  return size;
}

size_t wxNullStream::OnSysWrite(const void*, size_t size) { return size; }
