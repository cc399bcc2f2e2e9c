# The program: sorvik-view (its log file and crash dump take this name).
add_executable(sorvik_view sorvik_view_main.cpp)
set_target_properties(sorvik_view PROPERTIES OUTPUT_NAME sorvik-view RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
target_link_libraries(sorvik_view PRIVATE sorvik::view_harness sorvik::view_resources sorvik::common sorvik::asio)
sorvik_target_defaults(sorvik_view)
