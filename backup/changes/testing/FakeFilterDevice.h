// A stand-in for the change monitor's control device, for the tests of the
// service's requests and passes: it answers the five requests the way the
// monitor does and remembers what it was asked.
#pragma once

#include "backup/changes/FilterDevice.h"
#include "backup/changes/testing/FilterLogFiles.h"
#include "platform/errors.h"
#include "platform/unicode.h"

#include <wx/string.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace testing_support {

class FakeFilterDevice : public FilterDeviceChannel {
 public:
  FakeFilterDevice() { SetFilterDeviceChannel(this); }
  ~FakeFilterDevice() override { SetFilterDeviceChannel(nullptr); }
  FakeFilterDevice(const FakeFilterDevice&) = delete;
  FakeFilterDevice& operator=(const FakeFilterDevice&) = delete;

  HANDLE Open() override {
    std::lock_guard<std::mutex> hold(lock);
    ++opens;
    if (!available) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
    if (open) {
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    open = true;
    return kHandle;
  }

  BOOL Control(HANDLE device, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
               DWORD* returned) override {
    std::lock_guard<std::mutex> hold(lock);
    if (device != kHandle || !open) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    codes.push_back(code);
    *returned = 0;
    if (failRequests) {
      SetLastError(ERROR_GEN_FAILURE);
      return FALSE;
    }
    switch (code) {
      case kFilterVersionCode:
        if (outSize < 8) return Fail(ERROR_INSUFFICIENT_BUFFER);
        for (int i = 0; i < 8; ++i) static_cast<uint8_t*>(out)[i] = static_cast<uint8_t>(version >> (8 * i));
        *returned = 8;
        return TRUE;
      case kFilterStatusCode: {
        if (outSize < 8) return Fail(ERROR_INSUFFICIENT_BUFFER);
        uint8_t* bytes = static_cast<uint8_t*>(out);
        for (int i = 0; i < 4; ++i) {
          bytes[i] = static_cast<uint8_t>(statusError >> (8 * i));
          bytes[4 + i] = static_cast<uint8_t>(statusDetail >> (8 * i));
        }
        *returned = 8;
        return TRUE;
      }
      case kFilterRotateLogCode:
      case kFilterSetFilterFileCode:
      case kFilterSetBlacklistFileCode: {
        const wxString name(platform::DecodeUtf16Le(static_cast<const uint8_t*>(in), inSize / 2,
                                                    platform::LoneSurrogate::kKeep));
        requestNames.push_back(name);
        if (code == kFilterRotateLogCode && rotateFailures > 0) {
          --rotateFailures;
          return Fail(ERROR_ACCESS_DENIED);
        }
        wxString& current = code == kFilterRotateLogCode ? logName
                            : code == kFilterSetFilterFileCode ? filterFile
                                                               : blacklistFile;
        std::string answer;
        if (!current.empty()) AppendUtf16Le(current, answer);
        answer.append(2, '\0');
        if (answer.size() > outSize) return Fail(ERROR_INSUFFICIENT_BUFFER);
        std::memcpy(out, answer.data(), answer.size());
        *returned = static_cast<DWORD>(answer.size());
        current = name;
        if (code == kFilterRotateLogCode && onRotate) onRotate(name);
        return TRUE;
      }
      default:
        return Fail(ERROR_INVALID_FUNCTION);
    }
  }

  void Close(HANDLE device) override {
    std::lock_guard<std::mutex> hold(lock);
    if (device == kHandle) open = false;
  }

  // What the monitor answers.
  bool available = true;
  bool failRequests = false;
  int rotateFailures = 0;
  uint64_t version = 0x0001000F00000002ULL;
  uint32_t statusError = 0;
  uint32_t statusDetail = 0;
  // The names it holds, as they came in ("\??\" and a path); the log name
  // is answered as the previous name of the next rotation.
  wxString logName;
  wxString filterFile;
  wxString blacklistFile;
  // Called with each new log name (as it came in), under the device's
  // lock: what the monitor writes there next.
  std::function<void(const wxString&)> onRotate;

  // What it was asked.
  int opens = 0;
  std::vector<DWORD> codes;
  std::vector<wxString> requestNames;

 private:
  static BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
  }

  HANDLE const kHandle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x5EED));
  std::mutex lock;
  bool open = false;
};

}  // namespace testing_support
