# The packages and setups the build makes; Windows Installer's functions read what is registered.
add_dependencies(${suite_target} welko_setups welko_msis)
target_link_libraries(${suite_target} PRIVATE msi)
set(setups ${CMAKE_BINARY_DIR}/packaging)
set_property(TEST ${suite_target} APPEND PROPERTY ENVIRONMENT
  "WELKO_SETUP_120=${setups}/WelkoSetup-6.1.0.120.exe"
  "WELKO_SETUP_129=${setups}/WelkoSetup-6.1.0.129.exe"
  "WELKO_MSI_120=${setups}/WelkoSetup-6.1.0.120.msi"
  "WELKO_MSI_129=${setups}/WelkoSetup-6.1.0.129.msi"
  "WELKO_MSI_FAILING_REGISTRATION=${setups}/test/WelkoSetup-6.1.0.129-failing-registration.msi")
