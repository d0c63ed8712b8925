// The branding string numbers of the history lists, the history panel and
// the sign-in dialog, and the list of every branding string the UI library
// loads.
//
// Each text is named once, in the tables below; its constant and its place
// in UiTextIds() are both made from that row, so a text a window starts to
// load by its constant is in the list, and under the test that the English
// table gives it real words, without a second list to keep in step.
#pragma once

#include "platform/types.h"

#include <vector>

// The history list: column headers, the run types, the duration format
// (a wxTimeSpan::Format format) and the result of a run that succeeded.
#define UI_HISTORY_LIST_TEXTS(X)            \
  X(kOemHistoryStartColumn, 1136)           \
  X(kOemHistoryTypeColumn, 1137)            \
  X(kOemHistoryDurationColumn, 1138)        \
  X(kOemHistoryResultColumn, 1139)          \
  X(kOemHistoryFilesColumn, 1140)           \
  X(kOemHistorySizeColumn, 1141)            \
  X(kOemHistoryPreparedFilesColumn, 1142)   \
  X(kOemHistoryPreparedBytesColumn, 1143)   \
  X(kOemHistorySentFilesColumn, 1144)       \
  X(kOemHistorySentBytesColumn, 1145)       \
  X(kOemHistoryTypeOnRequest, 1146)         \
  X(kOemHistoryTypeScheduled, 1147)         \
  X(kOemHistoryTypeAutomatic, 1148)         \
  X(kOemHistoryTypeOther, 1149)             \
  X(kOemHistoryTypeRestore, 1863)           \
  X(kOemHistoryResultSucceeded, 1150)       \
  X(kOemHistoryTimeSpanFormat, 1135)

// The detail lists of a backup run and of a restore: column headers, the
// pieces of a file's flag text with their separator (1129 takes the
// product name as %1), and the message of a share that could not be
// connected (%1 the share, %2 the system's text of the error).
#define UI_HISTORY_DETAIL_TEXTS(X)               \
  X(kOemDetailNameColumn, 1115)                  \
  X(kOemDetailFolderColumn, 1116)                \
  X(kOemDetailPatchSizeColumn, 1760)             \
  X(kOemDetailPrepareTimeColumn, 1119)           \
  X(kOemDetailTransferTimeColumn, 1120)          \
  X(kOemDetailRateColumn, 1121)                  \
  X(kOemDetailFlagsColumn, 1122)                 \
  X(kOemRestoreDetailSizeColumn, 20230)          \
  X(kOemRestoreDetailTargetColumn, 20231)        \
  X(kOemDetailFlagSeparator, 1134)               \
  X(kOemDetailRefused, 1125)                     \
  X(kOemDetailLocked, 1126)                      \
  X(kOemDetailSelected, 1127)                    \
  X(kOemDetailDeselected, 1128)                  \
  X(kOemDetailAlreadyHeld, 1129)                 \
  X(kOemDetailNotOpened, 1130)                   \
  X(kOemDetailEncrypted, 1131)                   \
  X(kOemDetailFailedToSend, 1132)                \
  X(kOemDetailDuplicateContent, 1133)            \
  X(kOemDetailUnreachableShare, 1750)            \
  X(kOemDetailSnapshotRead, 1840)                \
  X(kOemDetailSnapshotComponentFailed, 1841)     \
  X(kOemHistoryShareNotConnectedMessage, 20003)

// The history panel's button that clears the history.
#define UI_HISTORY_PANEL_TEXTS(X) X(kOemHistoryClearButton, 1749)

// The sign-in dialog. The title and the heading take the product name as
// %1; the link's target is a format whose %1 is the support address
// (kOemWebAddress) filled with the support details.
#define UI_SIGN_IN_TEXTS(X)               \
  X(kOemSignInTitle, 1375)                \
  X(kOemSignInHeading, 20246)             \
  X(kOemSignInUserNameLabel, 1376)        \
  X(kOemSignInUserNameHint, 20248)        \
  X(kOemSignInPasswordLabel, 1377)        \
  X(kOemSignInLinkLabel, 1379)            \
  X(kOemSignInLinkTarget, 1380)           \
  X(kOemSignInAutomaticCheckBox, 20247)   \
  X(kOemSignInButton, 1381)               \
  X(kOemSignInCancelButton, 1326)

#define UI_TEXTS(X)            \
  UI_HISTORY_LIST_TEXTS(X)     \
  UI_HISTORY_DETAIL_TEXTS(X)   \
  UI_HISTORY_PANEL_TEXTS(X)    \
  UI_SIGN_IN_TEXTS(X)

#define UI_TEXT_CONSTANT(name, id) constexpr UINT name = id;
UI_TEXTS(UI_TEXT_CONSTANT)
#undef UI_TEXT_CONSTANT

// Every branding string number the UI library loads: the texts above, the
// common texts their windows fill in (the product name, the support
// address), and those of the message catalogue, the text formatting
// helpers and the translation fallback. A number may occur more than once.
std::vector<UINT> UiTextIds();
