# End-to-end tests as CTest entries: one entry per test of a module, each in
# a private network namespace of its own, so that they run side by side
# (ctest -j) and the longest test, not the whole module, bounds a run.
#
# Needs NETNS_RUN (scripts/netns-run) and FEEDRELAY_TESTS_DIR (tests/).

# Seconds an entry may take before CTest ends it: far beyond what any test
# needs on a loaded machine, so that only a hang reaches it.
set(FEEDRELAY_E2E_TIMEOUT 900)

# Tests that keep more than one core busy while they run (valgrind, the
# 1080p clips, two relays one after the other): CTest gives them two slots.
set(FEEDRELAY_E2E_HEAVY
  "^Memcheck\\."
  "1080p"
  "^Fidelity\\.")

# The longest tests (a 90 s outage, many restarts, a minute of refused
# stream headers until their count is logged): CTest starts them first,
# so that a fresh run is not left waiting on one of them at its end. The
# others have no cost of their own, so that on later runs CTest orders them
# by the times it measured.
set(FEEDRELAY_E2E_LONG
  "_for_90_seconds$"
  "^StartsThatNeverComplete\\."
  "^HeaderRefused\\."
  "^Ending\\.test_metrics_are_always_whole")

# Sets OUT true when TEXT matches one of the regular expressions.
function(_feedrelay_matches_any out text)
  set(${out} FALSE PARENT_SCOPE)
  foreach(pattern IN LISTS ARGN)
    if(text MATCHES "${pattern}")
      set(${out} TRUE PARENT_SCOPE)
    endif()
  endforeach()
endfunction()

# feedrelay_e2e_tests(PREFIX MODULE ENVIRONMENT ARG...): an entry named
# PREFIX.MODULE.CLASS.TEST for each test of tests/e2e/test_MODULE.py, run as
# "test_MODULE.py ARG... CLASS.TEST" with the given ENVIRONMENT (a list).
function(feedrelay_e2e_tests prefix module environment)
  set(file ${FEEDRELAY_TESTS_DIR}/e2e/test_${module}.py)
  # A test added to the module shows up as an entry at the next build.
  file(GLOB support CONFIGURE_DEPENDS ${FEEDRELAY_TESTS_DIR}/support/*.py)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file} ${support})
  execute_process(COMMAND /usr/bin/python3 ${FEEDRELAY_TESTS_DIR}/support/list_tests.py ${file}
    OUTPUT_VARIABLE ids ERROR_VARIABLE error RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot list the tests of ${file}: ${error}")
  endif()
  string(STRIP "${ids}" ids)
  string(REPLACE "\n" ";" ids "${ids}")
  foreach(id IN LISTS ids)
    set(name ${prefix}.${module}.${id})
    add_test(NAME ${name} COMMAND ${NETNS_RUN} /usr/bin/python3 ${file} ${ARGN} ${id})
    set(processors 1)
    _feedrelay_matches_any(heavy "${id}" ${FEEDRELAY_E2E_HEAVY})
    if(heavy)
      set(processors 2)
    endif()
    set(cost 0)
    _feedrelay_matches_any(long "${id}" ${FEEDRELAY_E2E_LONG})
    if(long)
      set(cost 100)
    endif()
    set_tests_properties(${name} PROPERTIES
      TIMEOUT ${FEEDRELAY_E2E_TIMEOUT}
      PROCESSORS ${processors}
      COST ${cost}
      # unittest's own skip (a test for another FFmpeg generation) shows as
      # a skip, with its reason, not as a pass.
      SKIP_REGULAR_EXPRESSION "OK \\(skipped="
      FIXTURES_REQUIRED media
      LABELS e2e
      ENVIRONMENT "${environment}")
  endforeach()
endfunction()
