# The settings of the test builds of the tool, in this one place: the Linux
# tree's test suites, the Windows test builds that its end-to-end table runs
# under Wine, and the release built for the local test server all take them
# from here. A test build probes a stand-in server on loopback and pins the
# test anchor key.

set(PARDALOX_TEST_SUPPORT_EMAIL "support@pardalox.test")
set(PARDALOX_TEST_SUPPORT_HOST "support.pardalox.test")
set(PARDALOX_TEST_UNRESOLVABLE_URL "https://pardalox-e2e.invalid")
# A name that only the end-to-end race rows' own hosts files resolve, to
# several loopback addresses. Its domain (pardalox-race.test) lies below a
# public suffix, so a wildcard leaf for it (*.pardalox-race.test) is one the
# pin check accepts.
set(PARDALOX_TEST_RACE_HOST "connect.pardalox-race.test")
# The port of the Windows test builds, which the Linux tree's Wine rows serve;
# the Linux tree's own test builds use PARDALOX_E2E_PORT (tests/CMakeLists.txt).
set(PARDALOX_TEST_BUILD_PORT 38444 CACHE STRING "Loopback port the Windows test builds probe")
# The one test anchor key of the checkout, which every tree with test builds
# uses (the Linux trees and the Windows tree alike), so that each computes the
# same pin from it without the other.
set(PARDALOX_TEST_ANCHOR_KEY "${PROJECT_SOURCE_DIR}/build/test-anchor-key.pem" CACHE FILEPATH
    "Key of the test anchor certificate: the test builds pin its public key (made when missing)")

# pardalox_test_anchor(<pin-var>): makes PARDALOX_TEST_ANCHOR_KEY unless it is
# there, and sets <pin-var> to its pin, as scripts/pin.sh computes every pin.
# Whichever configure comes first makes the key, under a lock and by a rename,
# so that a tree configured at the same time never reads half a key or pins
# one that is then replaced.
function(pardalox_test_anchor pin_var)
  set(key "${PARDALOX_TEST_ANCHOR_KEY}")
  if(NOT EXISTS "${key}")
    find_program(PARDALOX_OPENSSL openssl REQUIRED)
    get_filename_component(folder "${key}" DIRECTORY)
    file(MAKE_DIRECTORY "${folder}")
    file(LOCK "${key}.lock" GUARD FUNCTION TIMEOUT 120)
    if(NOT EXISTS "${key}")
      string(RANDOM LENGTH 12 suffix)
      execute_process(COMMAND "${PARDALOX_OPENSSL}" genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256
                              -out "${key}.${suffix}"
                      RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
      if(NOT result EQUAL 0)
        file(REMOVE "${key}.${suffix}")
        message(FATAL_ERROR "openssl could not make the test anchor key ${key}")
      endif()
      file(RENAME "${key}.${suffix}" "${key}")
    endif()
  endif()
  # A key made anew configures the tree again when it next builds.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${key}")
  execute_process(COMMAND bash "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../scripts/pin.sh" --key "${key}"
                  OUTPUT_VARIABLE pin OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
  if(NOT result EQUAL 0 OR NOT pin MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "could not compute the pin of ${key}")
  endif()
  set(${pin_var} "${pin}" PARENT_SCOPE)
endfunction()

# pardalox_add_test_builds(PORT <port> PIN <pin>)
# The three test builds of the tool, in the calling directory, and two records
# of the settings they probe and pin, both written here:
#   <build tree>/test-builds.json       {"port": ..., "pin": ...}, for the
#       scripts that start their stand-in servers (scripts/demo.sh, bench/) and
#       the Wine fixture, which compares the two trees' (scripts/windows/wine-prefix.sh)
#   <build tree>/test-server.settings   the release settings file of
#       TestPardaloxConnection_e2e: a release built from it (CI's release
#       stage) is that test build, signed
#
#   TestPardaloxConnection_e2e           probes https://127.0.0.1:<port>
#   TestPardaloxConnection_e2e_nxdomain  probes a host that does not resolve
#   TestPardaloxConnection_e2e_race      probes PARDALOX_TEST_RACE_HOST:<port>
function(pardalox_add_test_builds)
  cmake_parse_arguments(PARSE_ARGV 0 ARG "" "PORT;PIN" "")
  if(NOT ARG_PORT MATCHES "^[0-9]+$" OR NOT ARG_PIN MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "test builds: port '${ARG_PORT}' and pin '${ARG_PIN}' must be a number and hex digits")
  endif()
  set(url "https://127.0.0.1:${ARG_PORT}")
  file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/test-builds.json"
       CONTENT "{\"port\": \"${ARG_PORT}\", \"pin\": \"${ARG_PIN}\"}\n")
  string(CONCAT settings "PARDALOX_SERVER_URL=${url}\nPARDALOX_SERVER_PIN=${ARG_PIN}\n"
                         "PARDALOX_SUPPORT_EMAIL=${PARDALOX_TEST_SUPPORT_EMAIL}\n"
                         "PARDALOX_SUPPORT_HOST=${PARDALOX_TEST_SUPPORT_HOST}\n")
  file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/test-server.settings" CONTENT "${settings}")
  set(common PIN "${ARG_PIN}" EMAIL "${PARDALOX_TEST_SUPPORT_EMAIL}" SUPPORT_HOST "${PARDALOX_TEST_SUPPORT_HOST}")
  pardalox_add_tool(TestPardaloxConnection_e2e TestPardaloxConnection_e2e URL "${url}" ${common})
  pardalox_add_tool(TestPardaloxConnection_e2e_nxdomain TestPardaloxConnection_e2e_nxdomain
    URL "${PARDALOX_TEST_UNRESOLVABLE_URL}" ${common})
  pardalox_add_tool(TestPardaloxConnection_e2e_race TestPardaloxConnection_e2e_race
    URL "https://${PARDALOX_TEST_RACE_HOST}:${ARG_PORT}" ${common})
endfunction()
