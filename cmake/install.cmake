# cmake/install.cmake — what `make install` puts where (GNUInstallDirs), and the Debian packages
# CPack builds from it: zantcomm, and zantcomm-host where the build has the receiver.

# Each program with its manual page, gzipped as Debian ships them; a page whose program this
# build does not make is left out.
set(ZANTCOMM_PROGRAMS zantcomm zantcomm-host)
set(ZANTCOMM_COMPONENT_zantcomm program)
set(ZANTCOMM_COMPONENT_zantcomm-host host)
find_program(GZIP_PROGRAM gzip REQUIRED)
set(installed_components)
foreach(program ${ZANTCOMM_PROGRAMS})
  if(NOT TARGET ${program})
    continue()
  endif()
  set(component ${ZANTCOMM_COMPONENT_${program}})
  list(APPEND installed_components ${component})
  install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component})
  set(page ${PROJECT_SOURCE_DIR}/man/${program}.1)
  if(EXISTS ${page})
    set(gzipped ${PROJECT_BINARY_DIR}/man/${program}.1.gz)
    add_custom_command(OUTPUT ${gzipped}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND ${GZIP_PROGRAM} -9 -n -c ${page} > ${gzipped}
      DEPENDS ${page} VERBATIM)
    add_custom_target(man_${program} ALL DEPENDS ${gzipped})
    install(FILES ${gzipped} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
  endif()
  # Debian wants the licence as doc/PACKAGE/copyright in every package.
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${program}
          RENAME copyright COMPONENT ${component})
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/zantcomm
        COMPONENT program)
# Nightly sending: a systemd service and timer pair and a crontab line, to copy.
install(FILES ${PROJECT_SOURCE_DIR}/examples/nightly/zantcomm-nightly.service
              ${PROJECT_SOURCE_DIR}/examples/nightly/zantcomm-nightly.timer
              ${PROJECT_SOURCE_DIR}/examples/nightly/crontab
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/zantcomm/examples COMPONENT program)
# The program's OpenSSL, loaded only by the runs that need it, in the package's private folder:
# the binary finds it there from its own place, under any prefix.
if(TARGET zantcomm)
  install(TARGETS zantcomm_tls_module LIBRARY DESTINATION ${ZANTCOMM_MODULE_DIR} COMPONENT program)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zantcomm)
set(CPACK_PACKAGE_VENDOR "zantcomm")
set(CPACK_PACKAGE_CONTACT "zantcomm maintainers <zantcomm@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)   # the symbols stay in the build, as Debian keeps them apart
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)   # the libraries' packages, found by dpkg-shlibdeps
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${installed_components})
set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME zantcomm)
set(CPACK_DEBIAN_PROGRAM_DESCRIPTION
"sends a claims file to the carrier through a Hayes modem
zantcomm reads ZANTCOMM.CFG, programs a serial port (a tty, an RFC 2217
port server, or a built-in modem that dials over TCP or TLS), sends the
claims file line by line as 112-byte frames under ACK/NAK, and shows it
all in a pop-up text window on the terminal.")
set(CPACK_DEBIAN_HOST_PACKAGE_NAME zantcomm-host)
set(CPACK_DEBIAN_HOST_DESCRIPTION
"the carrier's receiver for zantcomm's claims
zantcomm-host takes calls over TCP or TLS, speaks the frame protocol as the
carrier's host does, and stores every claim it acknowledges in SQLite
before its ACK leaves.")
set(CPACK_DEBIAN_HOST_PACKAGE_SECTION net)
include(CPack)
