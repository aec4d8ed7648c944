# Run by CPack after each generator (CPACK_POST_BUILD_SCRIPTS) with the files it made in
# CPACK_PACKAGE_FILES. For every .deb:
#  - CPack's DEB generator writes a postinst and a postrm that run ldconfig for any library under
#    /usr/lib. Debian runs ldconfig through its trigger instead, which the library package
#    declares in its triggers file, and calling it from a maintainer script is against Debian's
#    rules; those scripts are taken out and the package rebuilt with the same contents.
#  - lintian then checks the packages: any error or warning fails the packaging.
#  - The packages are unpacked together into one folder, as a machine would have them under /usr,
#    and the consumer tests (tests/consumer) check that tree and build and run their host
#    against it with find_package and with pkg-config.
set(debs)
foreach(file IN LISTS CPACK_PACKAGE_FILES)
  if(file MATCHES "\\.deb$")
    list(APPEND debs ${file})
  endif()
endforeach()
if(NOT debs)
  return()
endif()

find_program(ZEP_DPKG_DEB dpkg-deb REQUIRED)
find_program(ZEP_LINTIAN lintian REQUIRED)
set(work ${CPACK_TOPLEVEL_DIRECTORY}/deb-finish)
foreach(deb IN LISTS debs)
  get_filename_component(name ${deb} NAME_WE)
  set(tree ${work}/${name})
  file(REMOVE_RECURSE ${tree})
  file(MAKE_DIRECTORY ${work})
  execute_process(COMMAND ${ZEP_DPKG_DEB} --raw-extract ${deb} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  set(changed FALSE)
  foreach(script postinst postrm)
    if(EXISTS ${tree}/DEBIAN/${script})
      file(READ ${tree}/DEBIAN/${script} text)
      string(REGEX REPLACE "#[^\n]*|set -e|if \\[ \"\\$1\" = \"[a-z]+\" \\]; then|ldconfig|fi|[ \t\n]"
        "" rest "${text}")
      if(NOT rest STREQUAL "" OR NOT EXISTS ${tree}/DEBIAN/triggers)
        message(FATAL_ERROR "${deb}: its ${script} does more than run ldconfig:\n${text}")
      endif()
      file(REMOVE ${tree}/DEBIAN/${script})
      set(changed TRUE)
    endif()
  endforeach()
  if(changed)
    execute_process(COMMAND ${ZEP_DPKG_DEB} --root-owner-group --build ${tree} ${deb}
      OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  endif()
  file(REMOVE_RECURSE ${tree})
endforeach()

execute_process(COMMAND ${ZEP_LINTIAN} --allow-root --display-info --fail-on error,warning ${debs}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "lintian found errors or warnings in the Debian packages (above)")
endif()
message(STATUS "lintian: no error or warning in ${debs}")

set(root ${work}/root)
file(REMOVE_RECURSE ${root})
file(MAKE_DIRECTORY ${root})
foreach(deb IN LISTS debs)
  execute_process(COMMAND ${ZEP_DPKG_DEB} --extract ${deb} ${root} COMMAND_ERROR_IS_FATAL ANY)
endforeach()
set(consumer ${CPACK_ZEP_SOURCE_DIR}/tests/consumer)
execute_process(COMMAND bash ${consumer}/check_install.sh elf ${root}/usr
  ${CPACK_ZEP_SOURCE_DIR}/tests/exports.txt ${CPACK_ZEP_READELF} ${CPACK_ZEP_NM}
  COMMAND_ERROR_IS_FATAL ANY)
foreach(mode cmake pkgconfig)
  execute_process(COMMAND bash ${consumer}/consumer_test.sh ${mode} ${root}/usr
    ${work}/consumer-${mode} ${CPACK_ZEP_C_COMPILER} COMMAND_ERROR_IS_FATAL ANY)
endforeach()
file(REMOVE_RECURSE ${work})
