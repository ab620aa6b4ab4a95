# The local update server serves a copy of the product executable as the "installer"; welko-client
# is run as a person runs it once BITS has gone.
add_dependencies(${suite_target} welko-client)
set_property(TEST ${suite_target} APPEND PROPERTY ENVIRONMENT
  "WELKO_UPDATE_SERVER_FILE=$<TARGET_FILE:WelkoUpdate>"
  "WELKO_CLIENT_EXE=$<TARGET_FILE:welko-client>")
