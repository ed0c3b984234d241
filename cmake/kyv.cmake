# Helpers shared by every package.

# g++ 12 raises false positives from inlined std::string code at -O3.
set(KYV_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers -Wno-stringop-overflow -Wno-array-bounds -Wno-restrict)

# Precompiled headers are off by default: a clean build takes about as long without them here, and
# a build without them proves that every source file includes what it uses. With them on, the
# includes test compiles each source file without them instead.
option(KYV_PRECOMPILED_HEADERS "Precompile the standard library, JSON and test headers" OFF)

function(kyv_setup_pch)
  # One precompiled header for the standard library and JSON, reused by every target.
  if(NOT KYV_PRECOMPILED_HEADERS)
    return()
  endif()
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

# kyv_reuse_pch(target kyv_pch|kyv_test_pch): the shared precompiled header, when they are on.
function(kyv_reuse_pch target pch)
  if(KYV_PRECOMPILED_HEADERS)
    target_precompile_headers(${target} REUSE_FROM ${pch})
  endif()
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
  kyv_reuse_pch(${name} kyv_pch)
endfunction()

# kyv_executable(NAME SOURCES ... DEPS ...)
function(kyv_executable name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  kyv_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS} nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
  kyv_reuse_pch(${name} kyv_pch)
endfunction()

# kyv_test(NAME SOURCES ... DEPS ... [ENV k=v ...] [LABELS ...] [TIMEOUT s] [LAUNCHER cmd args...])
# One test binary per package; CTest runs it as one test (through LAUNCHER when given, e.g. in a
# private D-Bus session).
function(kyv_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;ENV;LABELS;LAUNCHER" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  kyv_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main
                        nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
  kyv_reuse_pch(${name} kyv_test_pch)
  add_test(NAME ${name} COMMAND ${A_LAUNCHER} $<TARGET_FILE:${name}>)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "TZ=UTC;KYV_TEST_BIN_DIR=${CMAKE_BINARY_DIR};KYV_SOURCE_DIR=${CMAKE_SOURCE_DIR};${A_ENV}")
  if(A_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}")
  endif()
endfunction()

# kyv_embed(TARGET name SYMBOL prefix BASE dir (FILES abs-path... | AFTER stamp-file)
#            [EXCLUDE regex] [REQUIRE relative-name])
# Embeds files into a library through assembler .incbin, with a generated index that defines
# kyv::embed::<prefix>_files(). With FILES the listed files are embedded; with AFTER every file
# below BASE once the command that writes `stamp-file` has run (cmake/embed.cmake finds them then).
function(kyv_embed target)
  cmake_parse_arguments(A "" "SYMBOL;BASE;AFTER;EXCLUDE;REQUIRE" "FILES" ${ARGN})
  set(asm "${CMAKE_CURRENT_BINARY_DIR}/${target}_embed.S")
  set(idx "${CMAKE_CURRENT_BINARY_DIR}/${target}_embed_index.cpp")
  set(script ${CMAKE_SOURCE_DIR}/cmake/embed.cmake)
  set(args -DSYMBOL=${A_SYMBOL} -DBASE=${A_BASE} -DOUT_ASM=${asm} -DOUT_INDEX=${idx})
  if(A_FILES)
    list(JOIN A_FILES "$<SEMICOLON>" files)
    list(APPEND args "-DFILES=${files}")
    set(contents ${A_FILES})
  else()
    set(contents ${A_AFTER})
  endif()
  if(A_EXCLUDE)
    list(APPEND args "-DEXCLUDE=${A_EXCLUDE}")
  endif()
  if(A_REQUIRE)
    list(APPEND args -DREQUIRE=${A_REQUIRE})
  endif()
  add_custom_command(OUTPUT ${asm} ${idx}
    COMMAND ${CMAKE_COMMAND} ${args} -P ${script}
    DEPENDS ${contents} ${script}
    COMMENT "Embedding files into ${target}"
    VERBATIM)
  add_library(${target} STATIC ${asm} ${idx})
  set_source_files_properties(${asm} PROPERTIES OBJECT_DEPENDS "${contents}")
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${KYV_WARNINGS}>)
endfunction()
