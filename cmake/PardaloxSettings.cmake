# Built-in settings: one generated source file per build of the tool, checked
# at configure time so that a malformed value never reaches the compiler.

set(_PARDALOX_SETTINGS_TEMPLATE "${CMAKE_CURRENT_LIST_DIR}/../testpardaloxconn/settings.cpp.in")

# pardalox_settings_source(<out-var> <name> URL <url> PIN <hex> EMAIL <address> SUPPORT_HOST <host>)
# Sets <out-var> to the path of the generated source.
function(pardalox_settings_source out_var name)
  cmake_parse_arguments(PARSE_ARGV 2 ARG "" "URL;PIN;EMAIL;SUPPORT_HOST" "")
  set(label "[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?")
  set(hostname "${label}(\\.${label})*")

  if(NOT ARG_URL MATCHES "^https://${hostname}(:[0-9]+)?$")
    message(FATAL_ERROR "Server URL '${ARG_URL}' is not an https URL of a host with no path, query or "
                        "fragment (e.g. https://connect.pardalox.com; a port is allowed for test builds).")
  endif()
  if(ARG_URL MATCHES ":([0-9]+)$" AND (CMAKE_MATCH_1 LESS 1 OR CMAKE_MATCH_1 GREATER 65535))
    message(FATAL_ERROR "Server URL '${ARG_URL}' has a port outside 1-65535.")
  endif()
  if(NOT ARG_PIN MATCHES "^[0-9A-Fa-f]+$")
    message(FATAL_ERROR "Server pin '${ARG_PIN}' must be 64 hexadecimal digits: the SHA-256 of a DER "
                        "SubjectPublicKeyInfo.")
  endif()
  string(LENGTH "${ARG_PIN}" pin_length)
  if(NOT pin_length EQUAL 64)
    message(FATAL_ERROR "Server pin '${ARG_PIN}' has ${pin_length} hexadecimal digits; it must have 64 "
                        "(a SHA-256 digest).")
  endif()
  if(NOT ARG_EMAIL MATCHES "^[A-Za-z0-9._%+-]+@${hostname}\\.[A-Za-z]+$")
    message(FATAL_ERROR "Support e-mail '${ARG_EMAIL}' is not an e-mail address.")
  endif()
  if(NOT ARG_SUPPORT_HOST MATCHES "^${hostname}$")
    message(FATAL_ERROR "Support host '${ARG_SUPPORT_HOST}' is not a host name.")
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
  pardalox_warnings(${target})
endfunction()
