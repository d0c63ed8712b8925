// The key of the URL key source: a protected key file (KeySources.h)
// downloaded from an https:// address, or read from the local files that a
// path pattern names, decrypted with the installation's resource keys.
//
// Key material is fetched over HTTPS only: an http:// location is refused
// with an error line, since a key that crosses the wire in the clear defeats
// the encryption on the client. Locations are logged without their user-info
// and query, which may carry credentials or tokens.
//
// This belongs to the key sources of common/settings and moves up here
// because it downloads through the HTTPS client.
#pragma once

#include "common/foundation/MemoryBuffer.h"

#include <wx/string.h>

// Fetches and decrypts the key (its first 56 bytes go to `key`). A local
// key file is consumed: deleted once its key is taken, unless `path` is
// given, which then receives the file's path (deleting it is then the
// caller's task). A downloaded file never stays behind. Every failure is
// logged and leaves `key` as it was.
[[nodiscard]] bool FetchEncryptionKey(const wxString& location, MemoryBuffer& key, wxString* path);

// The location as it may be logged: scheme, server, port and path of a URL,
// without user-info, query and fragment; any other text as it is.
wxString KeyLocationForLog(const wxString& location);
