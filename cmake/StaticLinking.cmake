# A small log's run is mostly start-up, and loading libre2 and libstdc++ with
# their relocations is a tenth of it: where it links, the program takes both
# statically. Whether it links is tried here with a small program, not
# assumed: Debian 12's libre2.a stands alone, Debian 13's needs abseil's
# archives, which the program would then carry in their dozens; there RE2 and
# libstdc++ are linked shared. The two go together: a shared libre2 loads the
# shared C++ library anyway, and a static copy beside it would only add to
# the start-up. Sanitizer builds keep both shared, since the sanitizer
# runtimes replace operator new in the shared C++ library.
#
# Sets LOGREPORT_RE2 (what to link for RE2) and LOGREPORT_STATIC_LIBSTDCXX.

include(CheckCXXSourceCompiles)
include(CMakePushCheckState)

set(LOGREPORT_RE2 PkgConfig::RE2)
set(LOGREPORT_STATIC_LIBSTDCXX OFF)

if(NOT LOGREPORT_SANITIZE)
  find_library(LOGREPORT_RE2_STATIC NAMES libre2.a)

  cmake_push_check_state(RESET)
  set(CMAKE_REQUIRED_QUIET ON)
  set(CMAKE_REQUIRED_INCLUDES ${RE2_INCLUDE_DIRS})
  if(LOGREPORT_RE2_STATIC)
    set(CMAKE_REQUIRED_LIBRARIES ${LOGREPORT_RE2_STATIC} Threads::Threads)
    set(CMAKE_REQUIRED_LINK_OPTIONS -static-libstdc++)
    check_cxx_source_compiles([[
      #include <re2/re2.h>
      int main(int argc, char** argv) {
        re2::RE2 pattern(argv[0], re2::RE2::Quiet);
        return re2::RE2::PartialMatch(argc > 1 ? argv[1] : "", pattern) ? 0 : 1;
      }]] LOGREPORT_STATIC_RE2_LINKS)
  endif()
  cmake_pop_check_state()

  if(LOGREPORT_STATIC_RE2_LINKS)
    set(LOGREPORT_RE2 ${LOGREPORT_RE2_STATIC} Threads::Threads)
    set(LOGREPORT_STATIC_LIBSTDCXX ON)
  endif()
  message(STATUS "RE2 and libstdc++ linked statically: ${LOGREPORT_STATIC_LIBSTDCXX}")
endif()
