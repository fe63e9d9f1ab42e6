# The Windows program: the Win32/WebView2 backend library, the executable with its version
# block, icon and manifest, and the small driver programs that the Wine tests run.
enable_language(RC)

set(_win32_src)
foreach(f IN LISTS _all_src)
  if(f MATCHES "/src/main_win32\\.cpp$" OR f MATCHES "/src/release/")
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
string(REPLACE "." "," KORVASET_VERSION_COMMAS "${KORVASET_VERSION_NUMERIC}")
set(KORVASET_ICON_FILE "${CMAKE_SOURCE_DIR}/icons/icon.ico")
set(KORVASET_MANIFEST_FILE "${_gen}/korvaset.exe.manifest")
configure_file("${CMAKE_SOURCE_DIR}/cmake/korvaset.exe.manifest.in" "${KORVASET_MANIFEST_FILE}" @ONLY)
configure_file("${CMAKE_SOURCE_DIR}/cmake/korvaset.rc.in" "${_gen}/korvaset.rc" @ONLY)
set_source_files_properties("${_gen}/korvaset.rc" PROPERTIES
  OBJECT_DEPENDS "${KORVASET_ICON_FILE};${KORVASET_MANIFEST_FILE}")

add_executable(korvaset WIN32 src/main_win32.cpp "${_gen}/korvaset.rc")
target_link_libraries(korvaset PRIVATE
  "$<LINK_GROUP:RESCAN,korvaset_core,korvaset_win32>" ${_win_exe_link})

# ---- drivers for the Wine tests -------------------------------------------------------------
# Only a test build has them: they read test-only switches (the test CA, the update key), which a
# product build does not compile in.
if(KORVASET_TEST_BUILD)
  file(GLOB _drivers CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/drivers/*_win32.cpp")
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

# ---- what the NSIS installer ships: the program stamped with its installer kind --------------
# The updater of the installed program then asks update manifests for NSIS packages first.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(_package_exe "${CMAKE_BINARY_DIR}/package/korvaset.exe")
add_custom_command(
  OUTPUT "${_package_exe}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_BINARY_DIR}/package"
  COMMAND Python3::Interpreter "${CMAKE_SOURCE_DIR}/tools/stamp_installer_kind.py"
          "$<TARGET_FILE:korvaset>" nsis --out "${_package_exe}"
  DEPENDS korvaset "${CMAKE_SOURCE_DIR}/tools/stamp_installer_kind.py"
  COMMENT "Stamping the installer kind nsis into package/korvaset.exe"
  VERBATIM)
add_custom_target(korvaset_package ALL DEPENDS "${_package_exe}")
