# A small log's run is mostly start-up, and loading libre2 (with abseil, where
# RE2 needs it) and libstdc++ with their relocations is much of it: where it
# links, the program takes them statically. Whether it links is tried here
# with a small program, not assumed. Debian 12's libre2.a stands alone;
# Debian 13's needs abseil's archives, dozens of them, which pkg-config names.
# So libre2.a is tried alone, then with the archives of what pkg-config lists
# for a static link; where neither links, RE2 and libstdc++ are linked shared.
# The two go together: a shared libre2 loads the shared C++ library anyway,
# and a static copy beside it would only add to the start-up. Sanitizer
# builds keep both shared, since the sanitizer runtimes replace operator new
# in the shared C++ library.
#
# Sets LOGREPORT_RE2 (what to link for RE2) and LOGREPORT_STATIC_LIBSTDCXX.
# -DLOGREPORT_STATIC_LINKS=OFF skips these trials and libdw's
# (report/stack/CMakeLists.txt) and links every library shared: the Debian
# package does, so that a security update of a library reaches the tool.

include(CheckCXXSourceCompiles)
include(CMakePushCheckState)

option(LOGREPORT_STATIC_LINKS "Link RE2, libstdc++ and libdw statically where a trial link shows that it works" ON)
set(LOGREPORT_RE2 PkgConfig::RE2)
set(LOGREPORT_STATIC_LIBSTDCXX OFF)

if(NOT LOGREPORT_STATIC_LINKS)
  message(STATUS "RE2, libstdc++ and libdw: shared (LOGREPORT_STATIC_LINKS=OFF)")
elseif(NOT LOGREPORT_SANITIZE)
  set(_trial [[
    #include <re2/re2.h>
    int main(int argc, char** argv) {
      re2::RE2 pattern(argv[0], re2::RE2::Quiet);
      return re2::RE2::PartialMatch(argc > 1 ? argv[1] : "", pattern) ? 0 : 1;
    }]])
  # RE2 and what it needs, as archives in one group (their order then does
  # not matter); the system's own libraries (atomic, rt) stay as they are.
  set(_archives "")
  set(_system "")
  foreach(_name IN LISTS RE2_STATIC_LIBRARIES)
    if(_name STREQUAL "re2" OR _name MATCHES "^absl_")
      list(APPEND _archives -l${_name})
    else()
      list(APPEND _system -l${_name})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES _archives)
  list(REMOVE_DUPLICATES _system)
  set(_re2_with_deps -Wl,-Bstatic -Wl,--start-group ${_archives} -Wl,--end-group -Wl,-Bdynamic
                     ${_system} Threads::Threads)

  cmake_push_check_state(RESET)
  set(CMAKE_REQUIRED_QUIET ON)
  set(CMAKE_REQUIRED_INCLUDES ${RE2_INCLUDE_DIRS})
  set(CMAKE_REQUIRED_LINK_OPTIONS -static-libstdc++)
  find_library(LOGREPORT_RE2_STATIC NAMES libre2.a)
  if(LOGREPORT_RE2_STATIC)
    set(CMAKE_REQUIRED_LIBRARIES ${LOGREPORT_RE2_STATIC} Threads::Threads)
    check_cxx_source_compiles("${_trial}" LOGREPORT_STATIC_RE2_LINKS)
  endif()
  if(NOT LOGREPORT_STATIC_RE2_LINKS AND _archives)
    set(CMAKE_REQUIRED_LIBRARIES ${_re2_with_deps})
    check_cxx_source_compiles("${_trial}" LOGREPORT_STATIC_RE2_DEPS_LINK)
  endif()
  cmake_pop_check_state()

  if(LOGREPORT_STATIC_RE2_LINKS)
    set(LOGREPORT_RE2 ${LOGREPORT_RE2_STATIC} Threads::Threads)
    set(LOGREPORT_STATIC_LIBSTDCXX ON)
    set(_how "libre2.a")
  elseif(LOGREPORT_STATIC_RE2_DEPS_LINK)
    set(LOGREPORT_RE2 ${_re2_with_deps})
    set(LOGREPORT_STATIC_LIBSTDCXX ON)
    set(_how "libre2.a with the archives it needs")
  else()
    set(_how "shared, as no static link works here")
  endif()
  message(STATUS "RE2 and libstdc++: ${_how}")
endif()
