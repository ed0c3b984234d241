# Writes the C++ source that compiles the core's pairing manifest into kyv-todo.
file(READ ${IN} _manifest)
set(_text "// Generated from ${IN} by compiled_manifest.cmake; do not edit.
#include \"todo/pro/corehost/compiled.h\"

namespace kyv::todo::pro::corehost {

std::string_view CompiledManifest() {
    return R\"kyvmanifest(${_manifest})kyvmanifest\";
}

}  // namespace kyv::todo::pro::corehost
")
# Rewritten only when it changes, so that an unchanged core relinks nothing.
if(EXISTS ${OUT})
  file(READ ${OUT} _old)
  if(_old STREQUAL _text)
    return()
  endif()
endif()
file(WRITE ${OUT} "${_text}")
