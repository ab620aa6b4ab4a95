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

# The packages carry the maker's Authenticode signature, chained to the root that signs the setups.
foreach(package WelkoSetup-6.1.0.120.msi WelkoSetup-6.1.0.129.msi)
  add_test(NAME msi_signed_${package}
           COMMAND osslsigncode verify -CAfile ${CMAKE_BINARY_DIR}/tests/fixtures/test-installer/pki/root.crt
                   -in ${setups}/${package})
  set_tests_properties(msi_signed_${package} PROPERTIES TIMEOUT 60)
endforeach()
