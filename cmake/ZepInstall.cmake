# What `cmake --install` and the packages put where (GNU install folders under the prefix; LIBDIR
# is lib, or lib/<triplet> under /usr on Debian, as the release preset configures it):
#
#   Linux                                      Windows
#   LIBDIR/libzepcc62a.so.1.0.0, .so.1, .so    bin/ZEPCC62A.dll, lib/libZEPCC62A.dll.a,
#                                              lib/ZEPCC62A.lib (Microsoft format), lib/ZEPCC62A.def
#   LIBDIR/zepcc62a/: libzepxcs2.so,           bin/ZEPXCS2.dll, bin/ZEPCMEMA.dll, their .dll.a,
#     libzepcmema.so, libcpictcp.so,           bin/CPICTCP.dll, bin/CPICBR.dll
#     libcpicbr.so (not public libraries:
#     no one but the module, the tools and a
#     host built against the stand-ins loads them)
#   bin/<tools>                                bin/<tools>.exe (those built for Windows)
#   include/zepcc62a/: zepcc62a.h,             include/: the same headers
#     zepcc62a_version.h, zepcc62a_names.h, the host-service headers zepxcs2.h and zepcmema.h,
#     and the stand-ins' own xcs_host.h and cmem_host.h
#   LIBDIR/cmake/zepcc62a/ (find_package(zepcc62a CONFIG)), LIBDIR/pkgconfig/zepcc62a.pc,
#     zepxcs2.pc, zepcmema.pc
#   share/man/man1/<tool>.1.gz,                doc/<tool>.1.txt, doc/cpictcp.conf.5.txt
#     share/man/man5/cpictcp.conf.5.gz
#   share/doc/zepcc62a/README.md                README-Windows.txt and README.md at the top
#
# The module finds the stand-ins and the providers through its RUNPATH ($ORIGIN/zepcc62a); the
# stand-ins and providers find each other in their own folder; programs look in ../LIBDIR and
# ../LIBDIR/zepcc62a from theirs. Test providers, tests, benchmarks and fuzz targets are never
# installed.
#
# Each file belongs to a component, and each component (with its Debian files) becomes one
# Debian package (cmake/ZepPackage.cmake); the .tar.gz and the .zip carry them all:
#   runtime        the module's shared library                        libzepcc62a1
#   dev            headers, the link for building, CMake and pkg-config libzepcc62a-dev
#   tools          the programs, the private libraries, manual pages   zepcc62a
#   runtime-dbgsym, tools-dbgsym: the debugging information of the two packages with binaries
#
# With ZEP_SPLIT_DEBUG (the release presets) every installed binary is stripped as it is installed
# and its debugging information goes, on Linux, to lib/debug/.build-id/<xx>/<rest>.debug under
# the prefix (where gdb looks for it by the binary's build id), and on Windows to <file>.debug
# beside it, tied to it by a GNU debug link.
include(CMakePackageConfigHelpers)

set(ZEP_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zepcc62a)
if(WIN32)
  set(ZEP_PRIVATE_LIBDIR ${CMAKE_INSTALL_BINDIR})
  set(ZEP_HEADER_DIR ${CMAKE_INSTALL_INCLUDEDIR})
else()
  # Generic names such as xcs_host.h stay out of the system's include folder.
  set(ZEP_PRIVATE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/zepcc62a)
  set(ZEP_HEADER_DIR ${CMAKE_INSTALL_INCLUDEDIR}/zepcc62a)
endif()

# zep_split_debug(target component): after the target's own install rule, strips the installed
# file; its debugging information goes to the component <component>-dbgsym on Linux and beside
# the file (same component) on Windows.
function(zep_split_debug target component)
  if(NOT ZEP_SPLIT_DEBUG)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(WIN32 OR type STREQUAL "EXECUTABLE")
    set(dir ${CMAKE_INSTALL_BINDIR})
  elseif(target STREQUAL "zepcc62a")
    set(dir ${CMAKE_INSTALL_LIBDIR})
  else()
    set(dir ${ZEP_PRIVATE_LIBDIR})
  endif()
  # Made from the build tree's file by each install that needs it (the package of the binary,
  # for the debug link's checksum, and the package of the debugging information), always alike.
  set(debug_file ${PROJECT_BINARY_DIR}/debug/$<TARGET_FILE_NAME:${target}>.debug)
  set(keep_debug "file(MAKE_DIRECTORY \"${PROJECT_BINARY_DIR}/debug\")
    execute_process(COMMAND ${CMAKE_OBJCOPY} --only-keep-debug
      \"$<TARGET_FILE:${target}>\" \"${debug_file}\" COMMAND_ERROR_IS_FATAL ANY)")
  install(CODE "
    ${keep_debug}
    set(dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${dir}\")
    execute_process(COMMAND ${CMAKE_OBJCOPY} --strip-unneeded
      \"--add-gnu-debuglink=${debug_file}\" \"$<TARGET_FILE_NAME:${target}>\"
      WORKING_DIRECTORY \${dir} COMMAND_ERROR_IS_FATAL ANY)
  " COMPONENT ${component})
  if(WIN32)
    install(FILES ${debug_file} DESTINATION ${dir} COMPONENT ${component})
    return()
  endif()
  # gdb and Debian's debug packages find the file by the build id the linker wrote.
  install(CODE "
    ${keep_debug}
    execute_process(COMMAND ${CMAKE_READELF} -n \"$<TARGET_FILE:${target}>\"
      OUTPUT_VARIABLE notes COMMAND_ERROR_IS_FATAL ANY)
    if(NOT notes MATCHES \"Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)\")
      message(FATAL_ERROR \"$<TARGET_FILE_NAME:${target}> has no build id\")
    endif()
    file(INSTALL \"${debug_file}\"
      DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/debug/.build-id/\${CMAKE_MATCH_1}\"
      RENAME \"\${CMAKE_MATCH_2}.debug\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  " COMPONENT ${component}-dbgsym)
endfunction()

# The module and the two host-service libraries, exported as zepcc62a::zepcc62a,
# zepcc62a::zepxcs2 and zepcc62a::zepcmema. On Windows the import libraries go to lib, the DLLs
# to bin.
if(NOT WIN32)
  set_target_properties(zepcc62a PROPERTIES INSTALL_RPATH "$ORIGIN/zepcc62a")
endif()
install(TARGETS zepcc62a EXPORT zepcc62aTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  INCLUDES DESTINATION ${ZEP_HEADER_DIR})
zep_split_debug(zepcc62a runtime)
install(TARGETS zepxcs2 zepcmema EXPORT zepcc62aTargets
  RUNTIME DESTINATION ${ZEP_PRIVATE_LIBDIR} COMPONENT tools
  LIBRARY DESTINATION ${ZEP_PRIVATE_LIBDIR} COMPONENT tools
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
foreach(library zepxcs2 zepcmema)
  zep_split_debug(${library} tools)
endforeach()

# The CPI-C providers a host or the tools load by file name: no import library, nobody links them.
foreach(provider cpictcp cpicbr)
  if(TARGET ${provider})
    install(TARGETS ${provider}
      RUNTIME DESTINATION ${ZEP_PRIVATE_LIBDIR} COMPONENT tools
      LIBRARY DESTINATION ${ZEP_PRIVATE_LIBDIR} COMPONENT tools
      ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT providers-import EXCLUDE_FROM_ALL)
    zep_split_debug(${provider} tools)
  endif()
endforeach()

# The tools that are built (tools/CMakeLists.txt lists them), each finding the libraries from its
# own folder.
file(RELATIVE_PATH ZEP_BIN_TO_LIB ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
foreach(tool IN LISTS ZEP_INSTALLED_TOOLS)
  if(TARGET ${tool})
    set_target_properties(${tool} PROPERTIES
      INSTALL_RPATH "$ORIGIN/${ZEP_BIN_TO_LIB};$ORIGIN/${ZEP_BIN_TO_LIB}/zepcc62a")
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
    zep_split_debug(${tool} tools)
  endif()
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/ZepManPages.cmake)

# Every public header, the generated version header and the host-service declarations, which
# keep their home beside the module's sources.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ DESTINATION ${ZEP_HEADER_DIR} COMPONENT dev
  FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_BINARY_DIR}/include/zepcc62a_version.h
  ${PROJECT_SOURCE_DIR}/lib/comms/services/zepxcs2.h
  ${PROJECT_SOURCE_DIR}/lib/comms/services/zepcmema.h
  ${PROJECT_SOURCE_DIR}/hostlibs/zepxcs2/xcs_host.h
  ${PROJECT_SOURCE_DIR}/hostlibs/zepcmema/cmem_host.h
  DESTINATION ${ZEP_HEADER_DIR} COMPONENT dev)

# find_package(zepcc62a CONFIG)
install(EXPORT zepcc62aTargets NAMESPACE zepcc62a:: DESTINATION ${ZEP_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zepcc62aConfig.cmake.in
  ${PROJECT_BINARY_DIR}/zepcc62aConfig.cmake INSTALL_DESTINATION ${ZEP_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zepcc62aConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zepcc62aConfig.cmake
  ${PROJECT_BINARY_DIR}/zepcc62aConfigVersion.cmake DESTINATION ${ZEP_CMAKE_DIR} COMPONENT dev)

# pkg-config: one file per library, each relative to its own folder so that the prefix can move.
set(ZEP_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH ZEP_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" ZEP_PC_TO_PREFIX "${ZEP_PC_TO_PREFIX}")
set(ZEP_PC_INCLUDEDIR ${ZEP_HEADER_DIR})
foreach(row
    "zepcc62a|the LU 6.2 transport module of the channel layer|zepcc62a|${CMAKE_INSTALL_LIBDIR}"
    "zepxcs2|the host's common-services library (this package: its stand-in)|zepxcs2|${ZEP_PRIVATE_LIBDIR}"
    "zepcmema|the host's communications-services library (this package: its stand-in)|zepcmema|${ZEP_PRIVATE_LIBDIR}")
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 ZEP_PC_NAME)
  list(GET row 1 ZEP_PC_DESCRIPTION)
  list(GET row 2 library)
  list(GET row 3 ZEP_PC_LIBDIR)
  if(WIN32)
    # The GNU import libraries all sit in lib, whatever folder holds the DLL.
    set(ZEP_PC_LIBDIR ${CMAKE_INSTALL_LIBDIR})
  endif()
  get_target_property(ZEP_PC_LIBRARY ${library} OUTPUT_NAME)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/zepcc62a.pc.in
    ${PROJECT_BINARY_DIR}/pkgconfig/${ZEP_PC_NAME}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${ZEP_PC_NAME}.pc DESTINATION ${ZEP_PKGCONFIG_DIR}
    COMPONENT dev)
endforeach()

if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/ZepImportLibs.cmake)
  # The bundle stands alone: its note, and the whole README beside it.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/README-Windows.txt ${PROJECT_SOURCE_DIR}/README.md
    DESTINATION . COMPONENT tools)
else()
  # The README of the installed packages, which speaks of installed paths, and the complete host
  # of README.md's section on how a host uses the module, taken from it as the build runs.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/README.installed.md
    DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME README.md COMPONENT tools)
  set(ZEP_EXAMPLE_HOST ${PROJECT_BINARY_DIR}/examples/host.c)
  add_custom_command(OUTPUT ${ZEP_EXAMPLE_HOST}
    COMMAND sh ${PROJECT_SOURCE_DIR}/packaging/readme_host.sh ${PROJECT_SOURCE_DIR}/README.md
      ${ZEP_EXAMPLE_HOST}
    DEPENDS ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/readme_host.sh
    COMMENT "Taking the example host from README.md")
  add_custom_target(zep_example_host ALL DEPENDS ${ZEP_EXAMPLE_HOST})
  install(FILES ${ZEP_EXAMPLE_HOST} DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT tools)
endif()
