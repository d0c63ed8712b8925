// RegOpenKeyExW and RegCreateKeyExW (declared in registry.h) sit above the
// registry's own files, beside the areas whose keys of HKLM stand for Linux
// state: before either opens a key, such a key is brought up to date (the
// ProfileList from the account database, profiles.h; the setup state from
// the machine root's first-boot marker, setup.h). Those areas write their
// keys through the registry, so the registry below them never calls them;
// only these two entry points do.
#pragma once

#include "platform/registry.h"
