# The import library of a DLL whose __stdcall exports carry their bare names (linked with
# --kill-at): a program compiled against the header refers to each call as _name@n, which the
# import library that the linker writes does not define. This script writes one that does: it
# finds each export's _name@n in the DLL's objects and has dlltool make the library with every
# _name@n imported by its bare name.
#   cmake -DNM=nm -DDLLTOOL=dlltool -DOBJECTS=a.obj|b.obj -DEXPORTS=list-file... -DDLL=X.dll
#         -DDEF=out.def -DIMPLIB=out.dll.a -P ZepStdcallImplib.cmake
# EXPORTS is one or more export lists ("name function" a line, '#' comments), separated by '|'.
string(REPLACE "|" ";" objects "${OBJECTS}")
string(REPLACE "|" ";" lists "${EXPORTS}")
set(wanted "")
foreach(list IN LISTS lists)
  file(STRINGS ${list} lines)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*" "" line "${line}")
    string(STRIP "${line}" line)
    if(line MATCHES "^([A-Za-z_][A-Za-z0-9_]*)[ \t]+function$")
      list(APPEND wanted ${CMAKE_MATCH_1})
    endif()
  endforeach()
endforeach()
execute_process(COMMAND ${NM} -g --defined-only ${objects} OUTPUT_VARIABLE symbols
  RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${NM} failed on ${objects}")
endif()
set(def "LIBRARY ${DLL}\nEXPORTS\n")
set(missing "")
foreach(name IN LISTS wanted)
  string(REGEX MATCH " T _${name}@([0-9]+)\n" found "${symbols}")
  if(found)
    string(APPEND def "    ${name}@${CMAKE_MATCH_1}\n")
  else()
    list(APPEND missing ${name})
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "no __stdcall definition in ${objects} for: ${missing}")
endif()
file(WRITE ${DEF} "${def}")
execute_process(COMMAND ${DLLTOOL} -k -d ${DEF} -D ${DLL} -l ${IMPLIB} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${DLLTOOL} could not make ${IMPLIB}")
endif()
