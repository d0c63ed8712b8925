// The junction that shows the virtual folder of backed-up machines and
// files under "My Computer" for the current user of the calling process:
// the key named by the folder's class id (branding GUID 13003) under
// HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\MyComputer\NameSpace,
// whose default value is the folder's display name.
//
// It lives with the settings because the options decide it: the junction
// is wanted unless disableshellnse is set or a data-seed backup is under
// way (state dataseedstate not 0). The service calls it once at start-up;
// the configurator and the status program, which run as the user, too.
#pragma once

#include <wx/string.h>

// The junction key's path below HKCU; empty when the branding module has no
// class id.
wxString GetShellNamespaceJunctionPath();

// Creates or removes the junction as the options say, then tells the shell
// that associations changed (also when there was nothing to remove). A
// failure ends it silently, apart from the registry's own log lines, and
// without telling the shell; a later call tries again.
void UpdateShellNamespaceRegistration();
