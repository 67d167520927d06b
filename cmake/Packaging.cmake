# Installation and the Debian package: the binary, its man page and its
# documentation in the places a Debian user looks for them.
include(GNUInstallDirs)

configure_file(${PROJECT_SOURCE_DIR}/docs/logreport.1
               ${CMAKE_BINARY_DIR}/logreport.1 @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/logreport.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME logreport)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "logreport developers <logreport@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "send a log file to Sentry as one message event")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "logreport reads a text log file and sends its whole contents as one\nmessage event to the Sentry project named by SENTRY_DSN, then waits at\nmost five seconds for delivery.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Depends computed from the binary's shared libraries by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES OFF)
# A cross build is packaged for the machine it runs on (CPack would name the
# build machine's architecture).
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
endif()
include(CPack)
