# Records facts about the build into the program: the version-control revision
# (refreshed at every build, so a new commit is seen without re-configuring),
# the module list with the versions of the libraries found here, and the
# tool-chain root that separates our frames from the compiler's own.

set(LOGREPORT_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${LOGREPORT_GENERATED_DIR})

# RE2's pkg-config file carries no real version; the Debian package does.
execute_process(COMMAND dpkg-query -W -f=\${Version} libre2-dev
                OUTPUT_VARIABLE LOGREPORT_RE2_VERSION ERROR_QUIET
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT LOGREPORT_RE2_VERSION)
  set(LOGREPORT_RE2_VERSION ${RE2_VERSION})
endif()

# The tool-chain root tells the tool chain's own code in a stack (the C++
# library's headers, inlined into ours) from the application's: the directory
# that holds the C++ library's header tree, /usr/include for
# /usr/include/c++/12. Not the compiler's prefix (/usr): a program built
# under /usr/src or /usr/local would then lose its own frames to it.
set(LOGREPORT_TOOLCHAIN_ROOT "")
foreach(_dir IN LISTS CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
  cmake_path(SET _dir NORMALIZE "${_dir}")
  if(_dir MATCHES "^(/.*)/c\\+\\+/[^/]+/?$")
    set(LOGREPORT_TOOLCHAIN_ROOT "${CMAKE_MATCH_1}")
    break()
  endif()
endforeach()
if(NOT LOGREPORT_TOOLCHAIN_ROOT)
  # A compiler that names no such directory: the prefix it is installed in.
  get_filename_component(_compiler_real ${CMAKE_CXX_COMPILER} REALPATH)
  get_filename_component(_compiler_bin ${_compiler_real} DIRECTORY)
  get_filename_component(LOGREPORT_TOOLCHAIN_ROOT ${_compiler_bin} DIRECTORY)
endif()

# clang reaches GCC's C++ library through GCC's installation, as
# /usr/lib/gcc/x86_64-linux-gnu/12/../../../../include/c++/12, and writes that
# form into the debug info, which the cleaned root above does not begin. Its
# debug info is given the cleaned form of the search directories instead.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -E -x c++ -v /dev/null
                OUTPUT_QUIET ERROR_VARIABLE _search RESULT_VARIABLE _search_status)
if(_search_status EQUAL 0 AND _search MATCHES "search starts here:\n(.*)End of search list")
  string(REGEX MATCHALL "[^\n]+" _search_dirs "${CMAKE_MATCH_1}")
  set(_mapped "")
  foreach(_dir IN LISTS _search_dirs)
    string(STRIP "${_dir}" _dir)
    # The part up to the last "..": /usr/lib/gcc/x86_64-linux-gnu/12/../../../..
    if(NOT _dir MATCHES "^(/.*/\\.\\.)(/|$)")
      continue()
    endif()
    set(_raw "${CMAKE_MATCH_1}")
    if(NOT _raw IN_LIST _mapped)
      list(APPEND _mapped "${_raw}")
      cmake_path(SET _clean NORMALIZE "${_raw}")
      string(REGEX REPLACE "(.)/$" "\\1" _clean "${_clean}")
      add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:-fdebug-prefix-map=${_raw}=${_clean}>")
    endif()
  endforeach()
endif()

# The C++ library is GCC's, whichever compiler builds: its version is that of
# the GCC installation in use, which clang names by its major version alone
# (/usr/lib/gcc/x86_64-linux-gnu/12); that GCC's own compiler gives the full
# one.
set(LOGREPORT_GCC_VERSION ${CMAKE_CXX_COMPILER_VERSION})
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so
                  OUTPUT_VARIABLE _libstdcxx OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  cmake_path(GET _libstdcxx PARENT_PATH _gcc_dir)
  cmake_path(GET _gcc_dir FILENAME _gcc_major)
  if(_gcc_major MATCHES "^[0-9]+$")
    set(LOGREPORT_GCC_VERSION ${_gcc_major})
    find_program(LOGREPORT_GXX NAMES g++-${_gcc_major})
    if(LOGREPORT_GXX)
      execute_process(COMMAND ${LOGREPORT_GXX} -dumpfullversion
                      OUTPUT_VARIABLE _full OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(_full MATCHES "^${_gcc_major}\\.")
        set(LOGREPORT_GCC_VERSION ${_full})
      endif()
    endif()
  endif()
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_modules.cc.in
               ${LOGREPORT_GENERATED_DIR}/build_modules.cc @ONLY)

add_custom_target(record_revision
  COMMAND ${CMAKE_COMMAND}
          -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
          -DOUTPUT=${LOGREPORT_GENERATED_DIR}/build_revision.cc
          -P ${CMAKE_CURRENT_LIST_DIR}/RecordRevision.cmake
  BYPRODUCTS ${LOGREPORT_GENERATED_DIR}/build_revision.cc
  COMMENT "Recording the source revision"
  VERBATIM)
