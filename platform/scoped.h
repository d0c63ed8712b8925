// Owners of the layer's handles, for the scope that holds them: a registry
// key (closed with RegCloseKey), a handle of the handle table (closed with
// CloseHandle), a directory search (closed with FindClose), a count taken of
// a semaphore (given back with ReleaseSemaphore) and a block for LocalFree,
// and a counted reference to an object with AddRef and Release.
// The descriptors of the layer's own files have UniqueFd in descriptors.h.
#pragma once

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/messages.h"
#include "platform/registry.h"
#include "platform/types.h"

#include <memory>
#include <utility>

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

// One count of a semaphore that its holder took (or was handed by the one
// who took it): the count goes back with ReleaseSemaphore. A lock kept as a
// one-count semaphore is held this way, since a count that one path forgot
// to give back keeps every later taker out until the process ends.
struct SemaphoreCountTraits {
  using Value = HANDLE;
  static constexpr HANDLE kEmpty = nullptr;
  static bool Valid(HANDLE semaphore) { return semaphore != nullptr; }
  static void Close(HANDLE semaphore) { ReleaseSemaphore(semaphore, 1, nullptr); }
};

using ScopedRegKey = ScopedObject<RegKeyTraits>;
using ScopedHandle = ScopedObject<HandleTraits>;
using ScopedFind = ScopedObject<FindTraits>;
// Release() hands the count over to whoever gives it back instead.
using ScopedSemaphoreCount = ScopedObject<SemaphoreCountTraits>;

// Takes one count of the semaphore, waiting at most `milliseconds`: its
// holder, which holds nothing when the wait ended without the count.
inline ScopedSemaphoreCount TakeSemaphoreCount(HANDLE semaphore, DWORD milliseconds) {
  if (WaitForSingleObject(semaphore, milliseconds) != WAIT_OBJECT_0) return ScopedSemaphoreCount();
  return ScopedSemaphoreCount(semaphore);
}

// Frees a block from LocalAlloc, or one a call hands out for LocalFree.
struct LocalFreeDeleter {
  void operator()(void* memory) const { LocalFree(memory); }
};
template <typename T = void>
using LocalMemory = std::unique_ptr<T, LocalFreeDeleter>;

// Owns one counted reference to an object that has AddRef and Release (an
// interface, a selection tree). The constructor and Out() adopt a reference
// the caller already holds; Share takes one more of its own. Copies hold a
// reference each, and each one is released when its owner goes or is
// replaced.
template <typename T>
class ScopedRef {
 public:
  ScopedRef() = default;
  explicit ScopedRef(T* object) : object_(object) {}
  static ScopedRef Share(T* object) {
    if (object != nullptr) object->AddRef();
    return ScopedRef(object);
  }
  ScopedRef(const ScopedRef& other) : object_(other.object_) {
    if (object_ != nullptr) object_->AddRef();
  }
  ScopedRef(ScopedRef&& other) noexcept : object_(other.Detach()) {}
  ScopedRef& operator=(ScopedRef other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~ScopedRef() { Reset(); }

  T* Get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Where a call that hands out a reference writes it; what was held before
  // is released first.
  T** Out() {
    Reset();
    return &object_;
  }
  void** OutVoid() { return reinterpret_cast<void**>(Out()); }
  // Gives the reference up to the caller, who releases it.
  T* Detach() { return std::exchange(object_, nullptr); }
  // Releases what is held now and adopts the object instead.
  void Reset(T* object = nullptr) {
    T* old = std::exchange(object_, object);
    if (old != nullptr) old->Release();
  }

 private:
  T* object_ = nullptr;
};

}  // namespace platform
