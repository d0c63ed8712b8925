// Merging a configuration database that the servers sent (conf.dat format,
// see ConfigurationStore.h) into the local configuration database and into
// the registry settings, keeping the registry's forced flags in step with
// conf.dat, and the hash by which the client describes what is forced.
//
// Parameters named "options.*", "scheduling.*" and "userinfo.*" reach the
// machine scope of their settings sections, each with its forced flag;
// "userinfo" texts and bytes are written encrypted (protected for the
// account, like every other secret of that section). Other sections
// ("state.config_version" for one) never reach the registry.
//
// Table groups are merged on the target's connection with the downloaded
// file attached under the schema name "source": each member (CopyParams,
// ReplaceFilesystem, ReplaceSets, MergeSets, MergeNetworkRules) is one
// transaction, so a group is merged completely or left as it was. The
// downloaded file is never trusted: it is read with the engine's
// trusted_schema off, on its own connection and on the target's while it is
// attached; only the file itself is attached (its name bound as a value);
// no name read from it is ever put into SQL text (guids are bound values);
// and the re-encoding copy is loaded through SqliteDatabase::ExecuteDump,
// which runs nothing but the creation and filling of tables.
//
// The rescan and time settings raised here are state settings
// (AccountSettings.h), and the graylist and VSS options are read through
// OptionsSettings.h: the caller has made the options, scheduling and state
// groups of settings (as the service does at start-up). Every operation runs
// on the calling thread with ConfigDatabase objects of its own.
#pragma once

#include "common/settings/SettingsResults.h"

#include <wx/arrstr.h>
#include <wx/string.h>

#include <cstdint>

class ConfigDatabase;

// Merges the downloaded file into the target (the empty path: conf.dat).
// full replaces every table group and applies every parameter (sign-in);
// otherwise only what either side forces is replaced or applied. A download
// whose text encoding differs from the target's is first copied into
// downloadedPath + "_encoding" in the target's encoding, merged from there,
// and the copy deleted. The downloaded file itself belongs to the caller.
[[nodiscard]] int32_t ApplyServerConfiguration(const wxString& downloadedPath, const wxString& targetPath, bool full);

// Writes the source's parameters (forcedOnly: the forced ones) to the
// registry with their forced flags. A parameter is applied when full is set,
// when it is forced, or when local (may be null) holds it forced; its forced
// flag is written in any case.
void ApplyParamsToRegistry(ConfigDatabase& source, ConfigDatabase* local, bool full, bool forcedOnly);

// The merge members; false when the group's transaction failed (logged).
// The source is closed while its file is attached to the target, and both
// are open with fresh statements again afterwards, also after a failure.
[[nodiscard]] bool CopyParams(ConfigDatabase& source, ConfigDatabase& target);
[[nodiscard]] bool ReplaceFilesystem(ConfigDatabase& source, ConfigDatabase& target);
[[nodiscard]] bool ReplaceSets(ConfigDatabase& source, ConfigDatabase& target);
// Sets are matched by guid: a set forced on either side takes the source's
// name, flags, rules, folders and names; a set the source forces that the
// target lacks is added; a target set the source no longer has loses its
// force flags unless it is local policy. Other sets keep their content.
[[nodiscard]] bool MergeSets(ConfigDatabase& source, ConfigDatabase& target);
// replaceWhole: the target's rules become the source's. Otherwise only
// locked rules are merged: the target's locked rules give way to the
// source's locked ones, and to the source's unlocked copies of rules the
// server has unlocked; the user's unlocked rules stay.
[[nodiscard]] bool MergeNetworkRules(ConfigDatabase& source, ConfigDatabase& target, bool replaceWhole);

// Every set's guid followed by each of its "VSS\" folders, in guid and
// folder order; the empty text on a database error (logged).
wxString GetVssSetsChecksum(ConfigDatabase& db);

// SHA-1 (40 lower-case hex digits) over the forced parameters of conf.dat
// (name and value text, in name order) and its forced sets (guid and one
// "1"/"0" per force flag, in guid order). Texts are hashed as UTF-8, the
// form in which the settings store encrypted texts.
wxString GetForcedConfigurationHash();

// Writes every forced parameter of conf.dat to the registry with its forced
// flag set.
void ReapplyForcedSettings();

// Clears every forced flag in the registry whose name is no forced
// parameter of conf.dat. Nothing is cleared when conf.dat can't be read.
void ResetStaleForcedFlags();

// The index of text in the list sorted by exact, case-sensitive comparison
// (as SQLite's ORDER BY sorts UTF-8 texts); -1 when absent.
int FindSortedString(const wxArrayString& sorted, const wxString& text);
