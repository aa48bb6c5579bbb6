# How the trees are built quickly: less debug information to write and a
# faster linker. Neither changes what the code does; scripts/test.sh builds
# four trees, so every second here counts four times.

# Line tables and function names (-g1) instead of full debug information:
# the sanitizers' and the debugger's backtraces still name files and lines;
# only the local variables are gone. ZOLT_FULL_DEBUG_INFO=ON brings them back
# for a debugging session.
option(ZOLT_FULL_DEBUG_INFO "full debug information (-g) instead of line tables (-g1)" OFF)
if(NOT ZOLT_FULL_DEBUG_INFO)
  foreach(lang C CXX)
    foreach(config DEBUG RELWITHDEBINFO)
      string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_${lang}_FLAGS_${config}
        "${CMAKE_${lang}_FLAGS_${config}}")
    endforeach()
  endforeach()
endif()

# lld links the executables about twice as fast as the GNU linker (package
# lld, installed by scripts/install-deps.sh); without it the default linker.
# Not where the hardening marks the programs ready for control-flow
# protection (cmake/hardening.cmake): that mark is the GNU linker's -z ibt,
# which lld gives only with a warning for each C library object unmarked.
if(ZOLT_HAVE_LINKER_CET_MARKS)
  message(STATUS "control-flow marks: linking with the GNU linker")
else()
  if(CMAKE_VERSION VERSION_GREATER_EQUAL 3.18)
    include(CheckLinkerFlag)
    check_linker_flag(CXX -fuse-ld=lld ZOLT_HAVE_LLD)
  endif()
  if(ZOLT_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  else()
    message(STATUS "ld.lld not found: linking with the default linker")
  endif()
endif()
