# The local update server serves the signed test installer, and under /as/<name> every other file
# of the signed folder (older, unsigned, tampered, other publisher).
add_dependencies(${suite_target} welko_test_installers)
set(install_signed ${CMAKE_BINARY_DIR}/tests/fixtures/test-installer/signed)
set_property(TEST ${suite_target} APPEND PROPERTY ENVIRONMENT
  "WELKO_UPDATE_SERVER_FILE=${install_signed}/welko-test-installer.exe"
  "WELKO_UPDATE_SERVER_DIR=${install_signed}"
  "WELKO_TEST_INSTALLERS_DIR=${install_signed}"
  "WELKO_CLIENT_EXE=$<TARGET_FILE:welko-client>")
add_dependencies(${suite_target} welko-client)
