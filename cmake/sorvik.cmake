# Shared build helpers: dependencies, warnings, tests, benchmarks, fuzzers.
include_guard(GLOBAL)

find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBUSB REQUIRED IMPORTED_TARGET libusb-1.0)
pkg_check_modules(LIBSYSTEMD IMPORTED_TARGET libsystemd)

# asio ships no CMake package: header-only, standalone mode.
if(NOT TARGET sorvik_asio)
  find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
  add_library(sorvik_asio INTERFACE)
  target_include_directories(sorvik_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
  target_compile_definitions(sorvik_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
  target_link_libraries(sorvik_asio INTERFACE Threads::Threads)
  add_library(sorvik::asio ALIAS sorvik_asio)
endif()

set(SORVIK_SOURCE_ROOT ${PROJECT_SOURCE_DIR})

# Warnings and the relative source path that log records carry.
function(sorvik_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  # Log locations name files relative to the source root.
  target_compile_options(${target} PRIVATE "-ffile-prefix-map=${SORVIK_SOURCE_ROOT}/=")
  if(SORVIK_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer -fno-sanitize-recover=undefined,float-cast-overflow)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined,float-cast-overflow)
  endif()
  if(SORVIK_TSAN)
    target_compile_options(${target} PRIVATE -fsanitize=thread -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=thread)
  endif()
endfunction()

# ThreadSanitizer cannot share a build with AddressSanitizer.
option(SORVIK_TSAN "Build with ThreadSanitizer" OFF)
if(SORVIK_TSAN AND SORVIK_SANITIZE)
  message(FATAL_ERROR "SORVIK_TSAN and SORVIK_SANITIZE cannot be combined: use two build folders")
endif()

# gcc leaves float-to-integer overflow out of "undefined"; ask for it by name.
if(SORVIK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer -fno-sanitize-recover=undefined,float-cast-overflow)
  add_link_options(-fsanitize=address,undefined,float-cast-overflow)
endif()
if(SORVIK_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Extra compile options for test and benchmark executables' own sources. The
# sanitizer builds pass -O0: those sources are mostly test macros and fixtures,
# -O1 on them roughly doubles their compile time, and the code under test stays
# at the build's level.
set(SORVIK_TEST_CXX_FLAGS "" CACHE STRING "Extra compile options for test and benchmark sources")

if(SORVIK_BUILD_TESTS AND NOT SORVIK_FUZZ)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(SORVIK_BUILD_BENCHMARKS AND NOT SORVIK_FUZZ)
  find_package(benchmark REQUIRED)
endif()

# sorvik_add_test(NAME name LABEL label SOURCES ... LIBS ... [ENV ...] [PREFIX p.])
# One GoogleTest executable, registered with CTest under one subsystem label
# (its test names after PREFIX, for a second run of the same tests).
function(sorvik_add_test)
  cmake_parse_arguments(T "" "NAME;LABEL;TIMEOUT;PREFIX" "SOURCES;LIBS;ENV" ${ARGN})
  if(NOT SORVIK_BUILD_TESTS OR SORVIK_FUZZ)
    return()
  endif()
  # SORVIK_APP_TESTS, when set, names the only suites of the application that
  # this build makes (the ThreadSanitizer build).
  if(DEFINED SORVIK_APP_TESTS AND NOT T_NAME IN_LIST SORVIK_APP_TESTS)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(test_env ${T_ENV})
  if(SORVIK_TSAN AND NOT "${T_ENV}" MATCHES "(^|;)TZ=")
    # Without TZ in the environment glibc reloads the zone's rules at every
    # local-time conversion, under a lock ThreadSanitizer cannot see, and two
    # threads converting times are reported as a race inside the C library.
    # TZ naming the system's own zone file ("the default zone" to glibc and Qt
    # alike) loads them once, so the run reports the same whatever the caller's
    # environment holds.
    list(APPEND test_env "TZ=:/etc/localtime")
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  sorvik_target_defaults(${T_NAME})
  target_compile_options(${T_NAME} PRIVATE ${SORVIK_TEST_CXX_FLAGS})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} ${SORVIK_TEST_EXTRA_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${T_NAME}
    TEST_PREFIX "${T_PREFIX}"
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${test_env}"
    DISCOVERY_TIMEOUT 60)
endfunction()

# sorvik_add_benchmark(NAME bench_x SOURCES ... LIBS ...): built by the test command, not run as a test.
function(sorvik_add_benchmark)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT SORVIK_BUILD_BENCHMARKS OR SORVIK_FUZZ)
    return()
  endif()
  add_executable(${B_NAME} ${B_SOURCES})
  sorvik_target_defaults(${B_NAME})
  target_compile_options(${B_NAME} PRIVATE ${SORVIK_TEST_CXX_FLAGS})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
  set_property(GLOBAL APPEND PROPERTY SORVIK_BENCHMARKS ${B_NAME})
endfunction()

# sorvik_add_fuzzer(NAME fuzz_x SOURCES ... LIBS ... [CORPUS dir] [SECONDS n] [OPTIONS -flag=value ...]):
# only in the clang fuzz build. SECONDS gives a fuzzer whose runs cost more a longer
# share than scripts/fuzz.sh's default; OPTIONS are libFuzzer flags for its runs.
function(sorvik_add_fuzzer)
  cmake_parse_arguments(F "" "NAME;CORPUS;SECONDS" "SOURCES;LIBS;OPTIONS" ${ARGN})
  if(NOT SORVIK_FUZZ)
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  # scripts/fuzz.sh finds every fuzzer at the top of the build folder.
  set_target_properties(${F_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  set_property(GLOBAL APPEND PROPERTY SORVIK_FUZZERS ${F_NAME})
  if(F_CORPUS)
    set_property(TARGET ${F_NAME} PROPERTY SORVIK_CORPUS ${F_CORPUS})
  endif()
  if(F_SECONDS)
    set_property(TARGET ${F_NAME} PROPERTY SORVIK_FUZZ_SECONDS ${F_SECONDS})
  endif()
  if(F_OPTIONS)
    set_property(TARGET ${F_NAME} PROPERTY SORVIK_FUZZ_OPTIONS ${F_OPTIONS})
  endif()
endfunction()

if(SORVIK_FUZZ)
  # Coverage instrumentation for the libraries the fuzzers link.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# sorvik_add_subdirectories(dir...): add each folder that has a CMakeLists.txt.
macro(sorvik_add_subdirectories)
  foreach(_d ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_d}/CMakeLists.txt)
      add_subdirectory(${_d})
    endif()
  endforeach()
endmacro()

# Writes build/fuzzers.txt for scripts/fuzz.sh, one fuzzer a line:
# "target corpus-dir|- seconds|- [libFuzzer flags...]" ("-": none given, the default).
function(sorvik_write_fuzzer_list)
  get_property(_fuzzers GLOBAL PROPERTY SORVIK_FUZZERS)
  set(_text "")
  foreach(_f ${_fuzzers})
    get_property(_c TARGET ${_f} PROPERTY SORVIK_CORPUS)
    get_property(_s TARGET ${_f} PROPERTY SORVIK_FUZZ_SECONDS)
    get_property(_o TARGET ${_f} PROPERTY SORVIK_FUZZ_OPTIONS)
    if(NOT _c)
      set(_c "-")
    endif()
    if(NOT _s)
      set(_s "-")
    endif()
    list(JOIN _o " " _o)
    string(STRIP "${_f} ${_c} ${_s} ${_o}" _line)
    string(APPEND _text "${_line}\n")
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/fuzzers.txt "${_text}")
endfunction()
