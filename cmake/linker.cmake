# Links with lld where the compiler can use it: GNU ld spends about three times
# the CPU (and twice the time) of lld on each sanitizer-built test program, a
# quarter of a gigabyte apiece. KELO_LINKER=default keeps the toolchain's own.
set(KELO_LINKER "lld" CACHE STRING "Linker for every program: lld (when usable) or default")
if(KELO_LINKER STREQUAL "lld")
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld KELO_HAVE_LLD)
  if(KELO_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# Sanitizer builds link their programs at a fixed address: the sanitizers'
# per-check records hold millions of pointers, which a position-independent
# program relocates at every start, in each of the thousand test processes.
if(KELO_SANITIZE)
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()
