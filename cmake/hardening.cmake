# Hardened code generation: the flags Debian's dpkg-buildflags gives with
# DEB_BUILD_MAINT_OPTIONS=hardening=+all, written here so that every build of
# the daemon has them (the release, the package and the test builds), not only
# one made through dpkg-buildflags. The daemon runs as root and parses HTTP,
# DNS, TLS and JSON from the network and files from disk.
#
#   stack protector    -fstack-protector-strong
#   fortify            -D_FORTIFY_SOURCE=2 (needs optimisation: optimised builds only)
#   format             -Wformat (the project's -Wformat=2 holds it) -Werror=format-security
#   stack clash        -fstack-clash-protection
#   branch protection  -fcf-protection (x86), -mbranch-protection=standard (arm64)
#   relro, bindnow     -Wl,-z,relro -Wl,-z,now
#   pie                position-independent executables
#
# The sanitizer and fuzz builds leave them out: the sanitizers bring their own
# checks and their runtimes take the place of the fortified functions.
# ZOLT_HARDENING=OFF builds without them (to measure what they cost).
# tests/packaging_test.sh compares these with dpkg-buildflags and runs
# hardening-check on the packaged binary.

option(ZOLT_HARDENING "build with the hardening flags of dpkg-buildflags (hardening=+all)" ON)
# ZOLT_HARDENED: every flag is in, fortify too (the package's build)
set(ZOLT_HARDENED OFF)

if(ZOLT_HARDENING AND ZOLT_SANITIZE STREQUAL "" AND NOT ZOLT_FUZZ)
  include(CheckCXXCompilerFlag)
  include(CheckCXXSourceCompiles)

  # no -Wformat of its own: given after the project's -Wformat=2, it would
  # lower it to -Wformat=1
  add_compile_options(-fstack-protector-strong -Werror=format-security)
  if(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release|MinSizeRel)$")
    # -U first: a compiler that defines it by default would warn of a redefinition
    add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
    set(ZOLT_HARDENED ON)
  endif()

  check_cxx_compiler_flag(-fstack-clash-protection ZOLT_HAVE_STACK_CLASH_PROTECTION)
  if(ZOLT_HAVE_STACK_CLASH_PROTECTION)
    add_compile_options(-fstack-clash-protection)
  endif()

  check_cxx_compiler_flag(-fcf-protection ZOLT_HAVE_CF_PROTECTION)
  check_cxx_compiler_flag(-mbranch-protection=standard ZOLT_HAVE_BRANCH_PROTECTION)
  if(ZOLT_HAVE_CF_PROTECTION)
    add_compile_options(-fcf-protection)
    # The linker marks a program shadow-stack and indirect-branch ready only
    # when every object linked into it is marked. The daemon's objects, gcc's
    # start files and its static libstdc++ and libgcc are; Debian 12's C
    # library objects linked into every program (Scrt1.o, crti.o, crtn.o,
    # pthread_atfork of libc_nonshared.a) are not, so the program would carry
    # no mark at all: it is set here. Their code is plain calls and returns
    # (sound under a shadow stack); _init and _fini begin without an
    # end-branch instruction, which only a loader enforcing indirect-branch
    # tracking would refuse, and Linux enforces none for user programs.
    set(CMAKE_REQUIRED_LINK_OPTIONS -fcf-protection -Wl,-z,ibt -Wl,-z,shstk)
    check_cxx_source_compiles("int main() { return 0; }" ZOLT_HAVE_LINKER_CET_MARKS)
    unset(CMAKE_REQUIRED_LINK_OPTIONS)
    if(ZOLT_HAVE_LINKER_CET_MARKS)
      add_link_options(-Wl,-z,ibt -Wl,-z,shstk)
    endif()
  elseif(ZOLT_HAVE_BRANCH_PROTECTION)
    add_compile_options(-mbranch-protection=standard)
  endif()

  add_link_options(-Wl,-z,relro -Wl,-z,now)

  # Position-independent executables, as dpkg-buildflags makes them where the
  # compiler does not by default: every object -fPIE (the static libraries
  # are linked into executables only; CMake's own switch would build those
  # -fPIC, whose code assumes its global symbols may be interposed), -pie.
  set(CMAKE_REQUIRED_FLAGS -fPIE)
  set(CMAKE_REQUIRED_LINK_OPTIONS -pie)
  check_cxx_source_compiles("int main() { return 0; }" ZOLT_HAVE_PIE)
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(ZOLT_HAVE_PIE)
    add_compile_options(-fPIE)
    add_link_options(-pie)
  endif()
endif()
