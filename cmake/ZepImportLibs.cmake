# Windows: for every DLL a host links (the module and the two host-service libraries), the .def
# file made from its export list and an import library made from that in the format Microsoft's
# linker reads, so that a host built with either tool chain links all three. Both go to lib,
# beside the GNU import libraries (lib<NAME>.dll.a).
find_program(ZEP_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 REQUIRED)
set(ZEP_MSVC_IMPLIBS "")
foreach(dll ZEPCC62A ZEPXCS2 ZEPCMEMA)
  set(def_file ${${dll}_DEF_FILE})
  if(NOT def_file)
    message(FATAL_ERROR "no .def file for ${dll}")
  endif()
  set(implib ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/${dll}.lib)
  add_custom_command(OUTPUT ${implib}
    COMMAND ${ZEP_LLVM_DLLTOOL} -m i386 -d ${def_file} -D ${dll}.dll -l ${implib}
    DEPENDS ${def_file}
    COMMENT "Making the Microsoft-format import library ${dll}.lib")
  list(APPEND ZEP_MSVC_IMPLIBS ${implib})
  install(FILES ${def_file} ${implib} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
endforeach()
add_custom_target(zep_msvc_implibs ALL DEPENDS ${ZEP_MSVC_IMPLIBS})
