# The program: sorvik-view (its log file and crash dump take this name). On
# Linux sorvik-view is a launcher that loads only the C library: it holds the
# stop signals before it runs the program proper, sorvik-view-program, whose
# libraries take milliseconds to load.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(SORVIK_VIEW_PROGRAM_TARGET sorvik_view_program)
  add_executable(sorvik_view sorvik_view_launcher.c)
  set_target_properties(sorvik_view PROPERTIES OUTPUT_NAME sorvik-view)
  target_compile_definitions(sorvik_view PRIVATE SORVIK_VIEW_PROGRAM="sorvik-view-program")
  target_compile_options(sorvik_view PRIVATE -Wall -Wextra)
  if(NOT SORVIK_SANITIZE AND NOT SORVIK_TSAN)
    # Linked statically: not even the dynamic loader runs before the hold.
    target_link_options(sorvik_view PRIVATE -static)
  endif()
else()
  set(SORVIK_VIEW_PROGRAM_TARGET sorvik_view)
endif()
# main and its steps: the program's log, Qt's messages into it, the stop
# signals (whose hold from the first initialiser must be in the executable).
set(SORVIK_VIEW_PROGRAM_SOURCES sorvik_view_main.cpp program_log.cpp qt_message_log.cpp stop_signals.cpp)
add_executable(${SORVIK_VIEW_PROGRAM_TARGET} ${SORVIK_VIEW_PROGRAM_SOURCES})
if(SORVIK_VIEW_PROGRAM_TARGET STREQUAL "sorvik_view")
  set_target_properties(sorvik_view PROPERTIES OUTPUT_NAME sorvik-view)
else()
  set_target_properties(${SORVIK_VIEW_PROGRAM_TARGET} PROPERTIES OUTPUT_NAME sorvik-view-program)
  add_dependencies(sorvik_view ${SORVIK_VIEW_PROGRAM_TARGET})
endif()
# It evaluates math channels in its worker, which it finds beside itself.
add_dependencies(${SORVIK_VIEW_PROGRAM_TARGET} sorvik_view_math)
target_link_libraries(${SORVIK_VIEW_PROGRAM_TARGET} PRIVATE sorvik::view_harness sorvik::view_resources
  sorvik::common sorvik::asio sorvik::build_stamp)
sorvik_target_defaults(${SORVIK_VIEW_PROGRAM_TARGET})

# Screen grabber for scripts/run.sh where no display is at hand (under Xvfb).
add_executable(sorvik_view_screen_grab src/harness/tools/screen_grab.cpp)
target_link_libraries(sorvik_view_screen_grab PRIVATE Qt6::Gui)
sorvik_target_defaults(sorvik_view_screen_grab)

# The program's test build: commands on standard input act on the window, and
# a library initialiser may send an early stop signal (startup_test drives it).
if(SORVIK_BUILD_TESTS AND NOT SORVIK_FUZZ)
  # Qt's test library clicks as the window system does (the driver's "quit").
  find_package(Qt6 6.4 REQUIRED COMPONENTS Test)
  add_library(sorvik_view_early_signal SHARED src/harness/tools/early_signal.cpp)
  sorvik_target_defaults(sorvik_view_early_signal)
  add_executable(sorvik_view_shutdown_driver ${SORVIK_VIEW_PROGRAM_SOURCES} src/harness/tools/shutdown_driver_hooks.cpp)
  target_compile_definitions(sorvik_view_shutdown_driver PRIVATE SORVIK_VIEW_MEASUREMENT_COPY)
  target_include_directories(sorvik_view_shutdown_driver PRIVATE src/harness/tools ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(sorvik_view_shutdown_driver PRIVATE sorvik::view_harness sorvik::view_resources
    sorvik::common sorvik::asio sorvik::build_stamp sorvik_view_early_signal Qt6::Test)
  sorvik_target_defaults(sorvik_view_shutdown_driver)
endif()

# Process-level start-up tests of the program (label shell).
if(SORVIK_BUILD_TESTS AND NOT SORVIK_FUZZ)
  add_executable(view_startup_test src/harness/tests/startup_test.cpp)
  sorvik_target_defaults(view_startup_test)
  target_link_libraries(view_startup_test PRIVATE sorvik::view_test_service sorvik::test_time Qt6::Network GTest::gtest)
  target_compile_definitions(view_startup_test PRIVATE SORVIK_VIEW_BINARY="$<TARGET_FILE:sorvik_view>"
    SORVIK_VIEW_DRIVER_BINARY="$<TARGET_FILE:sorvik_view_shutdown_driver>")
  add_dependencies(view_startup_test sorvik_view sorvik_view_shutdown_driver)
  gtest_discover_tests(view_startup_test
    PROPERTIES LABELS shell TIMEOUT 300 ENVIRONMENT "QT_QPA_PLATFORM=offscreen"
    DISCOVERY_TIMEOUT 60)
endif()

# The version banner of a real run against the build's own version and commit.
if(SORVIK_BUILD_TESTS AND NOT SORVIK_FUZZ)
  add_executable(view_banner_test src/harness/tests/banner_test.cpp)
  sorvik_target_defaults(view_banner_test)
  target_link_libraries(view_banner_test PRIVATE Qt6::Network GTest::gtest GTest::gtest_main)
  target_compile_definitions(view_banner_test PRIVATE SORVIK_VIEW_BINARY="$<TARGET_FILE:sorvik_view>"
    SORVIK_PROJECT_VERSION="${PROJECT_VERSION}" SORVIK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_dependencies(view_banner_test sorvik_view)
  gtest_discover_tests(view_banner_test
    PROPERTIES LABELS shell TIMEOUT 300 ENVIRONMENT "QT_QPA_PLATFORM=offscreen"
    DISCOVERY_TIMEOUT 60)
endif()

# A measurement copy of the program: the program with the hooks of one probe
# (HOOKS, a file of src/harness/tools), and the math worker it starts beside it.
function(sorvik_view_measurement_copy name hooks)
  add_executable(${name} ${SORVIK_VIEW_PROGRAM_SOURCES} src/harness/tools/${hooks})
  target_compile_definitions(${name} PRIVATE SORVIK_VIEW_MEASUREMENT_COPY)
  target_include_directories(${name} PRIVATE src/harness/tools ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE sorvik::view_harness sorvik::view_resources sorvik::common sorvik::asio
    ${ARGN})
  sorvik_target_defaults(${name})
  add_dependencies(${name} sorvik_view_math)
endfunction()

# Start-up benchmark: sorvik-view with a first-paint probe against a minimal
# Qt Widgets window built the same way.
if(SORVIK_BUILD_BENCHMARKS AND NOT SORVIK_FUZZ)
  sorvik_view_measurement_copy(sorvik_view_startup_probe startup_probe_hooks.cpp sorvik::build_stamp)

  add_executable(sorvik_view_minimal_window src/harness/bench/minimal_window_main.cpp)
  target_include_directories(sorvik_view_minimal_window PRIVATE src/harness/tools)
  target_link_libraries(sorvik_view_minimal_window PRIVATE Qt6::Widgets)
  sorvik_target_defaults(sorvik_view_minimal_window)

  sorvik_add_benchmark(NAME bench_startup SOURCES src/harness/bench/startup_bench.cpp LIBS sorvik::test_time)
  target_compile_definitions(bench_startup PRIVATE
    SORVIK_VIEW_PROBE_BINARY="$<TARGET_FILE:sorvik_view_startup_probe>"
    SORVIK_MINIMAL_WINDOW_BINARY="$<TARGET_FILE:sorvik_view_minimal_window>")
  add_dependencies(bench_startup sorvik_view_startup_probe sorvik_view_minimal_window)
endif()

# Live data path benchmark: the whole program in direct mode against the sensor
# stack alone (bench_direct_idle), with 0, 2, 10 and 50 simulated devices.
if(SORVIK_BUILD_BENCHMARKS AND NOT SORVIK_FUZZ AND TARGET bench_direct_idle)
  add_executable(bench_live_path src/harness/bench/live_path_bench.cpp)
  sorvik_target_defaults(bench_live_path)
  target_link_libraries(bench_live_path PRIVATE sorvik::test_time)
  target_compile_definitions(bench_live_path PRIVATE
    SORVIK_VIEW_BINARY="$<TARGET_FILE:sorvik_view>"
    SORVIK_STACK_BINARY="$<TARGET_FILE:bench_direct_idle>")
  add_dependencies(bench_live_path sorvik_view bench_direct_idle)
  set_property(GLOBAL APPEND PROPERTY SORVIK_BENCHMARKS bench_live_path)
endif()

# GUI responsiveness benchmark: a 5 ms timer's lateness on the GUI thread of the
# program under full load (50 devices, 100 math channels, everything ticked,
# logging, Graph tab) next to a plain window.
if(SORVIK_BUILD_BENCHMARKS AND NOT SORVIK_FUZZ)
  sorvik_view_measurement_copy(sorvik_view_lateness_probe lateness_probe_hooks.cpp)

  add_executable(sorvik_view_minimal_lateness src/harness/bench/minimal_window_main.cpp)
  target_compile_definitions(sorvik_view_minimal_lateness PRIVATE SORVIK_VIEW_LATENESS_PROBE)
  target_include_directories(sorvik_view_minimal_lateness PRIVATE src/harness/tools)
  target_link_libraries(sorvik_view_minimal_lateness PRIVATE Qt6::Widgets)
  sorvik_target_defaults(sorvik_view_minimal_lateness)

  add_executable(bench_gui_lateness src/harness/bench/gui_lateness_bench.cpp)
  sorvik_target_defaults(bench_gui_lateness)
  target_link_libraries(bench_gui_lateness PRIVATE sorvik::test_time)
  target_compile_definitions(bench_gui_lateness PRIVATE
    SORVIK_VIEW_LATENESS_BINARY="$<TARGET_FILE:sorvik_view_lateness_probe>"
    SORVIK_MINIMAL_LATENESS_BINARY="$<TARGET_FILE:sorvik_view_minimal_lateness>")
  add_dependencies(bench_gui_lateness sorvik_view_lateness_probe sorvik_view_minimal_lateness)
  set_property(GLOBAL APPEND PROPERTY SORVIK_BENCHMARKS bench_gui_lateness)
endif()

# Stored math rows at start-up: when every row first has a value, against the
# first paint (run by hand).
if(SORVIK_BUILD_BENCHMARKS AND NOT SORVIK_FUZZ)
  sorvik_view_measurement_copy(sorvik_view_math_rows_probe math_rows_probe_hooks.cpp)
endif()

# Big View with hundreds of simulated devices arriving while it is shown: how soon
# the window answers a tab click after their arrival, and its memory (run by hand).
if(SORVIK_BUILD_BENCHMARKS AND NOT SORVIK_FUZZ)
  sorvik_view_measurement_copy(sorvik_view_bigview_probe bigview_probe_hooks.cpp)
endif()
