# The local update server serves a copy of the product executable as the "installer".
set_property(TEST ${suite_target} APPEND PROPERTY ENVIRONMENT
  "WELKO_UPDATE_SERVER_FILE=$<TARGET_FILE:WelkoUpdate>")

# Not run yet: under Wine the service cannot marshal IWelkoUpdater back to a client in another
# process (CoMarshalInterface fails with REGDB_E_IIDNOTREG from the type-library stub, although
# ServiceLib and the interface are registered), so every activation fails with E_FAIL. Enable
# again once the activation path works.
set_tests_properties(${suite_target} PROPERTIES DISABLED TRUE)
