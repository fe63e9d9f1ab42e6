# Test-only programs built against Microsoft's WebView2 SDK headers (never part of the product):
# the conformance check of our own WebView2 declarations and the stand-in runtime. Without the
# SDK both are left out, and the Wine tests that need them say so.
set(KORVASET_WEBVIEW2_SDK "${CMAKE_SOURCE_DIR}/../shared/webview2-sdk" CACHE PATH
    "folder with the WebView2 SDK's WebView2.h (tests only)")
get_filename_component(_sdk "${KORVASET_WEBVIEW2_SDK}" ABSOLUTE)
# What the Wine tests read to find the SDK, or why they skip: "present <folder>" or
# "missing <reason>".
set(_sdk_note "${CMAKE_BINARY_DIR}/webview2-sdk.txt")
if(NOT EXISTS "${_sdk}/WebView2.h")
  message(STATUS "No WebView2 SDK at ${_sdk}: the conformance check and the stand-in runtime are not built")
  file(WRITE "${_sdk_note}" "missing the WebView2 SDK is not at ${_sdk} (set KORVASET_WEBVIEW2_SDK)\n")
  return()
endif()
file(WRITE "${_sdk_note}" "present ${_sdk}\n")

find_package(Python3 REQUIRED COMPONENTS Interpreter)
# The SDK header names EventToken.h as Windows SDKs spell it; mingw-w64 has it in lower case.
set(_sdk_shim "${_gen}/webview2-sdk-shim")
file(WRITE "${_sdk_shim}/EventToken.h" "#include <eventtoken.h>\n")
set(_sdk_includes "${_sdk_shim}" "${_sdk}")
set(_console_link -municode -static -static-libgcc -static-libstdc++)

# ---- conformance check ------------------------------------------------------------------------
set(_abi_header "${CMAKE_SOURCE_DIR}/src/framework/win32/webview2_abi.hpp")
set(_abi_gen "${CMAKE_SOURCE_DIR}/tests/webview2/abi_check_gen.py")
add_custom_command(
  OUTPUT "${_gen}/abi_check.cpp"
  COMMAND Python3::Interpreter "${_abi_gen}" "${_abi_header}" "${_sdk}" "${_gen}/abi_check.cpp"
  DEPENDS "${_abi_gen}" "${_abi_header}" "${_sdk}/WebView2.h" "${_sdk}/WebView2EnvironmentOptions.h"
  COMMENT "Generating the WebView2 conformance check"
  VERBATIM)
add_executable(abi_check "${_gen}/abi_check.cpp")
target_include_directories(abi_check SYSTEM PRIVATE ${_sdk_includes})
target_include_directories(abi_check PRIVATE "${CMAKE_SOURCE_DIR}/tests/webview2" "${CMAKE_SOURCE_DIR}/src")
target_compile_definitions(abi_check PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
target_link_libraries(abi_check PRIVATE ole32 -static -static-libgcc -static-libstdc++)

# ---- stand-in runtime -------------------------------------------------------------------------
# A WebView2Loader.dll look-alike (and, under the runtime's own file name, its client library),
# in a folder of its own: beside build/windows-test/korvaset.exe it would hide the missing runtime
# from the tests that need it missing.
file(GLOB _standin_src CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/webview2/standin/*.cpp")
add_library(webview2_standin SHARED ${_standin_src})
set_target_properties(webview2_standin PROPERTIES
  OUTPUT_NAME WebView2Loader PREFIX ""
  RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/standin"
  LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/standin")
target_include_directories(webview2_standin SYSTEM PRIVATE ${_sdk_includes})
target_compile_definitions(webview2_standin PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX
                                                    _WIN32_WINNT=0x0A00)
target_link_libraries(webview2_standin PRIVATE nlohmann_json::nlohmann_json ole32 shell32 uuid
                                               -static -static-libgcc -static-libstdc++)
