# The two-object case listens on a loopback socket that never answers.
target_link_libraries(${suite_target} PRIVATE ws2_32)
