# The setups the build makes, and the version the newer setup's service executable carries. The
# prefix has Wine's null display driver, so that a setup that shows its progress (/SILENT) has a
# desktop to show it on, as on a real machine; without a driver its window cannot be made.
add_dependencies(${suite_target} welko_setups)
math(EXPR setup_next_tweak "${WELKO_VERSION_TWEAK} + 1")
set(setups ${CMAKE_BINARY_DIR}/packaging)
set_property(TEST ${suite_target} APPEND PROPERTY ENVIRONMENT
  "WELKO_SETUP_120=${setups}/WelkoSetup-6.1.0.120.exe"
  "WELKO_SETUP_129=${setups}/WelkoSetup-6.1.0.129.exe"
  "WELKO_SETUP_FAILING_REGISTRATION=${setups}/test/WelkoSetup-6.1.0.129-failing-registration.exe"
  "WELKO_SETUP_UNREGISTERED_SUCCESS=${setups}/test/WelkoSetup-6.1.0.129-unregistered-success.exe"
  "WELKO_SETUP_PAUSE_POINTS=${setups}/test/WelkoSetup-6.1.0.129-pause-points.exe"
  "WELKO_TEST_INSTALLERS_DIR=${CMAKE_BINARY_DIR}/tests/fixtures/test-installer/signed"
  "WELKO_PREFIX_GRAPHICS=null"
  "WELKO_NEXT_SERVICE_VERSION=${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.${setup_next_tweak}")
