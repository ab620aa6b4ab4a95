# The setups the build makes, and the scheduler's interfaces that read back what they register.
add_dependencies(${suite_target} welko_setups)
target_link_libraries(${suite_target} PRIVATE msi)
set(setups ${CMAKE_BINARY_DIR}/packaging)
set_property(TEST ${suite_target} APPEND PROPERTY ENVIRONMENT
  "WELKO_SETUP_120=${setups}/WelkoSetup-6.1.0.120.exe"
  "WELKO_SETUP_129=${setups}/WelkoSetup-6.1.0.129.exe")
