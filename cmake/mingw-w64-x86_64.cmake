# Cross-builds Windows x86-64 programs with Debian's MinGW-w64 (package
# g++-mingw-w64-x86-64-posix) and runs them under Wine where it is installed.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The posix thread model otherwise needs libwinpthread-1.dll at run time, and
# a program that cannot find it dies silently under Wine with status 53.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# Programs run under Wine through a wrapper that tells a program Wine never
# started from a failing test.
find_program(HEAP_WINE wine)
if(HEAP_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tests/wine_emulator.sh)
endif()
