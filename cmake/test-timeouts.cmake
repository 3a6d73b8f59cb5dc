# Every test has a timeout, so a test that hangs fails in seconds under its own name
# instead of holding CI until the job is killed.
#
# The GoogleTest cases of every folder get SINUVO_TEST_TIMEOUT seconds each unless the
# call gives its own (`PROPERTIES TIMEOUT 120` for tests that drive real clients), and
# their listing at build time gets SINUVO_DISCOVERY_TIMEOUT unless the call gives its own:
# a sanitizer-built test program on a loaded two-core machine takes more than CMake's 5 s
# to list its cases. Tests added with plain add_test() get the test presets' timeout.
set(SINUVO_TEST_TIMEOUT 30 CACHE STRING "Seconds a discovered GoogleTest case may run")
set(SINUVO_DISCOVERY_TIMEOUT 60 CACHE STRING "Seconds a test program may take to list its cases")

# Wraps CMake's own gtest_discover_tests (kept by CMake as _gtest_discover_tests).
function(gtest_discover_tests target)
  set(args ${ARGN})
  if(NOT "DISCOVERY_TIMEOUT" IN_LIST args)
    list(APPEND args DISCOVERY_TIMEOUT ${SINUVO_DISCOVERY_TIMEOUT})
  endif()
  if(NOT "TIMEOUT" IN_LIST args)
    list(FIND args PROPERTIES at)
    if(at EQUAL -1)
      list(APPEND args PROPERTIES TIMEOUT ${SINUVO_TEST_TIMEOUT})
    else()
      math(EXPR at "${at} + 1")
      list(INSERT args ${at} TIMEOUT ${SINUVO_TEST_TIMEOUT})
    endif()
  endif()
  _gtest_discover_tests(${target} ${args})
endfunction()
