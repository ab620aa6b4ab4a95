# The clients that keep the service busy run as processes of their own, as real clients do.
add_executable(${suite_target}_client ${CMAKE_SOURCE_DIR}/tests/support/programs/LoopingClient.cpp)
target_link_libraries(${suite_target}_client PRIVATE welko_core)
target_include_directories(${suite_target}_client PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_options(${suite_target}_client PRIVATE -municode)
add_dependencies(${suite_target} ${suite_target}_client)
set_property(TEST ${suite_target} APPEND PROPERTY ENVIRONMENT
  "WELKO_LOOPING_CLIENT_EXE=$<TARGET_FILE:${suite_target}_client>")
