# Installation and the Debian package.
#
# cmake --install (make install) puts bin/tubran, share/tubran/TUBRAN.COM and
# the manual page share/man/man1/tubran.1 under the prefix; make package
# builds the .deb with CPack in a build of its own (Release, no tests; see
# the Makefile).  The manual page is docs/tubran.1.in with the version put
# in; TUBRAN_COMPRESS_MAN_PAGE installs it gzipped, as a Debian package
# carries it.
option(TUBRAN_COMPRESS_MAN_PAGE "Install the manual page gzipped (tubran.1.gz)" OFF)

set(TUBRAN_MAN_PAGE ${CMAKE_BINARY_DIR}/man/tubran.1)
configure_file(${CMAKE_SOURCE_DIR}/docs/tubran.1.in ${TUBRAN_MAN_PAGE} @ONLY)
if(TUBRAN_COMPRESS_MAN_PAGE)
  find_program(GZIP_PROGRAM gzip REQUIRED)
  add_custom_command(OUTPUT ${TUBRAN_MAN_PAGE}.gz
    COMMAND ${GZIP_PROGRAM} -9 -n -c ${TUBRAN_MAN_PAGE} > ${TUBRAN_MAN_PAGE}.gz
    DEPENDS ${TUBRAN_MAN_PAGE}
    COMMENT "Compressing the manual page")
  add_custom_target(tubran_man_page ALL DEPENDS ${TUBRAN_MAN_PAGE}.gz)
  install(FILES ${TUBRAN_MAN_PAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  install(FILES ${TUBRAN_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

install(TARGETS tubran RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The readers of disk images and archives, where the program looks for them
# (beside itself, then ../lib/tubran/modules).  A directory below
# lib/tubran, as the module is no library for the dynamic linker: the
# package then needs no ldconfig call, and no maintainer script at all.
install(TARGETS tubran_container_module LIBRARY DESTINATION lib/tubran/modules)
if(TUBRAN_DOS_BUILD)
  install(FILES ${CMAKE_BINARY_DIR}/dos/TUBRAN.COM DESTINATION ${CMAKE_INSTALL_DATADIR}/tubran)
endif()

if(BUILD_TESTING)
  # The manual page passes man's own warnings check.
  add_test(NAME manpage COMMAND ${CMAKE_SOURCE_DIR}/tests/packaging/check-man-page.sh ${TUBRAN_MAN_PAGE})
  # make install DESTDIR=... PREFIX=... from this build into a scratch root.
  add_test(NAME install
    COMMAND ${CMAKE_SOURCE_DIR}/tests/packaging/check-install.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}
            ${CMAKE_BINARY_DIR}/install-check ${PROJECT_VERSION})
  # The README's table of DOS options names what the program's help names.
  add_test(NAME readme.dos-options
    COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/packaging/check-readme-options.py
            ${CMAKE_SOURCE_DIR}/README.md $<TARGET_FILE:tubran>)
endif()

# ---- The Debian package -----------------------------------------------------
set(TUBRAN_PACKAGE_MAINTAINER "Dorvamantix team <dorvamantix@example.org>"
  CACHE STRING "The Maintainer field of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tubran)
set(CPACK_PACKAGE_VENDOR "Dorvamantix")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${TUBRAN_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "virus scanner and remover for MS-DOS programs")
set(CPACK_PACKAGE_DESCRIPTION
  "Dorvamantix (tubran) checks MS-DOS programs for a fixed set of DOS file
viruses and, with /KILL, disinfects them in place.  The Linux program maps
host directories as DOS drives; the package also carries the real DOS
program, TUBRAN.COM, for MS-DOS or DOSBox.  Its texts are Hungarian.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TUBRAN_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends from the libraries that bin/tubran links (dpkg-shlibdeps, dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS dosbox)
include(CPack)
