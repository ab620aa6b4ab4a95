# The signed test installers, made by tests/fixtures/test-installer.
add_dependencies(${suite_target} welko_test_installers)
set_property(TEST ${suite_target} APPEND PROPERTY ENVIRONMENT
  "WELKO_TEST_INSTALLERS_DIR=${CMAKE_BINARY_DIR}/tests/fixtures/test-installer/signed")
# The installed client's version is read from the security suite's signed fixtures.
add_dependencies(${suite_target} unit_security_fixtures)
