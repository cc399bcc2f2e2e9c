# sorvik_view_math_card: the math channel card of the Sources tab, its
# expression editor and the help page. Included by this folder's CMakeLists.txt.
add_library(sorvik_view_math_card STATIC
  ${CMAKE_CURRENT_LIST_DIR}/include/sorvik/view/ui/expression_checker.hpp
  ${CMAKE_CURRENT_LIST_DIR}/include/sorvik/view/ui/expression_editor.hpp
  ${CMAKE_CURRENT_LIST_DIR}/include/sorvik/view/ui/math_card.hpp
  ${CMAKE_CURRENT_LIST_DIR}/include/sorvik/view/ui/math_channel_help.hpp
  ${CMAKE_CURRENT_LIST_DIR}/include/sorvik/view/ui/math_row_limit.hpp
  ${CMAKE_CURRENT_LIST_DIR}/src/expression_checker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/include/sorvik/view/ui/source_columns.hpp
  ${CMAKE_CURRENT_LIST_DIR}/src/expression_editor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/math_card.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/math_card_rows.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/math_card_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/math_card_values.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/math_channel_help.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/math_row_limit.cpp
  # The column widths shared by the source cards and the math card live with the card that is built first.
  ${CMAKE_CURRENT_LIST_DIR}/src/source_columns.cpp
)
add_library(sorvik::view_math_card ALIAS sorvik_view_math_card)
target_include_directories(sorvik_view_math_card PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(sorvik_view_math_card
  PUBLIC Qt6::Widgets Qt6::Qml sorvik::view_core sorvik::view_settings sorvik::view_theme sorvik::view_widgets
  PRIVATE sorvik::common)
sorvik_target_defaults(sorvik_view_math_card)

sorvik_add_test(NAME test_view_math_card LABEL math_ui
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/test_expression_editor.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/test_expression_checker.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/test_math_card.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/test_math_card_values.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/test_math_card_start.cpp
  LIBS sorvik::view_math_card sorvik::view_core sorvik::view_test_support sorvik::view_worker_test_support
       sorvik::view_resources sorvik::test_support
  ENV QT_QPA_PLATFORM=offscreen)

# Probe (not a test): GUI-thread timer lateness while a slow expression is checked.
if(SORVIK_BUILD_BENCHMARKS AND NOT SORVIK_FUZZ)
  add_executable(probe_expression_editor ${CMAKE_CURRENT_LIST_DIR}/bench/probe_expression_editor.cpp)
  sorvik_target_defaults(probe_expression_editor)
  target_link_libraries(probe_expression_editor PRIVATE sorvik_view_math_worker_path sorvik::view_math_card sorvik::view_test_support
    sorvik::view_resources)
  set_property(GLOBAL APPEND PROPERTY SORVIK_BENCHMARKS probe_expression_editor)
endif()

# Fifty stored rows' checks from a checker with no worker yet (as at start-up).
sorvik_add_benchmark(NAME bench_checks
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench/bench_checks.cpp
  LIBS sorvik_view_math_worker_path sorvik::view_math_card sorvik::view_test_support)
