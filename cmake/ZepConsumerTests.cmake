# The install seen from outside: CTest installs this build into a prefix of its own, checks what
# a host finds there, and builds and runs the host of tests/consumer against it. These prove the
# install rules, the package files and the Windows bundle, not the module again. Sanitizer builds
# leave them out: a host built without the sanitizer cannot load their libraries.
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  return()
endif()

set(ZEP_CONSUMER_DIR ${PROJECT_SOURCE_DIR}/tests/consumer)
set(ZEP_CONSUMER_WORK ${PROJECT_BINARY_DIR}/consumer)
set(ZEP_CONSUMER_PREFIX ${ZEP_CONSUMER_WORK}/prefix)

add_test(NAME install.prefix COMMAND ${CMAKE_COMMAND} -E rm -rf ${ZEP_CONSUMER_PREFIX})
add_test(NAME install.run
  COMMAND ${CMAKE_COMMAND} --install ${PROJECT_BINARY_DIR} --prefix ${ZEP_CONSUMER_PREFIX})
set_tests_properties(install.prefix PROPERTIES FIXTURES_SETUP zep_prefix_clean)
set_tests_properties(install.run PROPERTIES FIXTURES_REQUIRED zep_prefix_clean
  FIXTURES_SETUP zep_installed)

if(WIN32)
  find_program(ZEP_LLVM_NM NAMES llvm-nm llvm-nm-14 REQUIRED)
  add_test(NAME install.check COMMAND bash ${ZEP_CONSUMER_DIR}/check_install.sh pe
    ${ZEP_CONSUMER_PREFIX} ${PROJECT_SOURCE_DIR}/tests/exports.txt ${CMAKE_OBJDUMP} ${ZEP_LLVM_NM}
    ZEPXCS2=${PROJECT_SOURCE_DIR}/hostlibs/zepxcs2/exports.txt
    ZEPCMEMA=${PROJECT_SOURCE_DIR}/hostlibs/zepcmema/exports.txt)
  add_test(NAME consumer.wine COMMAND bash ${ZEP_CONSUMER_DIR}/consumer_test.sh wine
    ${ZEP_CONSUMER_PREFIX} ${ZEP_CONSUMER_WORK}/wine ${CMAKE_C_COMPILER} ${CMAKE_TOOLCHAIN_FILE}
    ${CMAKE_CROSSCOMPILING_EMULATOR})
  # README.md's host with Microsoft's tool chain as a host developer would use it: clang in
  # Microsoft mode and lld-link against the bundle's .lib files.
  find_program(ZEP_CLANG NAMES clang clang-14 REQUIRED)
  find_program(ZEP_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)
  add_test(NAME consumer.msvc COMMAND bash ${ZEP_CONSUMER_DIR}/consumer_test.sh msvc
    ${ZEP_CONSUMER_PREFIX} ${ZEP_CONSUMER_WORK}/msvc ${ZEP_CLANG} ${ZEP_LLD_LINK}
    ${CMAKE_FIND_ROOT_PATH}/lib ${CMAKE_CROSSCOMPILING_EMULATOR})
  set(ZEP_CONSUMER_TESTS install.check consumer.wine consumer.msvc)
else()
  add_test(NAME install.check COMMAND bash ${ZEP_CONSUMER_DIR}/check_install.sh elf
    ${ZEP_CONSUMER_PREFIX} ${PROJECT_SOURCE_DIR}/tests/exports.txt ${CMAKE_READELF} ${CMAKE_NM})
  set(ZEP_CONSUMER_TESTS install.check)
  # cmake and pkgconfig build tests/consumer/host.c; readme builds README.md's host as it stands.
  foreach(mode cmake pkgconfig readme)
    add_test(NAME consumer.${mode} COMMAND bash ${ZEP_CONSUMER_DIR}/consumer_test.sh ${mode}
      ${ZEP_CONSUMER_PREFIX} ${ZEP_CONSUMER_WORK}/${mode} ${CMAKE_C_COMPILER})
    list(APPEND ZEP_CONSUMER_TESTS consumer.${mode})
  endforeach()
endif()
# The sources added to a host's project with add_subdirectory (no install needed).
if(NOT WIN32)
  add_test(NAME consumer.subdir COMMAND bash ${ZEP_CONSUMER_DIR}/consumer_test.sh subdir
    ${PROJECT_SOURCE_DIR} ${ZEP_CONSUMER_WORK}/subdir ${CMAKE_C_COMPILER})
endif()
set_property(TEST ${ZEP_CONSUMER_TESTS} APPEND PROPERTY FIXTURES_REQUIRED zep_installed)
if(WIN32)
  # The one wineserver of the run (tests/CMakeLists.txt).
  set_property(TEST consumer.wine consumer.msvc APPEND PROPERTY FIXTURES_REQUIRED zep_wine)
endif()
