// Data-seed devices: so far the status words by which the servers report
// where a seed device stands (shipped, received, loading, loaded ...).
#pragma once

#include <wx/string.h>

#include <cstdint>

// The status number of an exact, case-sensitive status word: "pending" 0,
// "shipped" 1, "seeding" 2, "seeded" 3, "received" 4, "loading" 5,
// "loaded" 6, "canceling" 7, "canceled" 8, "completed" 9, "error" 10;
// -1 for any other text.
int32_t ParseSeedState(const wxString& word);
