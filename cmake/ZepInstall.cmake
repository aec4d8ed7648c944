# What `cmake --install` and the packages put where (GNU install folders under the prefix):
#
#   Linux                                      Windows
#   lib/libzepcc62a.so.1.0.0, .so.1, .so       bin/ZEPCC62A.dll, lib/libZEPCC62A.dll.a,
#                                              lib/ZEPCC62A.lib (Microsoft format), lib/ZEPCC62A.def
#   lib/libzepxcs2.so, lib/libzepcmema.so      bin/ZEPXCS2.dll, bin/ZEPCMEMA.dll, their .dll.a
#   lib/libcpictcp.so, lib/libcpicbr.so         bin/CPICTCP.dll, bin/CPICBR.dll
#   bin/<tools>                                bin/<tools>.exe (those built for Windows)
#   include/zepcc62a.h, zepcc62a_version.h, zepcc62a_names.h, the host-service headers zepxcs2.h
#     and zepcmema.h, and the stand-ins' own xcs_host.h and cmem_host.h
#   lib/cmake/zepcc62a/ (find_package(zepcc62a CONFIG)), lib/pkgconfig/zepcc62a.pc, zepxcs2.pc,
#     zepcmema.pc
#   share/doc/zepcc62a/README.md                README-Windows.txt and README.md at the top
#
# The module, the stand-ins and the providers sit in one folder, so the module finds the
# stand-ins and the providers by its own RUNPATH ($ORIGIN); programs look in ../lib from theirs.
# Test providers, tests, benchmarks and fuzz targets are never installed.
#
# With ZEP_SPLIT_DEBUG (the release presets) every installed binary is stripped as it is installed
# and its debugging information goes to <file>.debug beside it, tied to it by a GNU debug link.
include(CMakePackageConfigHelpers)

set(ZEP_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zepcc62a)

# zep_split_debug(target): after the target's own install rule, moves the installed file's
# debugging information into <file>.debug and strips the file.
function(zep_split_debug target)
  if(NOT ZEP_SPLIT_DEBUG)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(WIN32 OR type STREQUAL "EXECUTABLE")
    set(dir ${CMAKE_INSTALL_BINDIR})
  else()
    set(dir ${CMAKE_INSTALL_LIBDIR})
  endif()
  install(CODE "
    set(dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${dir}\")
    set(name \"$<TARGET_FILE_NAME:${target}>\")
    message(STATUS \"Splitting the debugging information: \${dir}/\${name}.debug\")
    execute_process(COMMAND ${CMAKE_OBJCOPY} --only-keep-debug \${name} \${name}.debug
      WORKING_DIRECTORY \${dir} COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND ${CMAKE_OBJCOPY} --strip-unneeded
      --add-gnu-debuglink=\${name}.debug \${name} WORKING_DIRECTORY \${dir} COMMAND_ERROR_IS_FATAL ANY)
  ")
endfunction()

# The module and the two host-service libraries, exported as zepcc62a::zepcc62a,
# zepcc62a::zepxcs2 and zepcc62a::zepcmema. On Windows the import libraries go to lib, the DLLs
# to bin.
install(TARGETS zepcc62a zepxcs2 zepcmema EXPORT zepcc62aTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
foreach(library zepcc62a zepxcs2 zepcmema)
  zep_split_debug(${library})
endforeach()

# The CPI-C providers a host or the tools load by file name: no import library, nobody links them.
foreach(provider cpictcp cpicbr)
  if(TARGET ${provider})
    install(TARGETS ${provider}
      RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
      LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
      ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT providers-import EXCLUDE_FROM_ALL)
    zep_split_debug(${provider})
  endif()
endforeach()

# The tools that are built (tools/CMakeLists.txt lists them), each finding the libraries from its
# own folder.
file(RELATIVE_PATH ZEP_BIN_TO_LIB ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
foreach(tool IN LISTS ZEP_INSTALLED_TOOLS)
  if(TARGET ${tool})
    set_target_properties(${tool} PROPERTIES INSTALL_RPATH "$ORIGIN/${ZEP_BIN_TO_LIB}")
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    zep_split_debug(${tool})
  endif()
endforeach()

# Every public header, the generated version header and the host-service declarations, which
# keep their home beside the module's sources.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_BINARY_DIR}/include/zepcc62a_version.h
  ${PROJECT_SOURCE_DIR}/lib/comms/services/zepxcs2.h
  ${PROJECT_SOURCE_DIR}/lib/comms/services/zepcmema.h
  ${PROJECT_SOURCE_DIR}/hostlibs/zepxcs2/xcs_host.h
  ${PROJECT_SOURCE_DIR}/hostlibs/zepcmema/cmem_host.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# find_package(zepcc62a CONFIG)
install(EXPORT zepcc62aTargets NAMESPACE zepcc62a:: DESTINATION ${ZEP_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zepcc62aConfig.cmake.in
  ${PROJECT_BINARY_DIR}/zepcc62aConfig.cmake INSTALL_DESTINATION ${ZEP_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zepcc62aConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zepcc62aConfig.cmake
  ${PROJECT_BINARY_DIR}/zepcc62aConfigVersion.cmake DESTINATION ${ZEP_CMAKE_DIR})

# pkg-config: one file per library, each relative to its own folder so that the prefix can move.
set(ZEP_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH ZEP_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" ZEP_PC_TO_PREFIX "${ZEP_PC_TO_PREFIX}")
foreach(row
    "zepcc62a|the LU 6.2 transport module of the channel layer|zepcc62a"
    "zepxcs2|the host's common-services library (this package: its stand-in)|zepxcs2"
    "zepcmema|the host's communications-services library (this package: its stand-in)|zepcmema")
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 ZEP_PC_NAME)
  list(GET row 1 ZEP_PC_DESCRIPTION)
  list(GET row 2 library)
  get_target_property(ZEP_PC_LIBRARY ${library} OUTPUT_NAME)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/zepcc62a.pc.in
    ${PROJECT_BINARY_DIR}/pkgconfig/${ZEP_PC_NAME}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${ZEP_PC_NAME}.pc DESTINATION ${ZEP_PKGCONFIG_DIR})
endforeach()

if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/ZepImportLibs.cmake)
  # The bundle stands alone: its note, and the whole README beside it.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/README-Windows.txt ${PROJECT_SOURCE_DIR}/README.md
    DESTINATION .)
else()
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
