# Cross-compiles for 64-bit Windows with mingw-w64's posix-thread compilers, against the
# libraries scripts/windows-sdk.sh built into its prefix. The script writes a copy of this
# file into that prefix with the placeholder filled in.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(TAVO_WINDOWS_SDK "@TAVO_WINDOWS_SDK@")
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 "${TAVO_WINDOWS_SDK}")
list(APPEND CMAKE_PREFIX_PATH "${TAVO_WINDOWS_SDK}")

# Tools such as wine come from the build machine; libraries and headers never do.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
