# Libraries and test programs compile as unity builds: batches of sources in
# one unit each, so GoogleTest, nlohmann-json and Beast are parsed and
# instantiated once a batch instead of once a file (at -O0 with the
# sanitizers, most of a unit's time). File-scope helpers of a file then share
# a unit with those of the other files of its target, so two files must not
# both define one name there: a helper both need moves to a shared header
# (common/base/text.h and the like), a name that means something else in each
# gets a more specific one, a test file opens a namespace of its own named
# after the file (namespace kelo::foo_test { in place of namespace kelo {), or
# a file is listed in KELO_UNITY_APART and compiles on its own.
# -DKELO_UNITY_BATCH=0 puts each target in one unit (shows every clash at
# once); -DKELO_UNITY=OFF compiles file by file.
option(KELO_UNITY "Compile libraries and test programs in batches of sources" ON)
set(KELO_UNITY_BATCH 8 CACHE STRING "Sources per unit of a target (0: all in one)")
# Sources kept out of the batches, from the top of the repository, one a line.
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
