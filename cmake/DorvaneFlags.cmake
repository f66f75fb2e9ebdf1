# One INTERFACE target carries the language standard, the warnings and the
# sanitizer switches; every Dorvane target links it and repeats no flags.
option(DORVANE_WERROR "Treat warnings as errors" OFF)
option(DORVANE_PCH "Precompiled headers for the tests and the window's code" ON)
set(DORVANE_SANITIZE "" CACHE STRING "Sanitizers: empty, 'address' (ASan+UBSan) or 'thread'")

add_library(dorvane_flags INTERFACE)
target_compile_features(dorvane_flags INTERFACE cxx_std_20)
set(CMAKE_CXX_EXTENSIONS OFF)

if(MSVC)
  target_compile_options(dorvane_flags INTERFACE /W4 /utf-8 /permissive- /Zc:__cplusplus)
  if(DORVANE_WERROR)
    target_compile_options(dorvane_flags INTERFACE /WX)
  endif()
  # _CRT_SECURE_NO_WARNINGS: std::getenv and friends are standard C++ and
  # stay; MSVC's advice to replace them would otherwise fail /WX.
  target_compile_definitions(dorvane_flags INTERFACE NOMINMAX WIN32_LEAN_AND_MEAN UNICODE _UNICODE _CRT_SECURE_NO_WARNINGS)
else()
  target_compile_options(dorvane_flags INTERFACE -Wall -Wextra -Wpedantic -Wshadow=local)
  if(DORVANE_WERROR)
    target_compile_options(dorvane_flags INTERFACE -Werror)
  endif()
  target_compile_definitions(dorvane_flags INTERFACE _GLIBCXX_ASSERTIONS)
  if(WIN32)
    target_compile_definitions(dorvane_flags INTERFACE NOMINMAX WIN32_LEAN_AND_MEAN UNICODE _UNICODE)
  endif()
endif()

if(DORVANE_SANITIZE STREQUAL "address")
  target_compile_options(dorvane_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(dorvane_flags INTERFACE -fsanitize=address,undefined)
elseif(DORVANE_SANITIZE STREQUAL "thread")
  target_compile_options(dorvane_flags INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(dorvane_flags INTERFACE -fsanitize=thread)
elseif(NOT DORVANE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "DORVANE_SANITIZE must be empty, 'address' or 'thread'")
endif()

# Header-only libraries used by the core (nlohmann-json, fmt in header-only
# mode) so that the same sources build with mingw-w64.
if(WIN32 AND CMAKE_CROSSCOMPILING AND NOT MSVC)
  include(DorvaneMingwDeps)
else()
  find_package(nlohmann_json 3.10 REQUIRED)
  find_package(fmt REQUIRED)
endif()

# dorvane_add_test(NAME name SOURCES ... LIBS ... LABELS ... [TIMEOUT s]): one
# GoogleTest executable registered with ctest, each of its tests under the
# given labels (at least one of unit, widget, e2e, fault; threaded for tests
# of threaded code).
function(dorvane_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    message(FATAL_ERROR "dorvane_add_test(${T_NAME}): LABELS missing")
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE dorvane_flags ${T_LIBS} GTest::gmock GTest::gtest_main)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(DORVANE_TEST_PCH AND TARGET ${DORVANE_TEST_PCH})
    # The header was compiled with cpp-httplib's and fmt's definitions; a
    # test compiled without them could not use it.
    target_link_libraries(${T_NAME} PRIVATE dorvane_common PkgConfig::HTTPLIB)
    # Qt asks -fPIC of the code that uses it; every test and the header
    # share it.
    if(NOT WIN32)
      target_compile_options(${T_NAME} PRIVATE -fPIC)
    endif()
    target_precompile_headers(${T_NAME} REUSE_FROM ${DORVANE_TEST_PCH})
  endif()
  if(WIN32 AND CMAKE_CROSSCOMPILING)
    # Under Wine every process start costs about a second: one process per
    # program, whose cases scripts/test-windows counts (and filters) through
    # GoogleTest's XML report and GTEST_FILTER.
    # (Wine shows the build machine's root as drive Z:.)
    add_test(NAME ${T_NAME} COMMAND ${T_NAME} --gtest_output=xml:Z:${CMAKE_BINARY_DIR}/gtest-results/${T_NAME}.xml)
    set_tests_properties(${T_NAME} PROPERTIES TIMEOUT 900 LABELS "${T_LABELS}")
  else()
    gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${T_TIMEOUT})
    # The labels are a list, which gtest_discover_tests' PROPERTIES cannot
    # carry; they are set when ctest reads the discovered tests (the list of
    # their names is ${T_NAME}_TESTS there).
    set(_labels_file ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_labels.cmake)
    file(WRITE ${_labels_file}
         "if(${T_NAME}_TESTS)\n  set_tests_properties(\${${T_NAME}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_labels_file})
  endif()
  if("threaded" IN_LIST T_LABELS)
    set_property(GLOBAL APPEND PROPERTY DORVANE_THREADED_TEST_TARGETS ${T_NAME})
  endif()
endfunction()
