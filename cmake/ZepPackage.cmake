# Packages of what cmake/ZepInstall.cmake installs: on Linux a .tar.gz (any prefix) and one
# Debian package per group of components below (under /usr), on Windows a .zip, the bundle a
# Windows host is built against. `make package` builds them with the release presets into
# build/packages; cmake/ZepDebFinish.cmake then checks every .deb with lintian.
set(CPACK_PACKAGE_NAME zepcc62a)
set(CPACK_PACKAGE_VENDOR "ZEPCC62A maintainers")
set(CPACK_PACKAGE_CONTACT "ZEPCC62A maintainers <maintainers@zepcc62a.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "LU 6.2 (APPC) transport module of the channel layer")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES OFF) # the install rules strip, keeping the debugging information apart

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME zepcc62a-${PROJECT_VERSION}-win32)
  include(CPack)
  return()
endif()

set(CPACK_GENERATOR TGZ DEB)
set(CPACK_PACKAGE_FILE_NAME zepcc62a-${PROJECT_VERSION}-linux-x86_64)
# The .tar.gz is one archive of everything; each Debian package is one group of components.
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SOURCE zepcc62a)
set(ZEP_DEB_VERSION ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Dependencies from what the binaries link; the stand-ins and providers are the packages' own.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})

# The Debian files every package carries in /usr/share/doc/<package>: the copyright in the
# machine-readable format and the changelog, compressed as Debian wants it (gzip -9, no name or
# time in the header). The zepcc62a package's copyright is the tools component's own, which the
# .tar.gz carries too.
set(ZEP_DEB_DIR ${PROJECT_BINARY_DIR}/debian)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in ${ZEP_DEB_DIR}/changelog @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/shlibs.in ${ZEP_DEB_DIR}/shlibs @ONLY)
add_custom_command(OUTPUT ${ZEP_DEB_DIR}/changelog.Debian.gz
  COMMAND gzip -9nc ${ZEP_DEB_DIR}/changelog > ${ZEP_DEB_DIR}/changelog.Debian.gz
  DEPENDS ${ZEP_DEB_DIR}/changelog
  COMMENT "Compressing the Debian changelog")
add_custom_target(zep_deb_changelog ALL DEPENDS ${ZEP_DEB_DIR}/changelog.Debian.gz)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR}
  COMPONENT tools)

include(CPackComponent)

# zep_deb_package(GROUP name PACKAGE name COMPONENTS ... SECTION s DEPENDS text
#                 SUMMARY line DESCRIPTION text [CONTROL files...])
# One Debian package: the group of `COMPONENTS` and a component of its Debian files (copyright,
# changelog, lintian overrides), which only the .deb carries. No semicolon in the texts: they
# pass through CMake lists. A macro, so that what cpack_add_component sets reaches CPack's configuration.
macro(zep_deb_package)
  cmake_parse_arguments(ARG "" "GROUP;PACKAGE;SECTION;DEPENDS;SUMMARY;DESCRIPTION"
    "COMPONENTS;CONTROL" ${ARGN})
  string(TOUPPER ${ARG_GROUP} upper)
  set(files ${ZEP_DEB_DIR}/changelog.Debian.gz)
  if(NOT ARG_PACKAGE STREQUAL "zepcc62a")
    list(APPEND files ${PROJECT_SOURCE_DIR}/packaging/debian/copyright)
  endif()
  install(FILES ${files} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${ARG_PACKAGE}
    COMPONENT ${ARG_GROUP}-debian EXCLUDE_FROM_ALL)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${ARG_PACKAGE}
    COMPONENT ${ARG_GROUP}-debian EXCLUDE_FROM_ALL)
  cpack_add_component_group(${ARG_GROUP})
  foreach(component ${ARG_COMPONENTS} ${ARG_GROUP}-debian)
    cpack_add_component(${component} GROUP ${ARG_GROUP})
  endforeach()
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${ARG_PACKAGE})
  set(CPACK_DEBIAN_${upper}_PACKAGE_SECTION ${ARG_SECTION})
  set(CPACK_DEBIAN_${upper}_PACKAGE_DEPENDS "${ARG_DEPENDS}")
  set(CPACK_DEBIAN_${upper}_DESCRIPTION "${ARG_SUMMARY}\n${ARG_DESCRIPTION}")
  if(ARG_CONTROL)
    set(CPACK_DEBIAN_${upper}_PACKAGE_CONTROL_EXTRA "${ARG_CONTROL}")
  endif()
  list(APPEND ZEP_DEB_COMPONENTS ${ARG_COMPONENTS} ${ARG_GROUP}-debian)
endmacro()

set(ZEP_DEB_COMPONENTS)
set(exact "(= ${ZEP_DEB_VERSION})")
zep_deb_package(GROUP pkg_lib PACKAGE libzepcc62a1 COMPONENTS runtime SECTION libs
  # The module needs the host's two service libraries; the host product brings its own, and
  # the zepcc62a package has stand-ins for them.
  DEPENDS ""
  SUMMARY "LU 6.2 (APPC) transport module of the channel layer"
  DESCRIPTION "ZEPCC62A carries a message channel over an LU 6.2 (APPC) conversation.
A host program of the channel layer loads it and calls its cciLu62 entry
points. The module drives the CPI-C library of the installed SNA stack,
which it loads at run time by the names the channel definition gives.

This package holds the shared library libzepcc62a.so.1. It needs the host's
common-services and communications-services libraries, which the host
product supplies. The zepcc62a package has stand-ins for them."
  CONTROL ${ZEP_DEB_DIR}/shlibs ${PROJECT_SOURCE_DIR}/packaging/debian/triggers)
zep_deb_package(GROUP pkg_dev PACKAGE libzepcc62a-dev COMPONENTS dev SECTION libdevel
  DEPENDS "libzepcc62a1 ${exact}, zepcc62a ${exact}"
  SUMMARY "LU 6.2 (APPC) transport module - development files"
  DESCRIPTION "ZEPCC62A carries a message channel over an LU 6.2 (APPC) conversation.

This package holds what a host program is built with: the headers in
/usr/include/zepcc62a (the module's entry points and records, the names of
its reason codes, and the declarations of the host's service libraries), the
link libzepcc62a.so, the CMake package (find_package(zepcc62a)) and the
pkg-config files zepcc62a, zepxcs2 and zepcmema.")
zep_deb_package(GROUP pkg_tools PACKAGE zepcc62a COMPONENTS tools SECTION net
  DEPENDS "libzepcc62a1 ${exact}"
  SUMMARY "LU 6.2 (APPC) transport module - tools and TCP/IP provider"
  DESCRIPTION "ZEPCC62A carries a message channel over an LU 6.2 (APPC) conversation.

This package holds the operator tools: the echo responder zepecho and the
ping client zepping, which converse through the module, zepdiag, which
decodes the codes and records the module returns, zepcert and zeppasswd,
which make the TCP/IP provider's certificates and user lines, and
zepattach, which starts the transaction programs its configuration defines
when an attach for one arrives.
In a folder of its own it has the CPI-C provider over TCP/IP with TLS 1.3
(libcpictcp.so), the CPI-C bridge for stacks that export only the standard
names (libcpicbr.so), and stand-ins for the host's two service libraries.")
zep_deb_package(GROUP pkg_libdbg PACKAGE libzepcc62a1-dbgsym COMPONENTS runtime-dbgsym
  SECTION debug DEPENDS "libzepcc62a1 ${exact}"
  SUMMARY "debug symbols for libzepcc62a1"
  DESCRIPTION "The debugging information of the module's shared library, under
/usr/lib/debug/.build-id, where gdb finds it by the library's build id.")
zep_deb_package(GROUP pkg_toolsdbg PACKAGE zepcc62a-dbgsym COMPONENTS tools-dbgsym
  SECTION debug DEPENDS "zepcc62a ${exact}"
  SUMMARY "debug symbols for zepcc62a"
  DESCRIPTION "The debugging information of the tools, the TCP/IP provider, the bridge and
the stand-ins of the zepcc62a package, under /usr/lib/debug/.build-id,
where gdb finds it by each file's build id.")
# The debug packages hold no program to take dependencies from.
set(CPACK_DEBIAN_PKG_LIBDBG_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PKG_TOOLSDBG_PACKAGE_SHLIBDEPS OFF)

# Read by CPack once per generator: which components the .deb files take, the install prefix,
# and the checks of the .deb files it made, which build a host against them.
set(CPACK_ZEP_DEB_COMPONENTS ${ZEP_DEB_COMPONENTS})
set(CPACK_ZEP_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_ZEP_C_COMPILER ${CMAKE_C_COMPILER})
set(CPACK_ZEP_READELF ${CMAKE_READELF})
set(CPACK_ZEP_NM ${CMAKE_NM})
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/ZepCPackOptions.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/ZepDebFinish.cmake)

include(CPack)
