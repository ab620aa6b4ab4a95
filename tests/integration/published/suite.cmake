# The suite downloads from nginx on 127.0.0.1, serving a release that release/publish made of the
# maker's signed test installer (in-fresh-prefix.sh publishes it and starts nginx with the test
# PKI's certificate for localhost).
add_dependencies(${suite_target} welko_test_installers)
set(published_signed ${CMAKE_BINARY_DIR}/tests/fixtures/test-installer/signed)
set_property(TEST ${suite_target} APPEND PROPERTY ENVIRONMENT
  "WELKO_PUBLISH_SETUP=${published_signed}/welko-test-installer.exe"
  "WELKO_TEST_PKI=${CMAKE_BINARY_DIR}/tests/fixtures/test-installer/pki"
  "WELKO_EXPECTED_SIGNER_NAME=${WELKO_EXPECTED_SIGNER_NAME}"
  "WELKO_TEST_INSTALLERS_DIR=${published_signed}")
