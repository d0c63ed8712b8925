// The client update the servers offer: get_config's "Update-URL" names the
// program and "Update-Hash" its MD5 digest. DownloadClientUpdate fetches it
// into the first temporary directory and hands back its path only once the
// file is known to be that program: a regular file whose digest is the
// servers' one.
//
// The download goes over HTTPS alone, directly or through the configured
// proxy's tunnel; an address that would be fetched in clear is refused with
// a log line and nothing is sent. A file found from an earlier run is
// reused when it still passes the same checks; it is never started to see
// whether it would run. What the user programs are offered to run is built
// here from the verified file's path (UpdateCommandForFile), never from the
// servers' "Update-Command" text, and needs the user's or an
// administrator's approval there.
//
// At most one update file stays: each download removes the product's other
// update files from the temporary directory, and a failed one its own.
// Downloads are serialised across the threads of the process.
#pragma once

#include "backup/protocol/ServerConnection.h"

#include <wx/string.h>

// "<code name>-update-<hash>.<extension of the address's path>" in the first
// temporary directory (the name alone when none is configured); empty when
// the hash or the extension holds "\", "/", ":" or "..", or when the
// extension is not letters and digits.
wxString ClientUpdateFilePath(const wxString& updateUrl, const wxString& updateHash);

// The full path of the verified update file, or empty (after an error line)
// when there is none. A stop request of the calling thread ends the transfer
// and counts as its failure.
wxString DownloadClientUpdate(ServerConnection& connection, const wxString& updateUrl, const wxString& updateHash);

// The command line offered to the user programs for a file that
// DownloadClientUpdate gave: the path, quoted.
wxString UpdateCommandForFile(const wxString& updatePath);
