# Helpers shared by the build files.

# zep_shared_library(target OUTPUT name [WINDOWS_NAME name] SOURCES ...)
# A shared library whose file is lib<name>.so on POSIX and <WINDOWS_NAME>.dll on Windows, with
# hidden symbols by default.
function(zep_shared_library target)
  cmake_parse_arguments(ARG "" "OUTPUT;WINDOWS_NAME" "SOURCES" ${ARGN})
  add_library(${target} SHARED ${ARG_SOURCES})
  set_target_properties(${target} PROPERTIES
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  if(WIN32)
    set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${ARG_WINDOWS_NAME}
                          IMPORT_PREFIX "lib" IMPORT_SUFFIX ".dll.a")
  else()
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${ARG_OUTPUT})
  endif()
endfunction()

# zep_executable(target SOURCES ...): a program; fully static runtime on Windows so Wine needs no
# compiler DLLs.
function(zep_executable target)
  add_executable(${target} ${ARGN})
  if(WIN32)
    target_link_options(${target} PRIVATE ${ZEP_STATIC_EXE_FLAGS})
  endif()
endfunction()
