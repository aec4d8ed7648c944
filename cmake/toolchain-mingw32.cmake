# Cross build for 32-bit Windows with Debian's mingw-w64 (posix thread model); programs run under
# Wine through wine-run.sh, so CTest runs the Windows tests like native ones.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(ZEP_MINGW_TRIPLET i686-w64-mingw32)
set(CMAKE_C_COMPILER ${ZEP_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZEP_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${ZEP_MINGW_TRIPLET}-windres)

# Headers, libraries and packages come from the target's root only; build tools from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${ZEP_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
