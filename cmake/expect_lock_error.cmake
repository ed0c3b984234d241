# Compiles SOURCE with CXX and the lock checks, expecting the thread-safety analysis to refuse it;
# writes STAMP when it does. Usage: cmake -DCXX=... -DSOURCE=... -DROOT=<source dir> -DSTAMP=... -P
execute_process(COMMAND ${CXX} -std=c++2b -fsyntax-only -Wthread-safety -Werror -I${ROOT} ${SOURCE}
                RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
if(rc EQUAL 0)
  message(FATAL_ERROR "${SOURCE} breaks a lock rule and compiled: the lock annotations are not checked")
endif()
if(NOT err MATCHES "requires holding mutex")
  message(FATAL_ERROR "${SOURCE} failed to compile for another reason than its broken lock rule:\n${err}")
endif()
file(TOUCH ${STAMP})
