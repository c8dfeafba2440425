# Built-in settings: one generated source file per build of the tool, checked
# at configure time so that a malformed value never reaches the compiler.

set(_PARDALOX_SETTINGS_TEMPLATE "${CMAKE_CURRENT_LIST_DIR}/../testpardaloxconn/settings.cpp.in")

# pardalox_settings_error(<message-var> <setting-var> URL <url> PIN <hex> EMAIL <address> SUPPORT_HOST <host>)
# Checks the built-in settings of one build of the tool. Sets <message-var> to
# "" when they are well-formed; otherwise to what is wrong (one line), and
# <setting-var> to the cache variable that sets the offending value. The
# release checks its settings file with the same function, in script mode
# (see the end of this file).
function(pardalox_settings_error message_var setting_var)
  cmake_parse_arguments(PARSE_ARGV 2 ARG "" "URL;PIN;EMAIL;SUPPORT_HOST" "")
  set(label "[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?")
  set(hostname "${label}(\\.${label})*")
  set(message "")
  set(setting "")
  string(LENGTH "${ARG_PIN}" pin_length)
  # The port is copied out of the match in a statement of its own: if()
  # evaluates a parenthesised group before a MATCHES beside it, so a condition
  # that matched and read CMAKE_MATCH_1 in one go would read a stale match.
  # The pattern allows at most five digits, and no leading zero, so that the
  # number comparison never meets a value it cannot hold.
  set(port 443)
  if(ARG_URL MATCHES ":([0-9]+)$")
    set(port "${CMAKE_MATCH_1}")
  endif()

  if(NOT ARG_URL MATCHES "^https://${hostname}(:[0-9]+)?$")
    set(setting PARDALOX_SERVER_URL)
    string(CONCAT message "Server URL '${ARG_URL}' is not an https URL of a host with no path, query or fragment "
                          "(e.g. https://connect.pardalox.com; a port is allowed for test builds).")
  elseif(NOT port MATCHES "^[1-9][0-9]?[0-9]?[0-9]?[0-9]?$" OR port GREATER 65535)
    set(setting PARDALOX_SERVER_URL)
    set(message "Server URL '${ARG_URL}' has a port outside 1-65535.")
  elseif(NOT ARG_PIN MATCHES "^[0-9A-Fa-f]+$")
    set(setting PARDALOX_SERVER_PIN)
    string(CONCAT message "Server pin '${ARG_PIN}' must be 64 hexadecimal digits: the SHA-256 of a DER "
                          "SubjectPublicKeyInfo.")
  elseif(NOT pin_length EQUAL 64)
    set(setting PARDALOX_SERVER_PIN)
    string(CONCAT message "Server pin '${ARG_PIN}' has ${pin_length} hexadecimal digits; it must have 64 "
                          "(a SHA-256 digest).")
  elseif(NOT ARG_EMAIL MATCHES "^[A-Za-z0-9._%+-]+@${hostname}\\.[A-Za-z]+$")
    set(setting PARDALOX_SUPPORT_EMAIL)
    set(message "Support e-mail '${ARG_EMAIL}' is not an e-mail address.")
  elseif(NOT ARG_SUPPORT_HOST MATCHES "^${hostname}$")
    set(setting PARDALOX_SUPPORT_HOST)
    set(message "Support host '${ARG_SUPPORT_HOST}' is not a host name.")
  endif()
  set(${message_var} "${message}" PARENT_SCOPE)
  set(${setting_var} "${setting}" PARENT_SCOPE)
endfunction()

# pardalox_settings_source(<out-var> <name> URL <url> PIN <hex> EMAIL <address> SUPPORT_HOST <host>)
# Sets <out-var> to the path of the generated source.
function(pardalox_settings_source out_var name)
  cmake_parse_arguments(PARSE_ARGV 2 ARG "" "URL;PIN;EMAIL;SUPPORT_HOST" "")
  pardalox_settings_error(message setting URL "${ARG_URL}" PIN "${ARG_PIN}" EMAIL "${ARG_EMAIL}"
                          SUPPORT_HOST "${ARG_SUPPORT_HOST}")
  if(message)
    message(FATAL_ERROR "${message}")
  endif()

  string(TOLOWER "${ARG_PIN}" pin)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1, " pin_bytes "${pin}")
  string(REGEX REPLACE ", $" "" SETTINGS_PIN_BYTES "${pin_bytes}")
  set(SETTINGS_SERVER_URL "${ARG_URL}")
  set(SETTINGS_SUPPORT_EMAIL "${ARG_EMAIL}")
  set(SETTINGS_SUPPORT_HOST "${ARG_SUPPORT_HOST}")

  set(out "${CMAKE_CURRENT_BINARY_DIR}/settings_${name}.cpp")
  configure_file("${_PARDALOX_SETTINGS_TEMPLATE}" "${out}" @ONLY)
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()

# pardalox_add_tool(<target> <output-name> URL ... PIN ... EMAIL ... SUPPORT_HOST ...)
# The tool's executable with the given built-in settings. On Windows it is a
# console program that carries the icon, the version block and the manifest
# of resources/version.rc.in.
function(pardalox_add_tool target output_name)
  pardalox_settings_source(settings_source ${target} ${ARGN})
  set(resource_script "")
  if(WIN32)
    set(PARDALOX_RESOURCES_DIR "${PROJECT_SOURCE_DIR}/resources")
    set(PARDALOX_OUTPUT_NAME "${output_name}")
    set(resource_script "${CMAKE_CURRENT_BINARY_DIR}/version_${target}.rc")
    configure_file("${PARDALOX_RESOURCES_DIR}/version.rc.in" "${resource_script}" @ONLY)
  endif()
  add_executable(${target} "${PROJECT_SOURCE_DIR}/testpardaloxconn/testpardaloxconn.cpp" "${settings_source}"
                 ${resource_script})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME "${output_name}" WIN32_EXECUTABLE OFF)
  if(MSVC)
    # The resource script embeds the manifest; the linker must not add one.
    target_link_options(${target} PRIVATE /MANIFEST:NO)
  endif()
  target_link_libraries(${target} PRIVATE pardalox_core)
  if(WIN32)
    _pardalox_guard_dll_search(${target})
  endif()
  if(MINGW)
    # TERMINAL_SERVER_AWARE, as MSVC's linker makes it by default: a terminal
    # server then runs it without its compatibility shims (the per-user
    # mapping of the Windows directory and the registry).
    target_link_options(${target} PRIVATE -Wl,--tsaware)
  endif()
  pardalox_warnings(${target})
endfunction()

# _pardalox_guard_dll_search(<target>)
# Keeps DLLs from the executable's folder out of its process: its entry point
# is pardalox_guarded_start (testpardaloxconn/dll_search_guard.cpp), which
# narrows the DLL search to System32 and only then starts the C runtime, and
# USER32, whose start-up loads further DLLs (under Wine: version and imm32,
# from the program's folder first), is delay-loaded: only OpenSSL's
# fatal-error message box calls it. scripts/windows/check_exe.py checks both
# in the executable.
function(_pardalox_guard_dll_search target)
  target_sources(${target} PRIVATE "${PROJECT_SOURCE_DIR}/testpardaloxconn/dll_search_guard.cpp")
  if(MINGW)
    # x86_64 symbols carry no leading underscore.
    target_link_options(${target} PRIVATE "-Wl,-e,pardalox_guarded_start")
    set(delayed "${CMAKE_BINARY_DIR}/libuser32_delayed.a")
    if(NOT TARGET pardalox_user32_delayed)
      set(def "${PROJECT_SOURCE_DIR}/testpardaloxconn/user32_delayed.def")
      # dlltool names the library's symbols after its output file: a relative
      # name keeps the build tree's path out of them.
      add_custom_command(OUTPUT "${delayed}"
        COMMAND "${CMAKE_DLLTOOL}" --deterministic-libraries --input-def "${def}" --dllname USER32.dll
                --output-delaylib libuser32_delayed.a
        WORKING_DIRECTORY "${CMAKE_BINARY_DIR}"
        DEPENDS "${def}" COMMENT "Delay-import library of USER32" VERBATIM)
      add_custom_target(pardalox_user32_delayed DEPENDS "${delayed}")
      # OpenSSL's libcrypto is what calls USER32: the library goes right
      # after it on the link line, ahead of the compiler's default -luser32,
      # which then resolves nothing.
      set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES "${delayed}")
    endif()
    add_dependencies(${target} pardalox_user32_delayed)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${delayed}")
  elseif(MSVC)
    # Not built here (no Windows machine): link.exe's own names for the same.
    target_link_options(${target} PRIVATE /ENTRY:pardalox_guarded_start /DELAYLOAD:user32.dll)
    target_link_libraries(${target} PRIVATE delayimp)
  endif()
endfunction()

# Script mode: the checks alone, for a program that has the four values as
# data (the release reads its settings file with a strict parser and passes
# the values here, never running anything from the file):
#
#   cmake -DPARDALOX_SERVER_URL=... -DPARDALOX_SERVER_PIN=... -DPARDALOX_SUPPORT_EMAIL=...
#         -DPARDALOX_SUPPORT_HOST=... -P cmake/PardaloxSettings.cmake
#
# prints "ok" when the values are well-formed, or one line
# "<setting>: <what is wrong>"; the exit status is 0 either way, so that the
# caller tells a refusal from a failure of cmake itself.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  pardalox_settings_error(_message _setting URL "${PARDALOX_SERVER_URL}" PIN "${PARDALOX_SERVER_PIN}"
                          EMAIL "${PARDALOX_SUPPORT_EMAIL}" SUPPORT_HOST "${PARDALOX_SUPPORT_HOST}")
  if(_message)
    message(NOTICE "${_setting}: ${_message}")
  else()
    message(NOTICE "ok")
  endif()
endif()
