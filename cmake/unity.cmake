# Test programs compile as unity builds: batches of sources in one unit each,
# so GoogleTest, nlohmann-json and Beast are parsed and instantiated once a
# batch instead of once a file (at -O0 with the sanitizers, most of a test
# unit's time). File-scope helpers of a test file then share a unit with those
# of the other files of its program, so two files must not both define one
# name there: the second opens a namespace of its own, named after the file
# (namespace kelo::foo_test { in place of namespace kelo {), or is listed in
# KELO_UNITY_APART and compiles on its own.
# -DKELO_UNITY_BATCH=0 puts each test program in one unit (shows every clash
# at once); -DKELO_UNITY=OFF compiles file by file.
option(KELO_UNITY "Compile test programs in batches of sources" ON)
set(KELO_UNITY_BATCH 8 CACHE STRING "Sources per unit of a test program (0: all in one)")
# Test sources kept out of the batches, from the top of the repository, one a line.
set(KELO_UNITY_APART)

function(kelo_unity target)
  if(NOT KELO_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KELO_UNITY_BATCH})
  list(TRANSFORM KELO_UNITY_APART PREPEND ${PROJECT_SOURCE_DIR}/ OUTPUT_VARIABLE apart)
  if(apart)
    set_source_files_properties(${apart} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
endfunction()
