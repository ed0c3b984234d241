cmake_minimum_required(VERSION 3.25)
# Writes the header with the commit being built and the build id, on every build (the commit may
# have moved since CMake configured); the file changes, and so what includes it recompiles, only
# when the values do.
#   cmake -DGIT=<git or empty> -DSOURCE_DIR=<checkout> -DOUT=<header> -DBUILD_ID=<explicit id or empty>
#         -DFALLBACK_ID=<id outside a git checkout> -P build_commit.cmake
set(head "")
if(GIT)
  execute_process(COMMAND ${GIT} rev-parse HEAD WORKING_DIRECTORY ${SOURCE_DIR}
                  OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT head MATCHES "^[0-9a-f]+$")
    set(head "")
  endif()
endif()
string(LENGTH "${head}" head_len)
if(head_len EQUAL 40)
  set(commit ${head})
else()
  string(REPEAT "0" 40 commit)
endif()
if(NOT BUILD_ID STREQUAL "")
  set(id ${BUILD_ID})
elseif(head_len GREATER_EQUAL 24)
  string(SUBSTRING "${head}" 0 24 id)
else()
  set(id ${FALLBACK_ID})
endif()
string(CONCAT text "// Generated at build time by cmake/build_commit.cmake; do not edit.\n#pragma once\n\n"
         "// The commit being built (40 zeros outside a git checkout).\n#define KYV_COMMIT \"${commit}\"\n"
         "// The build id: given to CMake, else the commit's first 24 digits.\n#define KYV_BUILD_ID \"${id}\"\n")
set(old "")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
