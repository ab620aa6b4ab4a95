# The suite answers the message boxes of the registration switches: its prefix gets Wine's null
# display driver, under which they exist and wait for an answer (tools/lib/prefix.sh).
set_property(TEST ${suite_target} APPEND PROPERTY ENVIRONMENT "WELKO_PREFIX_GRAPHICS=null")
