# The client's commands, driven against an updater that the tests make.
target_link_libraries(${suite_target} PRIVATE welko_client_commands)
