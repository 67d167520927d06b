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
