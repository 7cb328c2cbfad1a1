# Shared compile settings. Asio and Beast are compiled once (separate
# compilation in platform/boost_impl.cpp) instead of in every translation unit
# that includes them, and their headers are precompiled per module.
set(ORVU_COMMON_DEFINITIONS
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_ARRAY
  BOOST_JSON_NO_LIB
  BOOST_CONTAINER_NO_LIB
  SPDLOG_FMT_EXTERNAL
  ORVU_VERSION="${PROJECT_VERSION}")

set(ORVU_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)

function(orvu_sanitize target ubsan)
  if(ORVU_SANITIZE)
    set(flags -fsanitize=address -fno-omit-frame-pointer)
    if(ubsan)
      list(APPEND flags -fsanitize=undefined -fno-sanitize-recover=undefined)
      # Whatever links an instrumented library needs the UBSan runtime too.
      target_link_options(${target} INTERFACE -fsanitize=undefined)
    endif()
    target_compile_options(${target} PRIVATE ${flags})
    target_link_options(${target} PRIVATE ${flags})
  endif()
endfunction()

function(orvu_apply_common target)
  target_compile_definitions(${target} PUBLIC ${ORVU_COMMON_DEFINITIONS})
  target_compile_options(${target} PRIVATE ${ORVU_WARNINGS} -fcoroutines)
  if(ORVU_SANITIZE)
    target_compile_options(${target} PRIVATE -O0 -g)
  endif()
endfunction()

# orvu_module(NAME DEPS <modules and libraries> [UBSAN])
# One static library per module; sources are every .cpp below src/NAME, so a
# new concept needs no build edit.
function(orvu_module name)
  cmake_parse_arguments(M "UBSAN" "" "DEPS;EXTRA_SOURCES" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  if(NOT srcs AND NOT M_EXTRA_SOURCES)
    set(srcs ${PROJECT_BINARY_DIR}/empty_${name}.cpp)
    file(WRITE ${srcs} "// module ${name} has no sources yet\n")
  endif()
  add_library(${name} STATIC ${srcs} ${M_EXTRA_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${M_DEPS})
  orvu_apply_common(${name})
  target_precompile_headers(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src/platform/pch.hpp)
  orvu_sanitize(${name} ${M_UBSAN})
endfunction()

# orvu_test(NAME SOURCES... DEPS ...): one GoogleTest executable per module;
# every TEST becomes its own CTest case.
function(orvu_test_module name)
  cmake_parse_arguments(T "UBSAN" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${name}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name}_tests ${srcs})
  target_link_libraries(${name}_tests PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  orvu_apply_common(${name}_tests)
  target_precompile_headers(${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/src/platform/pch.hpp)
  orvu_sanitize(${name}_tests ${T_UBSAN})
  target_compile_definitions(${name}_tests PRIVATE
    ORVU_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    ORVU_BINARY_DIR="${PROJECT_BINARY_DIR}"
    ORVU_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures")
  include(GoogleTest)
  gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
