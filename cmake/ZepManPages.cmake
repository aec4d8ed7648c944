# The manual pages, written once in scdoc's markup in doc/man: one per installed command
# (section 1) and one for the TCP/IP provider's configuration file (section 5). The build turns
# them into man pages (gzip -9n, as Debian wants them) for Linux and into plain text for the
# Windows bundle, which has no man; both are installed with the tools.
find_program(ZEP_SCDOC scdoc NO_CMAKE_FIND_ROOT_PATH REQUIRED)
if(WIN32)
  find_program(ZEP_GROFF groff NO_CMAKE_FIND_ROOT_PATH REQUIRED)
else()
  find_program(ZEP_GZIP gzip NO_CMAKE_FIND_ROOT_PATH REQUIRED)
endif()

# The date in each page's footer: the release's, not the build's, so that every build of one
# version makes the same pages.
set(ZEP_MAN_DATE_EPOCH 1798200000)
set(ZEP_MAN_SOURCE_DIR ${PROJECT_SOURCE_DIR}/doc/man)
set(ZEP_MAN_DIR ${PROJECT_BINARY_DIR}/man)
file(MAKE_DIRECTORY ${ZEP_MAN_DIR})

set(ZEP_MAN_PAGES cpictcp.conf.5)
foreach(tool IN LISTS ZEP_INSTALLED_TOOLS)
  if(TARGET ${tool})
    list(APPEND ZEP_MAN_PAGES ${tool}.1)
  endif()
endforeach()

set(outputs)
foreach(page IN LISTS ZEP_MAN_PAGES)
  set(source ${ZEP_MAN_SOURCE_DIR}/${page}.scd)
  set(roff ${ZEP_MAN_DIR}/${page})
  add_custom_command(OUTPUT ${roff}
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${ZEP_MAN_DATE_EPOCH}
      sh -c "\"$0\" < \"$1\" > \"$2\"" ${ZEP_SCDOC} ${source} ${roff}
    DEPENDS ${source}
    COMMENT "Making the manual page ${page}"
    VERBATIM)
  if(WIN32)
    # Plain ASCII, no hyphenation, no bold or underlining by overstriking.
    set(text ${ZEP_MAN_DIR}/${page}.txt)
    add_custom_command(OUTPUT ${text}
      COMMAND sh -c "\"$0\" -man -Tascii -rHY=0 -P-cbou \"$1\" > \"$2\"" ${ZEP_GROFF} ${roff}
        ${text}
      DEPENDS ${roff}
      COMMENT "Making the text of the manual page ${page}"
      VERBATIM)
    list(APPEND outputs ${text})
    install(FILES ${text} DESTINATION doc COMPONENT tools)
  else()
    set(compressed ${roff}.gz)
    add_custom_command(OUTPUT ${compressed}
      COMMAND ${ZEP_GZIP} -9nkf ${roff}
      DEPENDS ${roff}
      COMMENT "Compressing the manual page ${page}"
      VERBATIM)
    list(APPEND outputs ${compressed})
    string(REGEX MATCH "[0-9]$" section ${page})
    install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT tools)
  endif()
endforeach()
add_custom_target(zep_man_pages ALL DEPENDS ${outputs})
