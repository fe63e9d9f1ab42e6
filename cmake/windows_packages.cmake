# The Windows packages of a program, made by tools/package_windows.py: the NSIS installer and the
# MSI, each shipping the program stamped with its installer kind, all signed when the maker names
# a certificate.
#
# korvaset_windows_packages(<program-target> <version> <folder> <target-suffix> [ALL])
#   <folder>/korvaset.exe, <folder>/Korvaset-<version>-setup.exe   target windows_installer<suffix>
#   <folder>/msi/korvaset.exe, <folder>/Korvaset-<version>.msi      target windows_msi<suffix>
# ALL builds both with the tree; otherwise they are built when asked for.

find_package(Python3 REQUIRED COMPONENTS Interpreter)

# ---- signing: build settings that name the certificate; nothing secret reaches the cache ------
set(KORVASET_SIGN_PKCS12 "" CACHE FILEPATH
    "PKCS#12 file with the maker's code-signing certificate; empty: packages are unsigned")
set(KORVASET_SIGN_PASSWORD_FILE "" CACHE FILEPATH
    "file whose first line is the PKCS#12 password (otherwise KORVASET_SIGN_PASSWORD_ENV)")
set(KORVASET_SIGN_PASSWORD_ENV "KORVASET_SIGN_PASSWORD" CACHE STRING
    "environment variable that holds the PKCS#12 password while the packages are built")
set(KORVASET_SIGN_TIMESTAMP_URL "" CACHE STRING "RFC 3161 timestamp server; empty: no timestamp")
if(KORVASET_SIGN_PKCS12)
  if(NOT EXISTS "${KORVASET_SIGN_PKCS12}")
    message(FATAL_ERROR "KORVASET_SIGN_PKCS12 names no file: ${KORVASET_SIGN_PKCS12}")
  endif()
  message(STATUS "Windows packages: signed with ${KORVASET_SIGN_PKCS12}")
else()
  message(STATUS "Windows packages: unsigned (no KORVASET_SIGN_PKCS12)")
endif()

# The MSI's custom actions: waiting for a running Korvaset, removing user data when asked.
add_library(korvaset_msi_actions SHARED
  "${CMAKE_SOURCE_DIR}/packaging/windows/msi_actions_win32.cpp")
set_target_properties(korvaset_msi_actions PROPERTIES PREFIX "")
target_link_libraries(korvaset_msi_actions PRIVATE
  "$<LINK_GROUP:RESCAN,korvaset_core,korvaset_win32>" msi version -static -static-libgcc
  -static-libstdc++)

set(_korvaset_packaging_inputs
  "${CMAKE_SOURCE_DIR}/tools/package_windows.py"
  "${CMAKE_SOURCE_DIR}/tools/stamp_installer_kind.py"
  "${CMAKE_SOURCE_DIR}/packaging/windows/korvaset.nsi"
  "${CMAKE_SOURCE_DIR}/packaging/windows/korvaset.wxs"
  "${CMAKE_SOURCE_DIR}/icons/icon.ico"
  "${CMAKE_SOURCE_DIR}/src/webview_env/runtime.hpp")

function(korvaset_windows_packages program version folder suffix)
  set(_all "")
  if("${ARGN}" STREQUAL "ALL")
    set(_all ALL)
  endif()
  set(_package Python3::Interpreter "${CMAKE_SOURCE_DIR}/tools/package_windows.py")
  # "--name=value": an empty setting stays an argument.
  set(_common --program "$<TARGET_FILE:${program}>" --version "${version}" --out "${folder}"
              --guard "$<TARGET_FILE:korvaset-update-guard>"
              "--pkcs12=${KORVASET_SIGN_PKCS12}" "--password-file=${KORVASET_SIGN_PASSWORD_FILE}"
              "--password-env=${KORVASET_SIGN_PASSWORD_ENV}"
              "--timestamp=${KORVASET_SIGN_TIMESTAMP_URL}")
  set(_setup "${folder}/Korvaset-${version}-setup.exe")
  set(_msi "${folder}/Korvaset-${version}.msi")
  add_custom_command(
    OUTPUT "${_setup}" "${folder}/korvaset.exe"
    COMMAND ${_package} nsis ${_common}
    DEPENDS ${program} korvaset-update-guard ${_korvaset_packaging_inputs}
    COMMENT "Packaging Korvaset-${version}-setup.exe"
    VERBATIM)
  add_custom_target(windows_installer${suffix} ${_all} DEPENDS "${_setup}")
  add_custom_command(
    OUTPUT "${_msi}" "${folder}/msi/korvaset.exe"
    COMMAND ${_package} msi ${_common} --msi-actions "$<TARGET_FILE:korvaset_msi_actions>"
    DEPENDS ${program} korvaset_msi_actions korvaset-update-guard ${_korvaset_packaging_inputs}
    COMMENT "Packaging Korvaset-${version}.msi"
    VERBATIM)
  add_custom_target(windows_msi${suffix} ${_all} DEPENDS "${_msi}")
endfunction()
