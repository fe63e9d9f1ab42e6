# The Windows program: the Win32/WebView2 backend library, the executable with its version
# block, icon and manifest, and the small driver programs that the Wine tests run.
enable_language(RC)

set(_win32_src)
foreach(f IN LISTS _all_src)
  if(f MATCHES "/src/main_win32\\.cpp$" OR f MATCHES "/src/release/" OR f MATCHES "/src/guard/")
    continue()
  elseif(f MATCHES "_win32\\.cpp$" OR f MATCHES "/framework/win32/")
    list(APPEND _win32_src "${f}")
  endif()
endforeach()

find_package(Threads REQUIRED)
add_library(korvaset_win32 STATIC ${_win32_src})
target_compile_definitions(korvaset_win32 PUBLIC UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX
                                                 _WIN32_WINNT=0x0A00 WINVER=0x0A00)
target_link_libraries(korvaset_win32 PUBLIC korvaset_core Threads::Threads
  user32 gdi32 shell32 shlwapi ole32 oleaut32 uuid comctl32 winhttp crypt32 version)

# GUI subsystem, wide-character entry, runtime linked in, 1 MiB main-thread stack.
set(_win_exe_link -mwindows -municode -static -static-libgcc -static-libstdc++
                  -Wl,--stack,1048576)

# ---- executable metadata, derived from the product identity ---------------------------------
set(KORVASET_IDENTIFIER "com.korvaset.masaustu")
set(KORVASET_PRODUCT_NAME "Korvaset")
string(REPLACE "." ";" _id_labels "${KORVASET_IDENTIFIER}")
list(GET _id_labels 1 KORVASET_COMPANY)
set(KORVASET_ICON_FILE "${CMAKE_SOURCE_DIR}/icons/icon.ico")
set(KORVASET_MANIFEST_FILE "${_gen}/korvaset.exe.manifest")
configure_file("${CMAKE_SOURCE_DIR}/cmake/korvaset.exe.manifest.in" "${KORVASET_MANIFEST_FILE}" @ONLY)

# korvaset_resources(<out.rc> <version>): manifest, icon and the version block of that version,
# whose numeric fields take MAJOR.MINOR.PATCH.0.
function(korvaset_resources out version)
  set(_v "${version}")
  korvaset_parse_version(_v)
  set(KORVASET_VERSION "${version}")
  string(REPLACE "." "," KORVASET_VERSION_COMMAS "${_v_NUMERIC}")
  configure_file("${CMAKE_SOURCE_DIR}/cmake/korvaset.rc.in" "${out}" @ONLY)
  set_source_files_properties("${out}" PROPERTIES
    OBJECT_DEPENDS "${KORVASET_ICON_FILE};${KORVASET_MANIFEST_FILE}")
endfunction()
korvaset_resources("${_gen}/korvaset.rc" "${KORVASET_VERSION}")

add_executable(korvaset WIN32 src/main_win32.cpp "${_gen}/korvaset.rc")
target_link_libraries(korvaset PRIVATE
  "$<LINK_GROUP:RESCAN,korvaset_core,korvaset_win32>" ${_win_exe_link})

# The update guard the old shell leaves behind at an update (a copy of it, in a temporary folder
# of its own): it starts the installer, watches the new version's first start and puts the
# previous one back when that start fails. The core's sequence, the Windows steps.
add_executable(korvaset-update-guard WIN32 src/guard/guard.cpp src/guard/guard_win32.cpp
                                           src/guard/main_win32.cpp src/guard/user_settings.cpp)
target_link_libraries(korvaset-update-guard PRIVATE
  "$<LINK_GROUP:RESCAN,korvaset_core,korvaset_win32>" ${_win_exe_link})

# Every user downloads the program with each update: its own code is optimised for size (nothing
# in it is time-critical; the libraries it links keep their own flags), and the linker drops what
# nothing calls. That keeps the stripped program under 3 MB (and the guard, shipped beside it,
# under 2 MB).
foreach(_lib korvaset_core korvaset_win32)
  target_compile_options(${_lib} PRIVATE $<$<CONFIG:Release>:-Os> -ffunction-sections
                                         -fdata-sections)
endforeach()
target_link_options(korvaset PRIVATE -Wl,--gc-sections)
target_link_options(korvaset-update-guard PRIVATE -Wl,--gc-sections)

# ---- drivers for the Wine tests -------------------------------------------------------------
# Only a test build has them: they read test-only switches (the test CA, the update key), which a
# product build does not compile in.
if(KORVASET_TEST_BUILD)
  file(GLOB _drivers CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/drivers/*_win32.cpp")
  list(FILTER _drivers EXCLUDE REGEX "/broken_shell_win32\\.cpp$")
  foreach(d IN LISTS _drivers)
    get_filename_component(_name "${d}" NAME_WE)
    string(REGEX REPLACE "_win32$" "" _name "${_name}")
    add_executable(${_name} "${d}" "${_gen}/korvaset.rc")
    target_link_libraries(${_name} PRIVATE
      "$<LINK_GROUP:RESCAN,korvaset_core,korvaset_win32>" ${_win_exe_link})
  endforeach()
  # Portable drivers shared with the Linux tests: an ordinary main(), so no -municode.
  set(_portable_link ${_win_exe_link})
  list(REMOVE_ITEM _portable_link -municode)
  foreach(_name dialog_driver update_driver)
    add_executable(${_name} "${CMAKE_SOURCE_DIR}/tests/drivers/${_name}.cpp" "${_gen}/korvaset.rc")
    target_link_libraries(${_name} PRIVATE
      "$<LINK_GROUP:RESCAN,korvaset_core,korvaset_win32>" ${_portable_link})
  endforeach()
  include(cmake/webview2_tests.cmake)
endif()

# ---- the packages: NSIS installer and MSI (make windows-installer) ----------------------------
include(cmake/windows_packages.cmake)
if(KORVASET_TEST_BUILD)
  # The Wine tests install, update and uninstall these; they are built with the tree.
  korvaset_windows_packages(korvaset "${KORVASET_VERSION}" "${CMAKE_BINARY_DIR}/package" "" ALL)
else()
  korvaset_windows_packages(korvaset "${KORVASET_VERSION}" "${CMAKE_BINARY_DIR}/package" "")
endif()

# ---- the next version of the same program (test builds) ------------------------------------
# What the Wine tests update to: the same objects with the settings and the version block of
# KORVASET_TEST_NEXT_VERSION. Its own embedded_data object comes first on the link line, so the
# linker never takes the copy in korvaset_core (both define the same symbols; a difference would
# end in a duplicate-symbol error, never in a silent mix).
if(KORVASET_TEST_BUILD)
  math(EXPR _next_minor "${KORVASET_VERSION_MINOR} + 1")
  set(KORVASET_TEST_NEXT_VERSION "${KORVASET_VERSION_MAJOR}.${_next_minor}.0" CACHE STRING
      "test build: the version of next/korvaset.exe, the update the Wine tests install")
  korvaset_parse_version(KORVASET_TEST_NEXT_VERSION)
  korvaset_embed("${_gen}/next/embedded_data.cpp" "${KORVASET_TEST_NEXT_VERSION}")
  korvaset_resources("${_gen}/next/korvaset.rc" "${KORVASET_TEST_NEXT_VERSION}")
  add_executable(korvaset_next WIN32 src/main_win32.cpp "${_gen}/next/embedded_data.cpp"
                                     "${_gen}/next/korvaset.rc")
  set_target_properties(korvaset_next PROPERTIES OUTPUT_NAME korvaset
                                                 RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/next")
  target_include_directories(korvaset_next PRIVATE "${CMAKE_SOURCE_DIR}/src")
  target_link_libraries(korvaset_next PRIVATE
    "$<LINK_GROUP:RESCAN,korvaset_core,korvaset_win32>" ${_win_exe_link})
  korvaset_windows_packages(korvaset_next "${KORVASET_TEST_NEXT_VERSION}"
                            "${CMAKE_BINARY_DIR}/next/package" "_next" ALL)
  # Next versions that cannot start, which the update tests package and install to see the
  # previous version come back: one ends with status 101, one crashes, each before any window.
  foreach(_how exit crash)
    string(TOUPPER "${_how}" _HOW)
    add_executable(broken_shell_${_how} WIN32 "${CMAKE_SOURCE_DIR}/tests/drivers/broken_shell_win32.cpp"
                                              "${_gen}/next/korvaset.rc")
    target_compile_definitions(broken_shell_${_how} PRIVATE KORVASET_BROKEN_${_HOW}=1)
    target_link_libraries(broken_shell_${_how} PRIVATE
      "$<LINK_GROUP:RESCAN,korvaset_core,korvaset_win32>" ${_win_exe_link})
    set_target_properties(broken_shell_${_how} PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                                                          "${CMAKE_BINARY_DIR}/next")
  endforeach()
endif()
