# Checks which Qt libraries a program loads, from what ldd lists for it.  Run as
#   cmake -DPROGRAM=<file> -DQT=NONE|SOME -P qt_libraries.cmake
# NONE fails naming every libQt* listed; SOME fails when none is.  Either
# fails when ldd does not list the C library, so that a listing that says
# nothing cannot pass.
if(NOT PROGRAM OR NOT QT MATCHES "^(NONE|SOME)$")
  message(FATAL_ERROR "usage: cmake -DPROGRAM=<file> -DQT=NONE|SOME -P qt_libraries.cmake")
endif()
execute_process(COMMAND ldd "${PROGRAM}" OUTPUT_VARIABLE listed ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT listed MATCHES "libc\\.so")
  message(FATAL_ERROR "ldd ${PROGRAM} (status ${rc}) lists no C library:\n${listed}${err}")
endif()
string(REGEX MATCHALL "libQt[^ \t\n]*" qt "${listed}")
list(LENGTH qt n)
if(QT STREQUAL "NONE" AND n GREATER 0)
  list(JOIN qt "\n  " qt)
  message(FATAL_ERROR "${PROGRAM} loads Qt:\n  ${qt}")
elseif(QT STREQUAL "SOME" AND n EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} loads no Qt library:\n${listed}")
endif()
string(REGEX MATCHALL "\n" lines "${listed}")
list(LENGTH lines count)
message(STATUS "${PROGRAM}: ${count} libraries, ${n} of Qt")
