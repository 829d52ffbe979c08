# Cross-compiles for 64-bit Windows with the mingw-w64 toolchain of the distribution.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TAVO_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TAVO_MINGW_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TAVO_MINGW_TRIPLET}-g++)
set(CMAKE_RC_COMPILER ${TAVO_MINGW_TRIPLET}-windres)

# Tools such as wine come from the build machine; libraries and headers never do.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The compiler's runtime (libgcc, libstdc++, winpthread) is linked in, so the programs
# run under wine or on Windows without DLLs copied next to them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
