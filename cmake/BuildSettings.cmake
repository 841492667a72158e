# What a distributor may choose, written into the generated header build_settings.hpp.

set(ZOLVANE_VERSION "${PROJECT_VERSION}" CACHE STRING "Version reported to managers and clients")
set(ZOLVANE_DEFAULT_NETWORK "zolvane.example" CACHE STRING "Network of a tenant that names none")
set(ZOLVANE_CONTACT_ADDRESS "agent@zolvane.example" CACHE STRING "Contact address in the daemons' rc files")
set(ZOLVANE_FALLBACK_RESOLVERS "8.8.8.8,8.8.4.4" CACHE STRING
    "Comma-separated DNS servers for a machine whose resolver configuration is unusable")
set(ZOLVANE_APPLICATION_KEY "5d1c9e47b08a4f36a2e7c3915b6d80f4" CACHE STRING
    "32 lowercase hexadecimal characters; another key gives every machine another device identifier")

string(LENGTH "${ZOLVANE_APPLICATION_KEY}" key_length)
if(NOT key_length EQUAL 32 OR NOT ZOLVANE_APPLICATION_KEY MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "ZOLVANE_APPLICATION_KEY must be 32 lowercase hexadecimal characters")
endif()

configure_file(cmake/build_settings.hpp.in generated/build_settings.hpp @ONLY)
