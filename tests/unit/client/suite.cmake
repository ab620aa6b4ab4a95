# The client's commands, driven against an updater that the tests make.
target_link_libraries(${suite_target} PRIVATE welko_client_commands)
# The TLS probe's servers (tls-servers.sh): started before the suite, ended after it.
set(client_tls_dir ${CMAKE_BINARY_DIR}/tests/client-tls)
add_test(NAME unit_client_tls_servers_start
         COMMAND bash ${suite_dir}/tls-servers.sh start ${client_tls_dir} ${CMAKE_SOURCE_DIR}
                 ${CMAKE_SOURCE_DIR}/README.md)
add_test(NAME unit_client_tls_servers_stop COMMAND bash ${suite_dir}/tls-servers.sh stop ${client_tls_dir})
set_tests_properties(unit_client_tls_servers_start PROPERTIES FIXTURES_SETUP client_tls TIMEOUT 120)
set_tests_properties(unit_client_tls_servers_stop PROPERTIES FIXTURES_CLEANUP client_tls TIMEOUT 60)
set_property(TEST ${suite_target} APPEND PROPERTY FIXTURES_REQUIRED client_tls)
set_property(TEST ${suite_target} APPEND PROPERTY ENVIRONMENT "WELKO_CLIENT_TLS_DIR=${client_tls_dir}")
