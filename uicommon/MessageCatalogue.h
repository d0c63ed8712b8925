// The message catalogue: the texts of the service's 32-bit result codes,
// and the support link the history list and the error dialog open for a
// result.
//
// Each known code has two branding strings, a short message for message
// boxes and a longer description for details and help links; the program
// holds none of the texts, only their numbers. The catalogue is built once
// per process, on first use, and never changes afterwards, so lookups take
// no lock. Any thread may call these functions.
#pragma once

#include "platform/types.h"

#include <wx/arrstr.h>
#include <wx/string.h>

#include <cstdint>
#include <vector>

// The texts around the catalogue. 1002, the product name that every short
// message receives, is kOemProductNameInMessages of OemResources.h.
constexpr UINT kOemHelpLinkBase = 1372;       // the help link's base address
constexpr UINT kOemSupportInfoFormat = 1373;  // inserts: version, user digest, machine id
// Inserts: base address, English description, support text, localized
// description, its language tag.
constexpr UINT kOemHelpLinkFormat = 1374;
constexpr UINT kOemDescriptionInsert = 1556;     // what a description receives unless plain
constexpr UINT kOemUnknownResultMessage = 1557;  // the short message of a code not in the catalogue

// Builds the catalogue unless it exists; every function below calls it.
void BuildMessageCatalogue();

// The short message of a result: its branding format with the product name
// as insert, or string 1557 for a code the catalogue doesn't know.
wxString GetResultMessage(int32_t result);

// The description of a result, looked up in `languages` (the default
// languages when null) and formatted with one insert: the empty text when
// `plain`, else string 1556. A known code whose text none of the languages
// has gives the empty text; a code the catalogue doesn't know gives its
// 32-bit pattern as "0x%08x".
wxString GetResultDescription(int32_t result, const wxArrayString* languages = nullptr, bool plain = false);

// The plain description in "en-US", then "en".
wxString GetResultDescriptionInEnglish(int32_t result);

// String 1373 filled with the product version ("."-separated), the SHA-1 of
// the qualified account user name and the machine id. Needs the account
// settings (InitAccountSettings).
wxString BuildSupportInfo();

// The help link of a result: string 1374 filled with the base address, the
// English description, the support text, the description in the first of
// the branding module's languages that has one, and that language's tag
// (the last language when none has it). The branding texts decide what of
// that the link uses.
wxString BuildResultHelpUrl(int32_t result);

// Every branding string number the catalogue and its functions load: each
// code's message and description, then 1002, 1372, 1373, 1374, 1556, 1557.
std::vector<UINT> MessageCatalogueTextIds();

namespace message_catalogue_detail {

// How many times this process filled the catalogue: 0 before the first
// use, 1 ever after. For the tests of concurrent first use.
int CatalogueBuildCount();

}  // namespace message_catalogue_detail
