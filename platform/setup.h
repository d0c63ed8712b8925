// The state of the Windows image's out-of-box setup, as the machine root's
// first-boot marker says it.
//
// A machine image that is prepared for others carries the file "firstboot"
// in its machine root until its first boot completed its setup (removing
// the file unseals it). The layer shows that where Windows keeps it: the
// value ImageState of HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Setup\State
// reads "IMAGE_STATE_GENERALIZE_RESEAL_TO_OOBE" while the marker exists and
// "IMAGE_STATE_COMPLETE" otherwise; it is brought up to date each time the
// key is opened (by root; others read what root last wrote).
#pragma once

namespace platform {

constexpr const wchar_t* kSetupStateKeyPath = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Setup\\State";
constexpr const char* kFirstBootMarker = "firstboot";

// Writes ImageState from the marker; false when the value can't be written.
bool RefreshSetupState();

}  // namespace platform
