# Dependencies of the mingw-w64 cross build, taken from the build machine's
# Debian packages without letting its /usr/include reach a Windows compile:
# - nlohmann-json and fmt are header-only: their folders are copied into the
#   build tree and served as the same imported targets the native build uses;
# - GoogleTest is built from its source package and stands in for
#   find_package(GTest), so the test CMakeLists are the same on every platform.
# The compiled libraries of the whole build (Qt, libcurl, expat, libsodium)
# and cpp-httplib come from scripts/build-windows's cache, whose folders its
# toolchain file adds to CMAKE_FIND_ROOT_PATH; pkg-config looks there only,
# never at the build machine's own .pc files.
include_guard(GLOBAL)

set(_pc_dirs "")
foreach(root IN LISTS CMAKE_FIND_ROOT_PATH)
  if(EXISTS ${root}/lib/pkgconfig)
    list(APPEND _pc_dirs ${root}/lib/pkgconfig)
  endif()
endforeach()
string(JOIN ":" _pc_libdir ${_pc_dirs})
set(ENV{PKG_CONFIG_LIBDIR} "${_pc_libdir}")
set(ENV{PKG_CONFIG_PATH} "")
include(FetchContent)

set(DORVANE_HOST_INCLUDE_DIR /usr/include CACHE PATH "Where the header-only libraries for the cross build are copied from")
set(DORVANE_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources for the cross build")

set(_stage ${CMAKE_BINARY_DIR}/host-headers)
foreach(lib nlohmann fmt)
  if(NOT EXISTS ${DORVANE_HOST_INCLUDE_DIR}/${lib})
    message(FATAL_ERROR "${DORVANE_HOST_INCLUDE_DIR}/${lib} is missing (Debian packages nlohmann-json3-dev and libfmt-dev)")
  endif()
  file(COPY ${DORVANE_HOST_INCLUDE_DIR}/${lib} DESTINATION ${_stage})
endforeach()

add_library(dorvane_nlohmann_json INTERFACE)
target_include_directories(dorvane_nlohmann_json SYSTEM INTERFACE ${_stage})
add_library(nlohmann_json::nlohmann_json ALIAS dorvane_nlohmann_json)

add_library(dorvane_fmt_header_only INTERFACE)
target_include_directories(dorvane_fmt_header_only SYSTEM INTERFACE ${_stage})
target_compile_definitions(dorvane_fmt_header_only INTERFACE FMT_HEADER_ONLY=1)
add_library(fmt::fmt-header-only ALIAS dorvane_fmt_header_only)

option(DORVANE_BUILD_TESTS "Build the tests" ON)
if(DORVANE_BUILD_TESTS)
  if(NOT EXISTS ${DORVANE_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "${DORVANE_GOOGLETEST_SOURCE_DIR} is missing (Debian package googletest)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  FetchContent_Declare(GTest SOURCE_DIR ${DORVANE_GOOGLETEST_SOURCE_DIR} OVERRIDE_FIND_PACKAGE)
  FetchContent_MakeAvailable(GTest)
  # Listing a test executable's cases means starting it under Wine; do it when
  # ctest runs rather than during the build.
  set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
endif()
