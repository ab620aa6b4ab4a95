# The frozen clients run as processes of their own, as the hung client applications they stand for.
add_executable(${suite_target}_client ${CMAKE_SOURCE_DIR}/tests/support/programs/FrozenClient.cpp)
target_link_libraries(${suite_target}_client PRIVATE welko_core)
target_include_directories(${suite_target}_client PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_options(${suite_target}_client PRIVATE -municode)
add_dependencies(${suite_target} ${suite_target}_client)
# The download is served slowly, so that it is still transferring (and the event thread pushes a
# new percentage every second) when the stop comes.
set_property(TEST ${suite_target} APPEND PROPERTY ENVIRONMENT
  "WELKO_FROZEN_CLIENT_EXE=$<TARGET_FILE:${suite_target}_client>"
  "WELKO_UPDATE_SERVER_FILE=$<TARGET_FILE:WelkoUpdate>"
  "WELKO_UPDATE_SERVER_ARGS=--bytes-per-second 40000")
