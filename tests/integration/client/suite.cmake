# welko-client is driven as a person runs it, against the real service; its downloads come from the
# local update server, which serves the signed test installer.
add_dependencies(${suite_target} welko_test_installers welko-client)
set(client_signed ${CMAKE_BINARY_DIR}/tests/fixtures/test-installer/signed)
set_property(TEST ${suite_target} APPEND PROPERTY ENVIRONMENT
  "WELKO_UPDATE_SERVER_FILE=${client_signed}/welko-test-installer.exe"
  "WELKO_UPDATE_SERVER_DIR=${client_signed}"
  "WELKO_TEST_INSTALLERS_DIR=${client_signed}"
  "WELKO_CLIENT_EXE=$<TARGET_FILE:welko-client>")
# A port where nothing listens is found through Winsock.
target_link_libraries(${suite_target} PRIVATE ws2_32)
