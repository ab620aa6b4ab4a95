# The local update server serves a copy of the product executable as the "installer".
set_property(TEST ${suite_target} APPEND PROPERTY ENVIRONMENT
  "WELKO_UPDATE_SERVER_FILE=$<TARGET_FILE:WelkoUpdate>")

