# Release programs ship without their debug information, which is kept beside each one as
# <program>.debug and linked by name (.gnu_debuglink), so that a debugger or a crash report on a
# developer's machine still finds the symbols.
option(WELKO_STRIP_RELEASE "Strip shipped programs in Release and RelWithDebInfo builds, keeping their symbols beside them" ON)

set(WELKO_STRIPPED_PROGRAMS "" CACHE INTERNAL "")

function(welko_strip_keep_symbols target)
  if(NOT WELKO_STRIP_RELEASE OR NOT CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$")
    return()
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-debug --strip-unneeded
            --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug $<TARGET_FILE:${target}>
    COMMENT "strip ${target}, its symbols kept beside it (.debug)"
    VERBATIM)
  set(WELKO_STRIPPED_PROGRAMS ${WELKO_STRIPPED_PROGRAMS} ${target} CACHE INTERNAL "")
endfunction()
