# Helpers shared by every package.

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # clang checks the lock annotations of common/mutex.h as well; the orders declared between
  # mutexes (KYV_ACQUIRED_BEFORE/AFTER) only with the beta checks.
  set(KYV_LOCK_CHECKS -Wthread-safety -Wthread-safety-beta)
  set(KYV_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers ${KYV_LOCK_CHECKS})
else()
  # g++ 12 raises false positives from inlined std::string code at -O3.
  set(KYV_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers -Wno-stringop-overflow -Wno-array-bounds -Wno-restrict)
  # Under the sanitizers' instrumentation it also takes an engaged std::optional<std::string> for
  # one that may be uninitialized.
  if(KYV_TSAN OR KYV_ASAN)
    list(APPEND KYV_WARNINGS -Wno-maybe-uninitialized)
  endif()
endif()

# Precompiled headers are off by default. With g++ 12 the two headers are 119 and 152 MB, and
# loading one costs about what parsing the headers saves: six files picked at random took 178 s to
# compile with them and 163 s without, side by side. With them on, the includes test must also
# compile every source file without them (112 s more for the same six), since they hide a missing
# #include.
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

# kyv_library(NAME SOURCES ... DEPS ...): a library of the product.
function(kyv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  kyv_target_defaults(${name})
  target_link_libraries(${name} PUBLIC ${A_DEPS} nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
  kyv_reuse_pch(${name} kyv_pch)
  set_property(GLOBAL APPEND PROPERTY KYV_PRODUCT_TARGETS ${name})
endfunction()

# kyv_executable(NAME SOURCES ... DEPS ...): a program of the product.
function(kyv_executable name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  kyv_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS} nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
  kyv_reuse_pch(${name} kyv_pch)
  set_property(GLOBAL APPEND PROPERTY KYV_PRODUCT_TARGETS ${name})
endfunction()

# kyv_bench(NAME SOURCES ... DEPS ...): a benchmark program under bench/; it may link test helpers.
function(kyv_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  kyv_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS} nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
  kyv_reuse_pch(${name} kyv_pch)
endfunction()

# kyv_test_library(NAME [SOURCES ...] DEPS ...): the test helpers of a package, in its testing/
# folder (header-only without SOURCES). Only tests and benchmarks link one: kyv_check_test_only
# refuses a library or program of the product that does.
function(kyv_test_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(A_SOURCES)
    add_library(${name} STATIC ${A_SOURCES})
    kyv_target_defaults(${name})
    target_link_libraries(${name} PUBLIC ${A_DEPS} GTest::gtest nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
    kyv_reuse_pch(${name} kyv_test_pch)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${name} INTERFACE ${A_DEPS} GTest::gtest nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
  endif()
  set_property(TARGET ${name} PROPERTY KYV_TEST_ONLY TRUE)
endfunction()

# The targets `target` links, directly and through the libraries it links.
function(_kyv_link_closure target out)
  set(seen "")
  set(todo ${target})
  while(todo)
    list(POP_FRONT todo t)
    foreach(prop LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(libs ${t} ${prop})
      if(NOT libs)
        continue()
      endif()
      foreach(lib IN LISTS libs)
        string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" lib "${lib}")
        if(TARGET ${lib} AND NOT lib IN_LIST seen)
          list(APPEND seen ${lib})
          list(APPEND todo ${lib})
        endif()
      endforeach()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Stops the configure step when a library or program of the product links a test-only target.
function(kyv_check_test_only)
  get_property(products GLOBAL PROPERTY KYV_PRODUCT_TARGETS)
  set(problems "")
  foreach(p IN LISTS products)
    _kyv_link_closure(${p} linked)
    foreach(lib IN LISTS linked)
      get_target_property(test_only ${lib} KYV_TEST_ONLY)
      if(test_only)
        string(APPEND problems "\n  ${p} links the test-only ${lib}")
      endif()
    endforeach()
  endforeach()
  if(problems)
    message(FATAL_ERROR "test helpers linked into the product:${problems}")
  endif()
endfunction()

# kyv_test(NAME SOURCES ... DEPS ... [ENV k=v ...] [LABELS ...] [TIMEOUT s] [LAUNCHER cmd args...]
#          [XVFB WIDTHxHEIGHT] [ARGS arg...])
# One test binary per package; CTest runs it as one test (through LAUNCHER when given, e.g. in a
# private D-Bus session), with ARGS after the binary. With XVFB it runs under a virtual X server of
# that size of its own, and carries the label xvfb.
function(kyv_test name)
  cmake_parse_arguments(A "" "TIMEOUT;XVFB" "SOURCES;DEPS;ENV;LABELS;LAUNCHER;ARGS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  kyv_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main
                        nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
  kyv_reuse_pch(${name} kyv_test_pch)
  if(A_XVFB)
    add_test(NAME ${name} COMMAND ${A_LAUNCHER} ${CMAKE_SOURCE_DIR}/cmake/xvfb-run.sh ${A_XVFB} $<TARGET_FILE:${name}> ${A_ARGS})
    list(APPEND A_LABELS xvfb)
  else()
    add_test(NAME ${name} COMMAND ${A_LAUNCHER} $<TARGET_FILE:${name}> ${A_ARGS})
  endif()
  _kyv_test_properties(${name} "${A_TIMEOUT}" "${A_ENV}" "${A_LABELS}")
endfunction()

# kyv_test_run(NAME TARGET test-binary [ARGS arg...] [ENV k=v ...] [LABELS ...] [TIMEOUT s])
# Another CTest test of a kyv_test binary under a name of its own, e.g. one of its cases with
# settings of its own.
function(kyv_test_run name)
  cmake_parse_arguments(A "" "TARGET;TIMEOUT" "ARGS;ENV;LABELS" ${ARGN})
  add_test(NAME ${name} COMMAND $<TARGET_FILE:${A_TARGET}> ${A_ARGS})
  _kyv_test_properties(${name} "${A_TIMEOUT}" "${A_ENV}" "${A_LABELS}")
endfunction()

function(_kyv_test_properties name timeout env labels)
  if(NOT timeout)
    set(timeout 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout}
    ENVIRONMENT "TZ=UTC;KYV_TEST_BIN_DIR=${CMAKE_BINARY_DIR};KYV_SOURCE_DIR=${CMAKE_SOURCE_DIR};${env}")
  if(labels)
    set_tests_properties(${name} PROPERTIES LABELS "${labels}")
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

# kyv_expect_lock_error(NAME SOURCE file EXPECT text DEPENDS header...): under clang, a target of the
# default build that compiles SOURCE, which breaks a lock rule on purpose, and fails unless the
# thread-safety analysis refuses it with a message holding EXPECT.
function(kyv_expect_lock_error name)
  cmake_parse_arguments(A "" "SOURCE;EXPECT" "DEPENDS" ${ARGN})
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${name}.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DCXX=${CMAKE_CXX_COMPILER} "-DCHECKS=${KYV_LOCK_CHECKS}" -DSOURCE=${A_SOURCE}
            -DEXPECT=${A_EXPECT} -DROOT=${CMAKE_SOURCE_DIR} -DSTAMP=${stamp} -P ${CMAKE_SOURCE_DIR}/cmake/expect_lock_error.cmake
    DEPENDS ${A_SOURCE} ${A_DEPENDS} ${CMAKE_SOURCE_DIR}/common/mutex.h ${CMAKE_SOURCE_DIR}/cmake/expect_lock_error.cmake
    COMMENT "Checking that a broken lock rule fails to compile (${name})"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${stamp})
endfunction()

# kyv_seed_test_times(file): a new build folder gets the test times of `file` ("seconds name" lines)
# as CTest's record, so its first parallel run starts the longest tests first rather than last;
# CTest writes each run's own times over them.
function(kyv_seed_test_times file)
  set(record ${CMAKE_BINARY_DIR}/Testing/Temporary/CTestCostData.txt)
  if(EXISTS ${record})
    return()
  endif()
  file(STRINGS ${file} lines REGEX "^[0-9]")
  set(out "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([0-9.]+) +([^ ]+)$")
      string(APPEND out "${CMAKE_MATCH_2} 0 ${CMAKE_MATCH_1}\n")
    endif()
  endforeach()
  file(WRITE ${record} "${out}---\n")
endfunction()
