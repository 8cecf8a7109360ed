# One CTest entry per GoogleTest suite of a test program, found when ctest
# starts (as gtest_discover_tests' PRE_TEST mode does, but a suite an entry):
# a sanitizer-built test process costs about a second to start, and a suite
# in one process pays it once instead of once a case. An entry is named
# <program>.<Suite> and runs the suite with --gtest_filter.
#
#   kelo_gtest_suites(<target> [TIMEOUT <seconds>])
function(kelo_gtest_suites target)
  cmake_parse_arguments(arg "" "TIMEOUT" "" ${ARGN})
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 1200)
  endif()
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(exe \"$<TARGET_FILE:${target}>\")
set(list_file \"${list_file}\")
if(NOT EXISTS \"\${exe}\")
  add_test(${target}_NOT_BUILT \"${target}_NOT_BUILT\")
  return()
endif()
if(NOT EXISTS \"\${list_file}\" OR \"\${exe}\" IS_NEWER_THAN \"\${list_file}\")
  execute_process(COMMAND \"\${exe}\" --gtest_list_tests
                  WORKING_DIRECTORY \"${CMAKE_CURRENT_BINARY_DIR}\"
                  OUTPUT_VARIABLE listing RESULT_VARIABLE rc TIMEOUT 60)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR \"${target} --gtest_list_tests failed (\${rc}):\\n\${listing}\")
  endif()
  set(body \"\")
  string(REPLACE \"\\n\" \";\" lines \"\${listing}\")
  foreach(line IN LISTS lines)
    # Suite lines are the unindented ones, \"Suite.\" or \"Prefix/Suite/0.  # TypeParam = …\".
    string(REGEX REPLACE \" +#.*\" \"\" line \"\${line}\")
    if(NOT line MATCHES \"^([^ ]+)\\\\.$\")
      continue()
    endif()
    set(suite \"\${CMAKE_MATCH_1}\")
    if(suite MATCHES \"^DISABLED_\")
      continue()
    endif()
    string(APPEND body \"add_test([=[${target}.\${suite}]=] [=[\${exe}]=] [=[--gtest_filter=\${suite}.*]=])\\n\")
    string(APPEND body \"set_tests_properties([=[${target}.\${suite}]=] PROPERTIES TIMEOUT ${arg_TIMEOUT} WORKING_DIRECTORY [=[${CMAKE_CURRENT_BINARY_DIR}]=])\\n\")
  endforeach()
  file(WRITE \"\${list_file}\" \"\${body}\")
endif()
include(\"\${list_file}\")
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
