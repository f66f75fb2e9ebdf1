# Cross build for 64-bit Windows with Debian's mingw-w64 (posix thread model,
# so std::thread and std::mutex work), for example:
#   cmake -S . -B build-windows -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-w64-x86_64.cmake -DDORVANE_CORE_ONLY=ON
# The executables are linked statically so that they run under Wine (or on a
# Windows machine) without hunting for the compiler's DLLs; tests run through
# Wine as the cross-compiling emulator.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_dorvane_triplet x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_dorvane_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_dorvane_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${_dorvane_triplet}-windres)

# Libraries and headers come from the mingw sysroot only: the build machine's
# /usr/include holds glibc headers that must never reach a Windows compile.
set(CMAKE_FIND_ROOT_PATH /usr/${_dorvane_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

find_program(DORVANE_WINE NAMES wine wine64)
if(DORVANE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${DORVANE_WINE})
endif()
