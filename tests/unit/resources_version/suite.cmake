# The suite reads the version resources of the programs themselves, and the service's manifest.
add_dependencies(${suite_target} WelkoUpdate welko-client)
set_property(TEST ${suite_target} APPEND PROPERTY ENVIRONMENT
  "WELKO_EXE=$<TARGET_FILE:WelkoUpdate>"
  "WELKO_CLIENT_EXE=$<TARGET_FILE:welko-client>")
