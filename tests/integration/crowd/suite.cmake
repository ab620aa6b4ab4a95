# The crowd of clients is the benchmark's own program (bench/crowd.cpp): its driver starts the
# client processes and measures; the suite runs it on a load CI can afford.
add_executable(${suite_target}_crowd ${CMAKE_SOURCE_DIR}/bench/crowd.cpp)
target_link_libraries(${suite_target}_crowd PRIVATE welko_testsupport)
target_link_options(${suite_target}_crowd PRIVATE -municode)
add_dependencies(${suite_target} ${suite_target}_crowd)
set_property(TEST ${suite_target} APPEND PROPERTY ENVIRONMENT
  "WELKO_CROWD_EXE=$<TARGET_FILE:${suite_target}_crowd>")
