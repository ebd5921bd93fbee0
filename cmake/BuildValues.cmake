# Build-time values of the program. The default is the development build: environment "local"
# (every cloud URL on localhost), no analytics token, update server on 127.0.0.1 and WS-Discovery
# on the loopback interface only, so nothing it does reaches beyond this host. A release build
# (-DTAMBLO_RELEASE=ON) takes the product's values; its URLs and tokens are supplied by whoever
# makes the release and are not kept in this repository.
#
# A value left empty takes the default of the kind of build.

option(TAMBLO_RELEASE "Release build: production environment and the product's endpoints" OFF)

set(TAMBLO_VERSION "0.9.1" CACHE STRING "Version text of the build")
set(TAMBLO_NEXT_VERSION "0.9.2" CACHE STRING
    "Version text of tamblo_next, the newer build that the self-update tests install")
set(TAMBLO_BUILD_DATE "" CACHE STRING "Build time, RFC 3339 UTC (empty: the time of configuring)")
set(TAMBLO_COMMIT "" CACHE STRING "Commit ID of the build (empty: git HEAD when available)")
set(TAMBLO_BUILD_MODE "" CACHE STRING "Build mode: debug or release (empty: by kind of build)")
set(TAMBLO_ENVIRONMENT "" CACHE STRING "Default environment: prod, dev or local (empty: by kind)")
set(TAMBLO_UPDATE_CHANNEL "stable" CACHE STRING "Release track of the build")
set(TAMBLO_ROUTER_MODE "" CACHE STRING "HTTP router mode: debug or release (empty: by kind)")
set(TAMBLO_PROD_BACKEND_URL "" CACHE STRING "Production core API base URL (HTTPS, no trailing /)")
set(TAMBLO_PROD_PLATFORM_URL "" CACHE STRING "Production platform API base URL (HTTPS)")
set(TAMBLO_DEV_BACKEND_URL "" CACHE STRING "Development core API base URL (HTTPS)")
set(TAMBLO_DEV_PLATFORM_URL "" CACHE STRING "Development platform API base URL (HTTPS)")
set(TAMBLO_UPDATE_SERVER_URL "" CACHE STRING "Update server base URL (empty: by kind)")
set(TAMBLO_MIXPANEL_TOKEN_PROD "" CACHE STRING "Production analytics project token")
set(TAMBLO_MIXPANEL_TOKEN_DEV "" CACHE STRING "Development analytics project token")
set(TAMBLO_DISCOVERY_INTERFACES "" CACHE STRING
    "Default WS-Discovery interfaces, comma-separated; '*' for all (empty: by kind)")
set(TAMBLO_DISCOVERY_DESTINATION "" CACHE STRING
    "Default WS-Discovery probe destination, IPv4 address:port (empty: by kind)")

if(TAMBLO_RELEASE)
  set(_mode release)
  set(_env prod)
  set(_router release)
  set(_update_url "")
  set(_discovery "*")
  set(_discovery_destination "239.255.255.250:3702")
else()
  set(_mode debug)
  set(_env local)
  set(_router debug)
  set(_update_url "https://127.0.0.1:9970")
  set(_discovery "lo")
  set(_discovery_destination "127.0.0.1:3702")
endif()

macro(_tamblo_value out cache_var fallback)
  if("${${cache_var}}" STREQUAL "")
    set(${out} "${fallback}")
  else()
    set(${out} "${${cache_var}}")
  endif()
endmacro()

_tamblo_value(TAMBLO_BV_BUILD_MODE TAMBLO_BUILD_MODE "${_mode}")
_tamblo_value(TAMBLO_BV_ENVIRONMENT TAMBLO_ENVIRONMENT "${_env}")
_tamblo_value(TAMBLO_BV_ROUTER_MODE TAMBLO_ROUTER_MODE "${_router}")
_tamblo_value(TAMBLO_BV_UPDATE_SERVER_URL TAMBLO_UPDATE_SERVER_URL "${_update_url}")
_tamblo_value(TAMBLO_BV_DISCOVERY_INTERFACES TAMBLO_DISCOVERY_INTERFACES "${_discovery}")
_tamblo_value(TAMBLO_BV_DISCOVERY_DESTINATION TAMBLO_DISCOVERY_DESTINATION
              "${_discovery_destination}")

if(TAMBLO_BUILD_DATE STREQUAL "")
  string(TIMESTAMP TAMBLO_BV_BUILD_DATE "%Y-%m-%dT%H:%M:%SZ" UTC)
else()
  set(TAMBLO_BV_BUILD_DATE "${TAMBLO_BUILD_DATE}")
endif()

set(TAMBLO_BV_COMMIT "${TAMBLO_COMMIT}")
if(TAMBLO_BV_COMMIT STREQUAL "")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE TAMBLO_BV_COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE _git_result ERROR_QUIET)
    if(NOT _git_result EQUAL 0 OR NOT TAMBLO_BV_COMMIT MATCHES "^[0-9a-f]+$")
      set(TAMBLO_BV_COMMIT "")
    endif()
  endif()
endif()

if(TAMBLO_RELEASE)
  foreach(required TAMBLO_PROD_BACKEND_URL TAMBLO_PROD_PLATFORM_URL TAMBLO_BV_UPDATE_SERVER_URL)
    if("${${required}}" STREQUAL "")
      message(FATAL_ERROR "A release build needs ${required}; see README.md")
    endif()
  endforeach()
endif()

# The values of a build with the given version text and every other value of this one.
function(_tamblo_buildinfo_values out version)
  set(TAMBLO_VERSION "${version}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/buildinfo_values.cpp.in ${out} @ONLY)
endfunction()

set(TAMBLO_BUILDINFO_CPP ${PROJECT_BINARY_DIR}/generated/buildinfo_values.cpp)
_tamblo_buildinfo_values(${TAMBLO_BUILDINFO_CPP} "${TAMBLO_VERSION}")
set(TAMBLO_BUILDINFO_NEXT_CPP ${PROJECT_BINARY_DIR}/generated/buildinfo_values_next.cpp)
_tamblo_buildinfo_values(${TAMBLO_BUILDINFO_NEXT_CPP} "${TAMBLO_NEXT_VERSION}")
