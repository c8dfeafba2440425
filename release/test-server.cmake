# Release settings for the local test server: the executable built with them
# probes https://127.0.0.1:38444 and pins the test anchor key of the Linux
# debug tree, the stand-in server that the Windows end-to-end scenarios start.
# It is how the release path itself is tested; a release for users sets the
# real service URL and the pin of its chain.
#
#   bash scripts/release.sh release/test-server.cmake
#
# The pin is computed here from the key file, so that it cannot go stale:
# PARDALOX_TEST_ANCHOR_KEY names the key, by default the one of this
# repository's debug tree (made when that tree is configured with its tests:
# cmake --preset debug). Builds that must get byte-identical settings (the
# reproducibility check) set it to the same file.

set(PARDALOX_SERVER_URL "https://127.0.0.1:38444" CACHE STRING "")
set(PARDALOX_SUPPORT_EMAIL "support@pardalox.test" CACHE STRING "")
set(PARDALOX_SUPPORT_HOST "support.pardalox.test" CACHE STRING "")

if(DEFINED ENV{PARDALOX_TEST_ANCHOR_KEY})
  set(_anchor_key "$ENV{PARDALOX_TEST_ANCHOR_KEY}")
else()
  set(_anchor_key "${CMAKE_CURRENT_LIST_DIR}/../build/debug/tests/test-anchor-key.pem")
endif()
if(NOT EXISTS "${_anchor_key}")
  message(FATAL_ERROR "PARDALOX_SERVER_PIN: the test anchor key ${_anchor_key} does not exist; configure the "
                      "Linux debug tree with its tests first (cmake --preset debug)")
endif()
# The SHA-256 of the key's DER SubjectPublicKeyInfo, as scripts/pin.sh prints it.
execute_process(
  COMMAND openssl pkey -in "${_anchor_key}" -pubout -outform DER
  COMMAND openssl dgst -sha256 -r
  OUTPUT_VARIABLE _anchor_digest
  RESULTS_VARIABLE _anchor_results)
if(NOT _anchor_results STREQUAL "0;0" OR NOT _anchor_digest MATCHES "^([0-9a-f]+) ")
  message(FATAL_ERROR "PARDALOX_SERVER_PIN: cannot compute the pin of ${_anchor_key}")
endif()
set(PARDALOX_SERVER_PIN "${CMAKE_MATCH_1}" CACHE STRING "")
unset(_anchor_key)
unset(_anchor_digest)
unset(_anchor_results)
