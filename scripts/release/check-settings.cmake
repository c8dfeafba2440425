# Checks a release settings file before anything is built:
#
#   cmake -DSETTINGS=<file> -DRESULT=<out> -P scripts/release/check-settings.cmake
#
# SETTINGS is a CMake initial-cache script, read here the way `cmake -C` reads
# it. It must set, as cache entries and by itself, the four built-in settings
# and nothing else; the values must pass the checks every build of the tool
# makes (cmake/PardaloxSettings.cmake), and the pin must not be the
# placeholder of zeros, which matches no server and would make every user
# read "Certificate mismatch". RESULT receives NAME=value lines for the four
# settings, or one line "error=<setting>: <what is wrong>".

cmake_minimum_required(VERSION 3.25)

# Writes the one error line; the script then ends without an error of its own.
function(_prc_fail setting text)
  file(WRITE "${_prc_result}" "error=${setting}: ${text}\n")
endfunction()

macro(_prc_check)
  set(_prc_result "${RESULT}")
  if(NOT EXISTS "${SETTINGS}" OR IS_DIRECTORY "${SETTINGS}")
    _prc_fail("settings" "${SETTINGS} is not a file")
    return()
  endif()

  include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/PardaloxSettings.cmake")
  get_cmake_property(_prc_before CACHE_VARIABLES)
  include("${SETTINGS}")
  # Names of this script's own are set again after the settings file ran.
  get_cmake_property(_prc_after CACHE_VARIABLES)
  set(_prc_settings PARDALOX_SERVER_URL PARDALOX_SERVER_PIN PARDALOX_SUPPORT_EMAIL PARDALOX_SUPPORT_HOST)
  set(_prc_result "${RESULT}")
  string(JOIN ", " _prc_names ${_prc_settings})

  foreach(_prc_name IN LISTS _prc_settings)
    if(NOT DEFINED CACHE{${_prc_name}})
      if(DEFINED ${_prc_name})
        _prc_fail("${_prc_name}" "set as a plain variable, which cmake -C ignores; use set(${_prc_name} <value> CACHE STRING \"\")")
      else()
        _prc_fail("${_prc_name}" "not set; a release settings file sets all four of ${_prc_names}")
      endif()
      return()
    endif()
  endforeach()
  foreach(_prc_name IN LISTS _prc_after)
    if(NOT _prc_name IN_LIST _prc_before AND NOT _prc_name IN_LIST _prc_settings)
      _prc_fail("${_prc_name}" "set by the settings file; a release settings file sets only ${_prc_names}")
      return()
    endif()
  endforeach()

  if("$CACHE{PARDALOX_SERVER_PIN}" MATCHES "^0+$")
    _prc_fail("PARDALOX_SERVER_PIN" "the placeholder of zeros matches no server; every user would read \"Certificate mismatch\". Set the pin of the server's chain (scripts/pin.sh)")
    return()
  endif()
  pardalox_settings_error(_prc_message _prc_setting URL "$CACHE{PARDALOX_SERVER_URL}" PIN "$CACHE{PARDALOX_SERVER_PIN}"
                          EMAIL "$CACHE{PARDALOX_SUPPORT_EMAIL}" SUPPORT_HOST "$CACHE{PARDALOX_SUPPORT_HOST}")
  if(_prc_message)
    _prc_fail("${_prc_setting}" "${_prc_message}")
    return()
  endif()

  set(_prc_out "")
  foreach(_prc_name IN LISTS _prc_settings)
    string(APPEND _prc_out "${_prc_name}=$CACHE{${_prc_name}}\n")
  endforeach()
  file(WRITE "${_prc_result}" "${_prc_out}")
endmacro()

if(NOT DEFINED SETTINGS OR NOT DEFINED RESULT)
  message(FATAL_ERROR "usage: cmake -DSETTINGS=<file> -DRESULT=<out> -P check-settings.cmake")
endif()
_prc_check()
