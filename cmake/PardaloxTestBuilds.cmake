# The settings of the test builds of the tool, in this one place: the Linux
# tree's test suites, the Windows test builds that its end-to-end table runs
# under Wine, and the release built for the local test server all take them
# from here. A test build probes a stand-in server on loopback and pins the
# tree's test anchor key.

set(PARDALOX_TEST_SUPPORT_EMAIL "support@pardalox.test")
set(PARDALOX_TEST_SUPPORT_HOST "support.pardalox.test")
set(PARDALOX_TEST_UNRESOLVABLE_URL "https://pardalox-e2e.invalid")
# A name that only the end-to-end race rows' own hosts files resolve, to
# several loopback addresses. Its domain (pardalox-race.test) lies below a
# public suffix, so a wildcard leaf for it (*.pardalox-race.test) is one the
# pin check accepts.
set(PARDALOX_TEST_RACE_HOST "connect.pardalox-race.test")
# The port of the Windows test builds and of the test-server release; the
# Linux tree's own test builds use PARDALOX_E2E_PORT (tests/CMakeLists.txt).
set(PARDALOX_TEST_BUILD_PORT_DEFAULT 38444)

# pardalox_test_pin(<out-var> <key-file>): the pin of the key, as
# scripts/pin.sh computes every pin.
function(pardalox_test_pin out_var key)
  execute_process(COMMAND bash "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../scripts/pin.sh" --key "${key}"
                  OUTPUT_VARIABLE pin OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
  if(NOT result EQUAL 0 OR NOT pin MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "could not compute the pin of ${key}")
  endif()
  set(${out_var} "${pin}" PARENT_SCOPE)
endfunction()

# pardalox_add_test_builds(PORT <port> PIN <pin>)
# The three test builds of the tool, in the calling directory, and
# <build tree>/test-builds.json, {"port": ..., "pin": ...}: the settings they
# probe and pin, for the scripts that start their stand-in servers
# (scripts/demo.sh, bench/run.sh), that pass a tree's pin on to the Windows
# build (scripts/windows/build.sh) and that compare the two trees' records
# (the Wine fixture scripts/windows/wine-prefix.sh), which read it with jq
# rather than picking through the CMake cache.
#   TestPardaloxConnection_e2e           probes https://127.0.0.1:<port>
#   TestPardaloxConnection_e2e_nxdomain  probes a host that does not resolve
#   TestPardaloxConnection_e2e_race      probes PARDALOX_TEST_RACE_HOST:<port>
function(pardalox_add_test_builds)
  cmake_parse_arguments(PARSE_ARGV 0 ARG "" "PORT;PIN" "")
  if(NOT ARG_PORT MATCHES "^[0-9]+$" OR NOT ARG_PIN MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "test builds: port '${ARG_PORT}' and pin '${ARG_PIN}' must be a number and hex digits")
  endif()
  file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/test-builds.json"
       CONTENT "{\"port\": \"${ARG_PORT}\", \"pin\": \"${ARG_PIN}\"}\n")
  set(common PIN "${ARG_PIN}" EMAIL "${PARDALOX_TEST_SUPPORT_EMAIL}" SUPPORT_HOST "${PARDALOX_TEST_SUPPORT_HOST}")
  pardalox_add_tool(TestPardaloxConnection_e2e TestPardaloxConnection_e2e
    URL "https://127.0.0.1:${ARG_PORT}" ${common})
  pardalox_add_tool(TestPardaloxConnection_e2e_nxdomain TestPardaloxConnection_e2e_nxdomain
    URL "${PARDALOX_TEST_UNRESOLVABLE_URL}" ${common})
  pardalox_add_tool(TestPardaloxConnection_e2e_race TestPardaloxConnection_e2e_race
    URL "https://${PARDALOX_TEST_RACE_HOST}:${ARG_PORT}" ${common})
endfunction()

# Script mode: prints the release settings file for the local test server
# (scripts/release/test-server-settings.sh writes it), given the pin:
#
#   cmake -DPIN=<hex> [-DPORT=<port>] -P cmake/PardaloxTestBuilds.cmake
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT DEFINED PORT)
    set(PORT "${PARDALOX_TEST_BUILD_PORT_DEFAULT}")
  endif()
  if(NOT PIN MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "usage: cmake -DPIN=<hex> [-DPORT=<port>] -P PardaloxTestBuilds.cmake")
  endif()
  # Written to standard output, nothing else on it.
  execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "PARDALOX_SERVER_URL=https://127.0.0.1:${PORT}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "PARDALOX_SERVER_PIN=${PIN}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "PARDALOX_SUPPORT_EMAIL=${PARDALOX_TEST_SUPPORT_EMAIL}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "PARDALOX_SUPPORT_HOST=${PARDALOX_TEST_SUPPORT_HOST}")
endif()
