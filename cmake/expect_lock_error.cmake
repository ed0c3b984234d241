# Compiles SOURCE with CXX and the build's lock checks (CHECKS), expecting the thread-safety analysis
# to refuse its one broken rule with one error holding EXPECT, and nothing else in it; writes STAMP
# when it does.
# Usage: cmake -DCXX=... -DCHECKS=<flags> -DSOURCE=... -DEXPECT=... -DROOT=<source dir> -DSTAMP=... -P
execute_process(COMMAND ${CXX} -std=c++2b -fsyntax-only ${CHECKS} -Werror -I${ROOT}
                        -include ${ROOT}/common/std_compat.h ${SOURCE}
                RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
if(rc EQUAL 0)
  message(FATAL_ERROR "${SOURCE} breaks a lock rule and compiled: the lock annotations are not checked")
endif()
string(REGEX MATCHALL "error:[^\n]*" errors "${err}")
list(LENGTH errors count)
if(NOT count EQUAL 1 OR NOT errors MATCHES "${EXPECT}")
  message(FATAL_ERROR "${SOURCE} failed to compile for another reason than its broken lock rule:\n${err}")
endif()
file(TOUCH ${STAMP})
