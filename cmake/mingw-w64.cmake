# Cross-compiling the Windows build on Linux with MinGW-w64 (make windows).
# The posix flavour of the compiler: its libstdc++ has std::thread and
# std::jthread (on winpthread).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(FL_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${FL_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${FL_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${FL_MINGW_PREFIX}-windres)
set(CMAKE_AR ${FL_MINGW_PREFIX}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${FL_MINGW_PREFIX}-ranlib CACHE FILEPATH "")

# Libraries and headers come from the MinGW tree only; tools run on the
# build machine. The host's /usr/include is never searched: glibc's headers
# would be taken for Windows ones.
set(CMAKE_FIND_ROOT_PATH /usr/${FL_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests and tools built here run under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
