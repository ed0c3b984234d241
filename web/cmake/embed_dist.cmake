cmake_minimum_required(VERSION 3.25)
# Writes the assembler file and the index for every file of the built page.
#   cmake -DDIST=<dir> -DOUT_ASM=<file.S> -DOUT_INDEX=<file.cpp> -P embed_dist.cmake
# The dist file names are only known after the page build, hence a script run at build time.
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${DIST} ${DIST}/*)
# Source maps are not shipped.
list(FILTER files EXCLUDE REGEX "\\.map$")
list(SORT files)
if(NOT "index.html" IN_LIST files)
  message(FATAL_ERROR "web build produced no index.html in ${DIST}")
endif()

set(asm "    .section .rodata\n")
set(decls "")
set(entries "")
set(i 0)
foreach(rel IN LISTS files)
  if(rel MATCHES "[\"\\\\\n]")
    message(FATAL_ERROR "unsupported file name in the web build: ${rel}")
  endif()
  set(sym "kyv_web_dist_${i}")
  string(APPEND asm "    .balign 16\n    .global ${sym}\n${sym}:\n    .incbin \"${DIST}/${rel}\"\n"
                    "    .global ${sym}_end\n${sym}_end:\n    .byte 0\n")
  string(APPEND decls "extern \"C\" const char ${sym}[];\nextern \"C\" const char ${sym}_end[];\n")
  string(APPEND entries "      {\"${rel}\", std::string_view(${sym}, static_cast<std::size_t>(${sym}_end - ${sym}))},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND asm "    .section .note.GNU-stack,\"\",@progbits\n")

string(CONCAT index "// Generated from the web build; do not edit.\n#include \"web/web_dist.h\"\n\n${decls}\n"
          "namespace kyv::embed {\n\nconst std::vector<File>& web_dist_files() {\n"
          "    static const std::vector<File> files = {\n${entries}    };\n    return files;\n}\n\n}  // namespace kyv::embed\n")

# Always rewritten: a file's content can change under the same name (index.html).
file(WRITE ${OUT_ASM} "${asm}")
file(WRITE ${OUT_INDEX} "${index}")
