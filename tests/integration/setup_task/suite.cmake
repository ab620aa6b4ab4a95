# The setups the build makes, and the scheduler's interfaces that read back what they register.
add_dependencies(${suite_target} welko_setups)
target_link_libraries(${suite_target} PRIVATE msi)
set(setups ${CMAKE_BINARY_DIR}/packaging)
set_property(TEST ${suite_target} APPEND PROPERTY ENVIRONMENT
  "WELKO_SETUP_120=${setups}/WelkoSetup-6.1.0.120.exe"
  "WELKO_SETUP_129=${setups}/WelkoSetup-6.1.0.129.exe")
# The newer setup published by release/publish and served by nginx on 127.0.0.1, for the task's
# command to update from (in-fresh-prefix.sh publishes it and starts nginx).
add_dependencies(${suite_target} welko_test_installers)
set_property(TEST ${suite_target} APPEND PROPERTY ENVIRONMENT
  "WELKO_PUBLISH_SETUP=${setups}/WelkoSetup-6.1.0.129.exe"
  "WELKO_TEST_PKI=${CMAKE_BINARY_DIR}/tests/fixtures/test-installer/pki"
  "WELKO_EXPECTED_SIGNER_NAME=${WELKO_EXPECTED_SIGNER_NAME}"
  "WELKO_TEST_INSTALLERS_DIR=${CMAKE_BINARY_DIR}/tests/fixtures/test-installer/signed")
