// A service for the tests of stopping services through the layer's service
// control manager: run by StartServiceW from its entry "stoppertest", it
// reports running, and a stop leaves it stop-pending for a moment before
// it reports stopped and ends.
#include "platform/errors.h"
#include "platform/services.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

constexpr const wchar_t* kName = L"stoppertest";
// How long the stop takes, so the stopper polls at least once.
constexpr auto kStopTakes = std::chrono::milliseconds(400);

SERVICE_STATUS_HANDLE g_handle = nullptr;
SERVICE_STATUS g_status = {};
std::atomic<bool> g_stopAsked{false};

DWORD Handler(DWORD control, DWORD, LPVOID, LPVOID) {
  if (control == SERVICE_CONTROL_STOP) {
    g_status.dwCurrentState = SERVICE_STOP_PENDING;
    SetServiceStatus(g_handle, &g_status);
    g_stopAsked = true;
    return NO_ERROR;
  }
  if (control == SERVICE_CONTROL_INTERROGATE) return NO_ERROR;
  return ERROR_CALL_NOT_IMPLEMENTED;
}

void Main(DWORD, LPWSTR*) {
  g_handle = RegisterServiceCtrlHandlerExW(kName, Handler, nullptr);
  if (!g_handle) return;
  g_status = {SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
  SetServiceStatus(g_handle, &g_status);
  // Bounded: a service nobody stops ends by itself after a minute.
  for (int i = 0; i < 6000 && !g_stopAsked; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(kStopTakes);
  g_status.dwCurrentState = SERVICE_STOPPED;
  SetServiceStatus(g_handle, &g_status);
}

}  // namespace

int main() {
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(kName), Main}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherW(table) ? 0 : 1;
}
