# Windows test programs built on Linux run under wine through ctest's cross-compiling
# emulator. Include before the test programs are defined.

# tavo_wine_tests(): called at the end of a test folder's list file. Under wine every test
# defined there waits for the prefix and runs without a display, so that no error box of
# the shell can block it; elsewhere it does nothing.
function(tavo_wine_tests)
    if(NOT TAVO_WINEPREFIX)
        return()
    endif()
    get_property(tests DIRECTORY PROPERTY TESTS)
    foreach(test ${tests})
        set_property(TEST ${test} APPEND PROPERTY FIXTURES_REQUIRED wineprefix)
        set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "DISPLAY=")
    endforeach()
endfunction()

if(NOT (CMAKE_CROSSCOMPILING AND WIN32) OR CMAKE_CROSSCOMPILING_EMULATOR)
    return()
endif()

find_program(TAVO_WINE wine REQUIRED)
set(TAVO_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix" CACHE INTERNAL "")

# Folders the programs' DLLs come from: the compiler's runtime and, in the full build,
# the Windows dependencies' prefix.
set(wine_dll_dirs "")
foreach(dll libstdc++-6.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
        OUTPUT_VARIABLE dll_path OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(IS_ABSOLUTE "${dll_path}")
        get_filename_component(dll_dir "${dll_path}" DIRECTORY)
        list(APPEND wine_dll_dirs "Z:${dll_dir}")
    endif()
endforeach()
if(TAVO_WINDOWS_SDK)
    list(PREPEND wine_dll_dirs "Z:${TAVO_WINDOWS_SDK}/bin")
endif()
list(REMOVE_DUPLICATES wine_dll_dirs)
# A Windows path list: the same ';' as a CMake list.
set(TAVO_WINEPATH "${wine_dll_dirs}")
configure_file(${PROJECT_SOURCE_DIR}/tests/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-run.sh @ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR sh ${CMAKE_BINARY_DIR}/wine-run.sh)

# The prefix's first start creates it, which takes seconds; every wine test waits for it.
add_test(NAME wineprefix COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} wineboot --init)
set_tests_properties(wineprefix PROPERTIES FIXTURES_SETUP wineprefix TIMEOUT 180)

