# Helpers shared by every package.

# g++ 12 raises false positives from inlined std::string code at -O3.
set(KYV_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers -Wno-stringop-overflow -Wno-array-bounds -Wno-restrict)

function(kyv_setup_pch)
  # One precompiled header for the standard library and JSON, reused by every target.
  file(WRITE ${CMAKE_BINARY_DIR}/pch_stub.cpp "")
  add_library(kyv_pch STATIC ${CMAKE_BINARY_DIR}/pch_stub.cpp)
  kyv_target_defaults(kyv_pch)
  target_link_libraries(kyv_pch PUBLIC nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
  target_precompile_headers(kyv_pch PRIVATE
    <algorithm> <atomic> <chrono> <cstdint> <expected> <functional> <map> <memory> <mutex>
    <optional> <span> <string> <string_view> <thread> <unordered_map> <utility> <vector>
    <nlohmann/json.hpp> <fmt/format.h>)
  file(WRITE ${CMAKE_BINARY_DIR}/pch_test_stub.cpp "")
  add_library(kyv_test_pch STATIC ${CMAKE_BINARY_DIR}/pch_test_stub.cpp)
  kyv_target_defaults(kyv_test_pch)
  target_link_libraries(kyv_test_pch PUBLIC nlohmann_json::nlohmann_json fmt::fmt GTest::gtest GTest::gmock Threads::Threads)
  target_precompile_headers(kyv_test_pch PRIVATE
    <algorithm> <atomic> <chrono> <cstdint> <expected> <functional> <map> <memory> <mutex>
    <optional> <span> <string> <string_view> <thread> <unordered_map> <utility> <vector>
    <nlohmann/json.hpp> <fmt/format.h> <gtest/gtest.h> <gmock/gmock.h>)
endfunction()

function(kyv_target_defaults target)
  target_compile_options(${target} PRIVATE ${KYV_WARNINGS})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  if(KYV_TSAN)
    target_compile_options(${target} PUBLIC -fsanitize=thread)
    target_link_options(${target} PUBLIC -fsanitize=thread)
  endif()
  if(KYV_ASAN)
    target_compile_options(${target} PUBLIC -fsanitize=address,undefined -fno-omit-frame-pointer)
    target_link_options(${target} PUBLIC -fsanitize=address,undefined)
  endif()
endfunction()

# kyv_library(NAME SOURCES ... DEPS ...)
function(kyv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  kyv_target_defaults(${name})
  target_link_libraries(${name} PUBLIC ${A_DEPS} nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
  target_precompile_headers(${name} REUSE_FROM kyv_pch)
endfunction()

# kyv_executable(NAME SOURCES ... DEPS ...)
function(kyv_executable name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  kyv_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS} nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
  target_precompile_headers(${name} REUSE_FROM kyv_pch)
endfunction()

# kyv_test(NAME SOURCES ... DEPS ... [ENV k=v ...] [LABELS ...] [TIMEOUT s] [XVFB WIDTHxHEIGHT])
# One test binary per package; CTest runs it as one test. With XVFB it runs under a virtual X
# server of that size of its own, and carries the label xvfb.
function(kyv_test name)
  cmake_parse_arguments(A "" "TIMEOUT;XVFB" "SOURCES;DEPS;ENV;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  kyv_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main
                        nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
  target_precompile_headers(${name} REUSE_FROM kyv_test_pch)
  if(A_XVFB)
    add_test(NAME ${name} COMMAND ${CMAKE_SOURCE_DIR}/cmake/xvfb-run.sh ${A_XVFB} $<TARGET_FILE:${name}>)
    list(APPEND A_LABELS xvfb)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "TZ=UTC;KYV_TEST_BIN_DIR=${CMAKE_BINARY_DIR};KYV_SOURCE_DIR=${CMAKE_SOURCE_DIR};${A_ENV}")
  if(A_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}")
  endif()
endfunction()

# kyv_embed(TARGET name SYMBOL prefix FILES abs-path... BASE dir)
# Embeds files into an object through assembler .incbin, with a generated index.
function(kyv_embed target)
  cmake_parse_arguments(A "" "SYMBOL;BASE" "FILES" ${ARGN})
  set(asm "${CMAKE_CURRENT_BINARY_DIR}/${target}_embed.S")
  set(idx "${CMAKE_CURRENT_BINARY_DIR}/${target}_embed_index.cpp")
  set(asm_text "    .section .rodata\n")
  set(idx_text "#include \"common/embed.h\"\nnamespace {\n")
  set(entries "")
  set(i 0)
  foreach(f IN LISTS A_FILES)
    file(RELATIVE_PATH rel ${A_BASE} ${f})
    string(APPEND asm_text "    .balign 16\n    .global ${A_SYMBOL}_${i}\n${A_SYMBOL}_${i}:\n    .incbin \"${f}\"\n    .global ${A_SYMBOL}_${i}_end\n${A_SYMBOL}_${i}_end:\n    .byte 0\n")
    string(APPEND idx_text "extern \"C\" const char ${A_SYMBOL}_${i}[];\nextern \"C\" const char ${A_SYMBOL}_${i}_end[];\n")
    string(APPEND entries "  {\"${rel}\", std::string_view(${A_SYMBOL}_${i}, static_cast<std::size_t>(${A_SYMBOL}_${i}_end - ${A_SYMBOL}_${i}))},\n")
    math(EXPR i "${i}+1")
  endforeach()
  string(APPEND asm_text "    .section .note.GNU-stack,\"\",@progbits\n")
  string(APPEND idx_text "}\nnamespace kyv::embed {\nconst std::vector<File>& ${A_SYMBOL}_files() {\n  static const std::vector<File> files = {\n${entries}  };\n  return files;\n}\n}\n")
  file(GENERATE OUTPUT ${asm} CONTENT "${asm_text}")
  file(GENERATE OUTPUT ${idx} CONTENT "${idx_text}")
  add_library(${target} STATIC ${asm} ${idx})
  set_source_files_properties(${asm} PROPERTIES OBJECT_DEPENDS "${A_FILES}")
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
endfunction()
