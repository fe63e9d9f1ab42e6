# The product version as a build setting: checked once at configure time, so that every place
# that names it (settings, version block, packages) can take it as it is.
#
# korvaset_parse_version(<setting>) stops the configure with an error unless the variable
# <setting> holds a Semantic Versioning 2.0.0 version whose numbers a Windows version block can
# hold, and sets in the caller's scope
#   <setting>_MAJOR, <setting>_MINOR, <setting>_PATCH   the three numbers
#   <setting>_NUMERIC                                   "MAJOR.MINOR.PATCH.0", the four-part form
#                                                       of Windows version blocks and installers
# Pre-release and build metadata have no place in the four-part form; they appear in the text
# fields only.

set(_kv_number "(0|[1-9][0-9]*)")
# A pre-release identifier: a number without leading zero, or alphanumerics with a non-digit.
set(_kv_pre_id "(0|[1-9][0-9]*|[0-9]*[A-Za-z-][0-9A-Za-z-]*)")
set(_kv_build_id "[0-9A-Za-z-]+")
set(KORVASET_SEMVER_REGEX
    "^${_kv_number}\\.${_kv_number}\\.${_kv_number}(-${_kv_pre_id}(\\.${_kv_pre_id})*)?(\\+${_kv_build_id}(\\.${_kv_build_id})*)?$")

function(korvaset_parse_version setting)
  set(text "${${setting}}")
  if(NOT text MATCHES "${KORVASET_SEMVER_REGEX}")
    message(FATAL_ERROR
      "${setting} must be a Semantic Versioning 2.0.0 version such as 0.2.0 or "
      "1.0.0-rc.1, got '${text}'")
  endif()
  set(_parts "${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}" "${CMAKE_MATCH_3}")
  foreach(n IN LISTS _parts)
    # The Windows version block holds each number in 16 bits; the portable parser would take
    # more, but a version that only one platform can carry is not one version.
    string(LENGTH "${n}" _digits)
    if(_digits GREATER 5 OR n GREATER 65535)
      message(FATAL_ERROR
        "${setting} '${text}': ${n} is larger than 65535, the most a Windows version "
        "block holds")
    endif()
  endforeach()
  list(GET _parts 0 _major)
  list(GET _parts 1 _minor)
  list(GET _parts 2 _patch)
  set(${setting}_MAJOR "${_major}" PARENT_SCOPE)
  set(${setting}_MINOR "${_minor}" PARENT_SCOPE)
  set(${setting}_PATCH "${_patch}" PARENT_SCOPE)
  set(${setting}_NUMERIC "${_major}.${_minor}.${_patch}.0" PARENT_SCOPE)
endfunction()
