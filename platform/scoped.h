// Owners of the layer's handles, for the scope that holds them: a registry
// key (closed with RegCloseKey), a handle of the handle table (closed with
// CloseHandle), a directory search (closed with FindClose) and a block for
// LocalFree. The descriptors of the layer's own
// files have UniqueFd in descriptors.h.
#pragma once

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/messages.h"
#include "platform/registry.h"
#include "platform/types.h"

#include <memory>

namespace platform {

// Owns one value of a handle type and closes it, with the traits' Close, when
// it goes or is replaced. Values the traits' Valid refuses own nothing.
// Closing keeps the last error: a scope left after a failed call hands that
// call's error to its caller, whatever the close does.
template <typename Traits>
class ScopedObject {
 public:
  using Value = typename Traits::Value;

  ScopedObject() = default;
  explicit ScopedObject(Value value) : value_(value) {}
  ~ScopedObject() { Reset(); }
  ScopedObject(ScopedObject&& other) noexcept : value_(other.Release()) {}
  ScopedObject& operator=(ScopedObject&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  ScopedObject(const ScopedObject&) = delete;
  ScopedObject& operator=(const ScopedObject&) = delete;

  Value Get() const { return value_; }
  bool Valid() const { return Traits::Valid(value_); }
  // Where a call that opens or creates one writes it; what was owned before
  // is closed first.
  Value* Out() {
    Reset();
    return &value_;
  }
  // Gives the value up to the caller, who closes it.
  Value Release() {
    const Value value = value_;
    value_ = Traits::kEmpty;
    return value;
  }
  // Closes what is owned now and owns the value instead.
  void Reset(Value value = Traits::kEmpty) {
    const Value old = value_;
    value_ = value;
    if (!Traits::Valid(old)) return;
    const DWORD error = GetLastError();
    Traits::Close(old);
    SetLastError(error);
  }

 private:
  Value value_ = Traits::kEmpty;
};

struct RegKeyTraits {
  using Value = HKEY;
  static constexpr HKEY kEmpty = nullptr;
  static bool Valid(HKEY key) { return key != nullptr; }
  static void Close(HKEY key) { RegCloseKey(key); }
};

// Calls that fail answer either null or INVALID_HANDLE_VALUE (CreateFileW),
// so neither is closed.
struct HandleTraits {
  using Value = HANDLE;
  static constexpr HANDLE kEmpty = nullptr;
  static bool Valid(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }
  static void Close(HANDLE handle) { CloseHandle(handle); }
};

// A search that failed to start is INVALID_HANDLE_VALUE.
struct FindTraits {
  using Value = HANDLE;
  static constexpr HANDLE kEmpty = nullptr;
  static bool Valid(HANDLE find) { return find != nullptr && find != INVALID_HANDLE_VALUE; }
  static void Close(HANDLE find) { FindClose(find); }
};

using ScopedRegKey = ScopedObject<RegKeyTraits>;
using ScopedHandle = ScopedObject<HandleTraits>;
using ScopedFind = ScopedObject<FindTraits>;

// Frees a block from LocalAlloc, or one a call hands out for LocalFree.
struct LocalFreeDeleter {
  void operator()(void* memory) const { LocalFree(memory); }
};
template <typename T = void>
using LocalMemory = std::unique_ptr<T, LocalFreeDeleter>;

}  // namespace platform
