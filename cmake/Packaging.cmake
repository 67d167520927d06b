# Installation: the binary, its man page and its documentation in the places
# a Debian user looks for them. The Debian package is built from debian/ by
# dpkg-buildpackage (scripts/package.sh), which installs through these rules.
include(GNUInstallDirs)

configure_file(${PROJECT_SOURCE_DIR}/docs/logreport.1
               ${CMAKE_BINARY_DIR}/logreport.1 @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/logreport.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
