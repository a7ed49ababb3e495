# cmake/install.cmake — what `make install` puts where (GNUInstallDirs), and the Debian packages
# CPack builds from it: zantcomm, and zantcomm-host where the build has the receiver.

# Whoever answers for the packages; a release sets its own with -DZANTCOMM_MAINTAINER=...
set(ZANTCOMM_MAINTAINER "zantcomm maintainers <maintainers@zantcomm.example>" CACHE STRING
    "the Debian packages' maintainer, as NAME <ADDRESS>")

# Debian's copyright file in its machine-readable form, the licence's text indented as a field's.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
string(REGEX REPLACE "\n+$" "" licence "${licence}")
string(REGEX REPLACE "^MIT License\n\n" "" licence "${licence}")
string(REGEX REPLACE "\n\n" "\n.\n" licence "${licence}")
string(REGEX REPLACE "\n" "\n " LICENSE_TEXT " ${licence}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright.in ${PROJECT_BINARY_DIR}/package/copyright @ONLY)

# Every installed program resolves its symbols at the start (BIND_NOW) and keeps its relocations
# read-only after that (RELRO), whatever flags the packager gave.
foreach(program zantcomm zantcomm-host)
  if(TARGET ${program})
    target_link_options(${program} PRIVATE -Wl,-z,relro -Wl,-z,now)
  endif()
endforeach()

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
  # Debian wants doc/PACKAGE/copyright and, for a package of its own upstream, changelog.gz.
  install(FILES ${PROJECT_BINARY_DIR}/package/copyright DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${program}
          COMPONENT ${component})
  configure_file(${PROJECT_SOURCE_DIR}/packaging/${program}/changelog.in ${PROJECT_BINARY_DIR}/package/${program}/changelog @ONLY)
  set(changelog ${PROJECT_BINARY_DIR}/package/${program}/changelog.gz)
  add_custom_command(OUTPUT ${changelog}
    COMMAND ${GZIP_PROGRAM} -9 -n -c ${PROJECT_BINARY_DIR}/package/${program}/changelog > ${changelog}
    DEPENDS ${PROJECT_BINARY_DIR}/package/${program}/changelog VERBATIM)
  add_custom_target(changelog_${program} ALL DEPENDS ${changelog})
  install(FILES ${changelog} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${program} COMPONENT ${component})
endforeach()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/demo/ DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/zantcomm/examples
        COMPONENT program PATTERN ".git*" EXCLUDE)

# The receiver as a service: the units where systemd looks for a package's, the configuration
# and the logrotate file (conffiles), the maintainer scripts that make its user and folder; an example configuration
# for a second instance beside the docs.
if(TARGET zantcomm-host)
  set(ZANTCOMM_HOST_PACKAGING ${PROJECT_SOURCE_DIR}/packaging/zantcomm-host)
  # /lib, not /usr/lib, for a package: dpkg on Debian 12 does not yet know the two are one folder.
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(unit_dir /lib/systemd/system)
  else()
    set(unit_dir lib/systemd/system)
  endif()
  set(ZANTCOMM_SYSTEMD_UNIT_DIR ${unit_dir} CACHE PATH "where the package puts its systemd units")
  install(FILES ${ZANTCOMM_HOST_PACKAGING}/zantcomm-host.service ${ZANTCOMM_HOST_PACKAGING}/zantcomm-host@.service
          DESTINATION ${ZANTCOMM_SYSTEMD_UNIT_DIR} COMPONENT host)
  install(FILES ${ZANTCOMM_HOST_PACKAGING}/zantcomm-host.conf DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/zantcomm-host COMPONENT host)
  install(FILES ${ZANTCOMM_HOST_PACKAGING}/zantcomm-host.logrotate DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d
          RENAME zantcomm-host COMPONENT host)
  install(FILES ${ZANTCOMM_HOST_PACKAGING}/zantcomm-host.conf ${ZANTCOMM_HOST_PACKAGING}/zantcomm-host.service
                ${ZANTCOMM_HOST_PACKAGING}/zantcomm-host@.service
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/zantcomm-host/examples COMPONENT host)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/zantcomm-host COMPONENT host)
  file(WRITE ${PROJECT_BINARY_DIR}/package/zantcomm-host/conffiles "/etc/zantcomm-host/zantcomm-host.conf\n/etc/logrotate.d/zantcomm-host\n")
  set(CPACK_DEBIAN_HOST_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/package/zantcomm-host/conffiles
      ${ZANTCOMM_HOST_PACKAGING}/postinst ${ZANTCOMM_HOST_PACKAGING}/prerm ${ZANTCOMM_HOST_PACKAGING}/postrm)
  set(CPACK_DEBIAN_HOST_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_DEBIAN_HOST_PACKAGE_DEPENDS "adduser")
endif()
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
set(CPACK_PACKAGE_CONTACT "${ZANTCOMM_MAINTAINER}")
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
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
"receiver of zantcomm's claims, for the carrier
zantcomm-host takes calls over TCP or TLS, speaks the frame protocol as the
carrier's host does, and stores every claim it acknowledges in SQLite
before its ACK leaves.")
set(CPACK_DEBIAN_HOST_PACKAGE_SECTION net)
include(CPack)
