# Builds tools/embed for the build machine inside a cross build: the generator must run here,
# not on Windows. Only the Brotli encoder of the build machine is needed.
find_program(KORVASET_HOST_CXX NAMES g++ c++ REQUIRED NO_CMAKE_FIND_ROOT_PATH)
execute_process(
  COMMAND env -u PKG_CONFIG_LIBDIR -u PKG_CONFIG_PATH -u PKG_CONFIG_SYSROOT_DIR pkg-config --cflags --libs libbrotlienc
  OUTPUT_VARIABLE _host_brotli OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE _host_brotli_rc)
if(NOT _host_brotli_rc EQUAL 0)
  message(FATAL_ERROR "the build machine's libbrotlienc (libbrotli-dev) is needed for tools/embed")
endif()
separate_arguments(_host_brotli UNIX_COMMAND "${_host_brotli}")
set(_embed_tool "${CMAKE_BINARY_DIR}/host/korvaset_embed")
add_custom_command(
  OUTPUT "${_embed_tool}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_BINARY_DIR}/host"
  COMMAND "${KORVASET_HOST_CXX}" -std=c++2b -O2 "${CMAKE_SOURCE_DIR}/tools/embed/embed.cpp"
          -o "${_embed_tool}" ${_host_brotli}
  DEPENDS "${CMAKE_SOURCE_DIR}/tools/embed/embed.cpp"
  COMMENT "Building the asset generator for the build machine"
  VERBATIM)
