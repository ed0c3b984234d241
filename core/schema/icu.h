#pragma once
// ICU's IDNA conversions, bound when first needed. Only internationalised host names need ICU, so
// the core's start neither maps ICU's libraries and their 30 MB of data nor relocates them.
#include <unicode/uidna.h>

namespace kyv::core::schema {

struct IdnaCalls {
    decltype(&uidna_openUTS46) open_uts46;
    decltype(&uidna_nameToASCII_UTF8) name_to_ascii;
    decltype(&uidna_nameToUnicodeUTF8) name_to_unicode;
    decltype(&uidna_labelToUnicodeUTF8) label_to_unicode;
};

// Null when ICU cannot be loaded; the checks that need it then fail, as when its converter cannot
// be opened.
const IdnaCalls* Icu();

}  // namespace kyv::core::schema
