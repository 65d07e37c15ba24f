# Cross build for 32-bit Windows with Debian's mingw-w64 (posix threads):
#   cmake -S . -B build/win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(ZD_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${ZD_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZD_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${ZD_MINGW_PREFIX}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${ZD_MINGW_PREFIX})
# OpenSSL for the tests' cross-checks, built by scripts/mingw-openssl.sh.
if(ZD_MINGW_OPENSSL)
  list(APPEND CMAKE_FIND_ROOT_PATH ${ZD_MINGW_OPENSSL})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# No compiler runtime DLLs beside ours.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
find_program(ZD_WINE wine)
if(ZD_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZD_WINE})
endif()
