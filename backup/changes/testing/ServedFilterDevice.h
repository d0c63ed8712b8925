// The change monitor's control device served from the test's process, for
// tests that run the service as a process of its own: the service opens it
// as it would the monitor's, and the run's driver check passes. It answers
// the version, a status without errors, and the log and rules names (each
// request's answer the name before it), as the monitor does.
#pragma once

#include "backup/changes/FilterDevice.h"
#include "backup/changes/testing/FilterLogFiles.h"
#include "platform/errors.h"
#include "platform/filter_device_server.h"
#include "platform/unicode.h"

#include <gtest/gtest.h>
#include <wx/string.h>

#include <cstdint>
#include <mutex>
#include <string>

namespace testing_support {

class ServedFilterDevice {
 public:
  // Serves the device for the branding's code name (see ScopedBranding).
  void Start(uint64_t version = 0x0001000F00000002ULL) {
    m_version = version;
    ASSERT_EQ(m_server.Start(GetFilterDeviceName().ToStdWstring(),
                             [this](const platform::filterdevice::FilterRequest& request) { return Answer(request); }),
              static_cast<DWORD>(ERROR_SUCCESS));
  }
  void Stop() { m_server.Stop(); }
  ~ServedFilterDevice() { m_server.Stop(); }

 private:
  platform::filterdevice::FilterReply Answer(const platform::filterdevice::FilterRequest& request) {
    std::lock_guard<std::mutex> hold(m_lock);
    platform::filterdevice::FilterReply reply;
    switch (request.controlCode) {
      case kFilterVersionCode:
        for (int i = 0; i < 8; ++i) reply.output.push_back(static_cast<unsigned char>(m_version >> (8 * i)));
        break;
      case kFilterStatusCode:
        reply.output.assign(8, 0);
        break;
      case kFilterRotateLogCode:
      case kFilterSetFilterFileCode:
      case kFilterSetBlacklistFileCode: {
        wxString& current = request.controlCode == kFilterRotateLogCode       ? m_logName
                            : request.controlCode == kFilterSetFilterFileCode ? m_filterFile
                                                                              : m_blacklistFile;
        std::string previous;
        AppendUtf16Le(current, previous);
        previous.append(2, '\0');
        reply.output.assign(previous.begin(), previous.end());
        current = wxString(platform::DecodeUtf16Le(request.input.data(), request.input.size() / 2,
                                                   platform::LoneSurrogate::kKeep));
        break;
      }
      default:
        reply.status = 0xC0000010u;  // an invalid request
    }
    return reply;
  }

  platform::filterdevice::FilterDeviceServer m_server;
  std::mutex m_lock;
  uint64_t m_version = 0;
  wxString m_logName;
  wxString m_filterFile;
  wxString m_blacklistFile;
};

}  // namespace testing_support
