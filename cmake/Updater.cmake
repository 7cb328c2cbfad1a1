# The update server and the key that signs update packages are fixed at build
# time. Development and test builds point at a loopback release server and a
# development key whose secret half was thrown away, so they can check but
# never install anything not signed by a test's own key. A release build has
# no default: without both settings it cannot check for updates, and it
# refuses the development key.
file(READ ${PROJECT_SOURCE_DIR}/cmake/updater-dev.pub ORVU_UPDATER_DEV_PUB)
string(REPLACE "\r" "" ORVU_UPDATER_DEV_PUB "${ORVU_UPDATER_DEV_PUB}")
execute_process(COMMAND base64 -w0 ${PROJECT_SOURCE_DIR}/cmake/updater-dev.pub
                OUTPUT_VARIABLE ORVU_UPDATER_DEV_KEY OUTPUT_STRIP_TRAILING_WHITESPACE)

if(CMAKE_BUILD_TYPE STREQUAL "Release")
  set(orvu_updater_origin_default "")
  set(orvu_updater_key_default "")
else()
  set(orvu_updater_origin_default "https://127.0.0.1:47443")
  set(orvu_updater_key_default "${ORVU_UPDATER_DEV_KEY}")
endif()
set(ORVU_UPDATER_ORIGIN "${orvu_updater_origin_default}" CACHE STRING
    "Origin (scheme://host[:port]) of the update server")
set(ORVU_UPDATER_PUBKEY "${orvu_updater_key_default}" CACHE STRING
    "Public key of the update packages' signatures: base64 of a minisign public key file (152 characters)")

if(CMAKE_BUILD_TYPE STREQUAL "Release" AND ORVU_UPDATER_PUBKEY STREQUAL ORVU_UPDATER_DEV_KEY)
  message(FATAL_ERROR "A release build must not trust the development updater key; set ORVU_UPDATER_PUBKEY")
endif()
string(LENGTH "${ORVU_UPDATER_PUBKEY}" orvu_key_len)
if(NOT orvu_key_len EQUAL 0 AND NOT orvu_key_len EQUAL 152)
  message(FATAL_ERROR "ORVU_UPDATER_PUBKEY must be 152 characters of base64, got ${orvu_key_len}")
endif()
