# Packages of what cmake/ZepInstall.cmake installs: on Linux a .tar.gz (any prefix) and a .deb
# (under /usr), on Windows a .zip, the bundle a Windows host is built against. `make package`
# builds them with the release presets into build/packages.
set(CPACK_PACKAGE_NAME zepcc62a)
set(CPACK_PACKAGE_VENDOR "ZEPCC62A maintainers")
set(CPACK_PACKAGE_CONTACT "ZEPCC62A maintainers <maintainers@zepcc62a.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "LU 6.2 (APPC) transport module of the channel layer, with host-service stand-ins, CPI-C providers and tools")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES OFF) # the install rules strip, keeping the debugging information apart

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME zepcc62a-${PROJECT_VERSION}-win32)
else()
  set(CPACK_GENERATOR TGZ DEB)
  set(CPACK_PACKAGE_FILE_NAME zepcc62a-${PROJECT_VERSION}-linux-x86_64)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  # Dependencies from what the binaries link; the stand-ins are the package's own.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
  # The .deb installs under /usr; the tarball unpacks anywhere (everything in it is relative).
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/ZepCPackOptions.cmake)
endif()

include(CPack)
