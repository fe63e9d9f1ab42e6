# The static Windows libraries that scripts/build-windows-deps puts under KORVASET_WINDOWS_DEPS,
# offered under the same target names as the Linux build's pkg-config targets so the portable
# core links them unchanged.
if(NOT KORVASET_WINDOWS_DEPS OR NOT EXISTS "${KORVASET_WINDOWS_DEPS}/lib")
  message(FATAL_ERROR "KORVASET_WINDOWS_DEPS must name the prefix made by scripts/build-windows-deps")
endif()
set(_deps "${KORVASET_WINDOWS_DEPS}")

function(_korvaset_static_target target)
  cmake_parse_arguments(ARG "" "" "LIBS;DEFINES;SYSTEM" ${ARGN})
  set(_files)
  foreach(lib IN LISTS ARG_LIBS)
    set(_file "${_deps}/lib/lib${lib}.a")
    if(NOT EXISTS "${_file}")
      message(FATAL_ERROR "missing ${_file}; run scripts/build-windows-deps")
    endif()
    list(APPEND _files "${_file}")
  endforeach()
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  target_include_directories(${target} INTERFACE "${_deps}/include")
  target_link_libraries(${target} INTERFACE ${_files} ${ARG_SYSTEM})
  target_compile_definitions(${target} INTERFACE ${ARG_DEFINES})
endfunction()

_korvaset_static_target(PkgConfig::BROTLI LIBS brotlidec-static brotlicommon-static)
_korvaset_static_target(PkgConfig::IDN2 LIBS idn2 DEFINES IDN2_STATIC)
# libsodium draws its random bytes from advapi32 (RtlGenRandom).
_korvaset_static_target(PkgConfig::SODIUM LIBS sodium DEFINES SODIUM_STATIC SYSTEM advapi32)
_korvaset_static_target(PkgConfig::LIBZIP LIBS zip z DEFINES ZIP_STATIC SYSTEM bcrypt)

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
target_include_directories(nlohmann_json::nlohmann_json INTERFACE "${_deps}/include")
