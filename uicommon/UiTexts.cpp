#include "uicommon/UiTexts.h"

#include "common/foundation/OemResources.h"
#include "uicommon/MessageCatalogue.h"
#include "uicommon/TextFormatting.h"
#include "uicommon/TranslationFallback.h"

#include <iterator>

namespace {

#define UI_TEXT_ID(name, id) name,
const UINT kWindowTexts[] = {UI_TEXTS(UI_TEXT_ID)};
#undef UI_TEXT_ID

template <typename Ids>
void Append(std::vector<UINT>& ids, const Ids& more) {
  ids.insert(ids.end(), std::begin(more), std::end(more));
}

}  // namespace

std::vector<UINT> UiTextIds() {
  std::vector<UINT> ids(std::begin(kWindowTexts), std::end(kWindowTexts));
  // The product name fills the sign-in dialog's title and heading and the
  // flag text of a file the servers already hold; the support address is
  // the sign-in link's target.
  ids.push_back(kOemProductNameInMessages);
  ids.push_back(kOemWebAddress);
  Append(ids, MessageCatalogueTextIds());
  Append(ids, TextFormattingTextIds());
  Append(ids, TranslationFallbackTextIds());
  return ids;
}
