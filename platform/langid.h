// Language identifiers, as the resource and the locale functions both take
// them: a LANGID is a 10-bit primary language and a 6-bit sublanguage, and
// the low word of an LCID.
#pragma once

#include "platform/types.h"

#define MAKELANGID(primary, sub) \
  static_cast<WORD>((static_cast<WORD>(sub) << 10) | static_cast<WORD>(primary))
#define PRIMARYLANGID(language) static_cast<WORD>(static_cast<WORD>(language) & 0x3FF)
#define SUBLANGID(language) static_cast<WORD>(static_cast<WORD>(language) >> 10)
#define LANGIDFROMLCID(lcid) static_cast<WORD>(lcid)

#define LANG_NEUTRAL 0x00
#define LANG_INVARIANT 0x7F
#define LANG_ENGLISH 0x09
#define LANG_GERMAN 0x07
// Croatian, Serbian and Bosnian share one primary language.
#define LANG_CROATIAN 0x1A
#define LANG_SERBIAN 0x1A
#define LANG_BOSNIAN 0x1A

#define SUBLANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define SUBLANG_SYS_DEFAULT 0x02
#define SUBLANG_ENGLISH_US 0x01
#define SUBLANG_GERMAN 0x01
#define SUBLANG_CROATIAN_CROATIA 0x01
#define SUBLANG_SERBIAN_LATIN 0x02
