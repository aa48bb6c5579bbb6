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

# The test programs are built in batches of source files compiled as one
# (unity builds): each test file parses GoogleTest and the standard headers
# and emits the same inline code again, which is most of its compile time;
# eight files at a time cost about a third of eight files one by one. The
# files' own names stay apart (a name local to one test file is not used in
# another). ZOLT_UNITY_BUILD=OFF compiles them one by one.
option(ZOLT_UNITY_BUILD "compile the test programs' files in batches" ON)
set(ZOLT_UNITY_BATCH_SIZE 8 CACHE STRING "source files per batch of a unity build")
function(zolt_unity_build target)
  if(ZOLT_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
      UNITY_BUILD_BATCH_SIZE ${ZOLT_UNITY_BATCH_SIZE})
    # a fixture in a file's anonymous namespace is a test's base: fine in one
    # file, which the batch file includes rather than compiles
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

# The libraries are built in batches too in the sanitizer and fuzz trees,
# where parsing the same headers again for every file is most of the time
# (the ASan+UBSan tree's libraries: a third of the CPU time file by file);
# the shipped tree compiles them file by file, as it always did. So a name
# local to one library file must not be used by another either (a sanitizer
# build says so at once).
# `alone`: files that stay out of the batches because a test build of the
# daemon compiles its own copy of them (each must stay an object of its own,
# or the library's copy would come along with the batch that holds it).
function(zolt_unity_library target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "ALONE")
  if(ZOLT_UNITY_BUILD AND (NOT ZOLT_SANITIZE STREQUAL "" OR ZOLT_FUZZ))
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
      UNITY_BUILD_BATCH_SIZE ${ZOLT_UNITY_BATCH_SIZE})
    if(arg_ALONE)
      set_source_files_properties(${arg_ALONE} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endif()
endfunction()
