#include "core/schema/icu.h"

#include <dlfcn.h>

#include <type_traits>

#include <unicode/uvernum.h>

// ICU's headers give each function name its version suffix; this spells the name so renamed.
#define KYV_ICU_NAME_TEXT(name) #name
#define KYV_ICU_NAME(name) KYV_ICU_NAME_TEXT(name)

namespace kyv::core::schema {

const IdnaCalls* Icu() {
    static const IdnaCalls* const calls = []() -> const IdnaCalls* {
        // The library of the version the headers describe; it stays loaded for the process.
        void* lib = dlopen("libicuuc.so." U_ICU_VERSION_SHORT, RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) return nullptr;
        auto bind = [&](auto& slot, const char* name) {
            slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(lib, name));
            return slot != nullptr;
        };
        static IdnaCalls c;
        if (!bind(c.open_uts46, KYV_ICU_NAME(uidna_openUTS46)) ||
            !bind(c.name_to_ascii, KYV_ICU_NAME(uidna_nameToASCII_UTF8)) ||
            !bind(c.name_to_unicode, KYV_ICU_NAME(uidna_nameToUnicodeUTF8)) ||
            !bind(c.label_to_unicode, KYV_ICU_NAME(uidna_labelToUnicodeUTF8)))
            return nullptr;
        return &c;
    }();
    return calls;
}

}  // namespace kyv::core::schema
