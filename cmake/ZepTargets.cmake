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

# zep_apply_warnings(dir): links zep_warnings into every target built in `dir` and the folders
# below it that belong to this source tree, so that no target of ours can miss the warnings and
# none from outside it (GoogleTest's sources) gets them.
function(zep_apply_warnings dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|STATIC_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      target_link_libraries(${target} PRIVATE $<BUILD_INTERFACE:zep_warnings>)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR ${subdir} NORMALIZE inside)
    if(inside)
      zep_apply_warnings(${subdir})
    endif()
  endforeach()
endfunction()
