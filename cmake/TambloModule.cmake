# One module per source folder. A folder's CMakeLists.txt calls
#
#   tamblo_module(DEPS base logger ... LIBS OpenSSL::Crypto ... TEST_LIBS ...)
#
# and gets a static library `tamblo_<name>` from the folder's *.cpp files and, when the folder
# has *_test.cpp files, a GoogleTest executable `<name>_test` registered with CTest. The module
# name is the folder's path under src/ without a leading "hub/", with "/" turned into "_":
# src/base -> base, src/hub/logger -> logger, src/platform/logfile -> platform_logfile.

set(TAMBLO_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # At -O3 g++ 12 reports these from inside the standard library (std::string, std::variant) where
  # nothing is wrong: they stay visible, but do not fail a Release build.
  list(APPEND TAMBLO_WARNINGS -Wno-error=restrict -Wno-error=maybe-uninitialized)
elseif(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # Checks the lock annotations of base/mutex.h (GUARDED_BY, REQUIRES, ...).
  list(APPEND TAMBLO_WARNINGS -Wthread-safety)
  # libstdc++ 12 calls its own deprecated std::get_temporary_buffer (std::stable_sort), which
  # clang reports at our call sites: visible, but not fatal.
  list(APPEND TAMBLO_WARNINGS -Wno-error=deprecated-declarations)
endif()

# The tests' own sources are built at -Og: they drive the libraries, which keep the build's
# optimisation, and -O1 or -O2 spend most of a test file's build time on code that runs once
# (under the sanitizers -Og builds a test file in half the time of -O1, and in the development
# build in 60 % of -O2's).
set(TAMBLO_TEST_CXX_OPTIONS -Og)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Optimising, g++ 12 reports std::string's own copies as out of bounds where a temporary
  # string is built from a longer one: visible, but not fatal.
  list(APPEND TAMBLO_TEST_CXX_OPTIONS -Wno-error=array-bounds)
endif()

# Precompiled headers (g++ builds): the heavy third-party headers (Boost.Asio/Beast, nlohmann/json,
# fmt, and GoogleTest for the tests) are parsed once per build instead of once per source file.
# Two holders compile them, one for the libraries and one for the tests, with the definitions
# of every target that reuses them; -Winvalid-pch turns a mismatch into an error instead of a
# silent slow build. The fuzz and clang builds go without.
option(TAMBLO_PCH "Precompile the heavy third-party headers (g++ only)" ON)
set(TAMBLO_USE_PCH OFF)
if(TAMBLO_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT TAMBLO_FUZZ)
  set(TAMBLO_USE_PCH ON)
  set(_tamblo_pch_headers
      <algorithm> <chrono> <condition_variable> <filesystem> <functional> <map> <memory> <mutex>
      <optional> <set> <sstream> <string> <string_view> <thread> <unordered_map> <variant>
      <vector>
      <fmt/format.h> <nlohmann/json.hpp>
      <boost/asio/connect.hpp> <boost/asio/executor_work_guard.hpp> <boost/asio/io_context.hpp>
      <boost/asio/ip/tcp.hpp> <boost/asio/ip/udp.hpp> <boost/asio/post.hpp>
      <boost/asio/ssl.hpp> <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp>
      <boost/asio/write.hpp> <boost/beast/core.hpp> <boost/beast/http.hpp>
      <boost/beast/ssl.hpp> <boost/beast/websocket.hpp>)
  file(WRITE ${CMAKE_BINARY_DIR}/tamblo_pch.cpp "// Holds the precompiled headers.\n")
  add_library(tamblo_pch OBJECT ${CMAKE_BINARY_DIR}/tamblo_pch.cpp)
  target_link_libraries(tamblo_pch PRIVATE fmt::fmt nlohmann_json::nlohmann_json Boost::headers
                        OpenSSL::SSL Threads::Threads)
  target_precompile_headers(tamblo_pch PRIVATE ${_tamblo_pch_headers})
  add_library(tamblo_test_pch OBJECT ${CMAKE_BINARY_DIR}/tamblo_pch.cpp)
  target_link_libraries(tamblo_test_pch PRIVATE fmt::fmt nlohmann_json::nlohmann_json
                        Boost::headers OpenSSL::SSL Threads::Threads GTest::gmock GTest::gtest)
  target_precompile_headers(tamblo_test_pch PRIVATE ${_tamblo_pch_headers} <gmock/gmock.h>
                            <gtest/gtest.h>)
  target_compile_options(tamblo_test_pch PRIVATE ${TAMBLO_TEST_CXX_OPTIONS})
endif()

# Lets a library (KIND lib) or a test executable (KIND test) reuse the precompiled headers.
function(tamblo_use_pch target kind)
  if(TAMBLO_USE_PCH)
    if(kind STREQUAL "test")
      target_precompile_headers(${target} REUSE_FROM tamblo_test_pch)
    else()
      target_precompile_headers(${target} REUSE_FROM tamblo_pch)
    endif()
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Winvalid-pch>)
  endif()
endfunction()

function(tamblo_module_name out_var)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "^hub/" "" rel "${rel}")
  string(REPLACE "/" "_" rel "${rel}")
  set(${out_var} ${rel} PARENT_SCOPE)
endfunction()

function(tamblo_module)
  cmake_parse_arguments(M "" "" "DEPS;LIBS;TEST_LIBS" ${ARGN})
  tamblo_module_name(name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  set(deps)
  foreach(dep IN LISTS M_DEPS)
    list(APPEND deps tamblo_${dep})
  endforeach()

  if(sources)
    add_library(tamblo_${name} STATIC ${sources})
    target_include_directories(tamblo_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_compile_options(tamblo_${name} PRIVATE ${TAMBLO_WARNINGS})
    target_link_libraries(tamblo_${name} PUBLIC ${deps} ${M_LIBS})
    tamblo_use_pch(tamblo_${name} lib)
  else()
    add_library(tamblo_${name} INTERFACE)
    target_include_directories(tamblo_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(tamblo_${name} INTERFACE ${deps} ${M_LIBS})
  endif()

  _tamblo_module_tests(${name} "${tests}" "${M_TEST_LIBS}")
endfunction()

# The unit test executable <name>_test of a module from its *_test.cpp files.
function(_tamblo_module_tests name tests test_libs)
  if(tests)
    add_executable(${name}_test ${tests})
    target_compile_options(${name}_test PRIVATE ${TAMBLO_WARNINGS} ${TAMBLO_TEST_CXX_OPTIONS})
    target_link_libraries(${name}_test PRIVATE tamblo_${name} ${test_libs}
                          GTest::gmock GTest::gtest GTest::gmock_main)
    tamblo_use_pch(${name}_test test)
    if(NOT name STREQUAL "testing")
      target_link_libraries(${name}_test PRIVATE tamblo_testing)
    endif()
    gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS unit TIMEOUT 300)
  endif()
endfunction()

# A cloud API client generated at build time by tools/apigen.py from the folder's description
# files (description/*.api): the library tamblo_<module> with the header
# "hub/clients/<api>/<api>.gen.h" and, for the folder's tests, "<api>_operations.gen.inc".
# Editing a description file or the generator regenerates the code.
function(tamblo_api_client)
  cmake_parse_arguments(A "" "API;NAMESPACE" "DEPS;TEST_LIBS" ${ARGN})
  tamblo_module_name(name)
  file(GLOB descriptions CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/description/*.api)
  list(SORT descriptions)
  set(gen_root ${CMAKE_CURRENT_BINARY_DIR}/gen)
  set(out ${gen_root}/hub/clients/${A_API})
  set(outputs ${out}/${A_API}.gen.h ${out}/${A_API}.gen.cpp ${out}/${A_API}_operations.gen.inc)
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/apigen.py generate
            --namespace ${A_NAMESPACE} --name ${A_API} --out ${out} ${descriptions}
    DEPENDS ${descriptions} ${PROJECT_SOURCE_DIR}/tools/apigen.py
    COMMENT "Generating the ${A_API} client"
    VERBATIM)
  set(deps)
  foreach(dep IN LISTS A_DEPS)
    list(APPEND deps tamblo_${dep})
  endforeach()
  add_library(tamblo_${name} STATIC ${out}/${A_API}.gen.cpp ${out}/${A_API}.gen.h)
  target_include_directories(tamblo_${name} PUBLIC ${gen_root} ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(tamblo_${name} PRIVATE ${TAMBLO_WARNINGS})
  target_link_libraries(tamblo_${name} PUBLIC ${deps})
  tamblo_use_pch(tamblo_${name} lib)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  _tamblo_module_tests(${name} "${tests}" "${A_TEST_LIBS}")
endfunction()

# A fuzz entry point of the folder (see tools/fuzz), built on request against the folder's
# library: `<folder>_fuzz.cc` as `<name>_fuzz` (`ninja platform_rtsp_fuzz`), any other
# `<x>_fuzz.cc` as `<name>_<x>_fuzz` (`ninja platform_http_multipart_fuzz`). With clang the
# libFuzzer binary; with other compilers the source is built with `standalone_define` set and
# brings a driver of its own.
function(tamblo_fuzz_target source standalone_define)
  tamblo_module_name(name)
  get_filename_component(entry ${source} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" entry ${entry})
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(library tamblo_${name})
  if(NOT entry STREQUAL folder)
    set(name ${name}_${entry})
  endif()
  add_executable(${name}_fuzz EXCLUDE_FROM_ALL ${source})
  target_link_libraries(${name}_fuzz PRIVATE ${library})
  target_compile_options(${name}_fuzz PRIVATE ${TAMBLO_WARNINGS})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
    target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
  else()
    target_compile_definitions(${name}_fuzz PRIVATE ${standalone_define})
  endif()
endfunction()
