# Two helper programs beside the test executable, in security-tokens-helpers\: a stand-in that
# reports the command line and token it was started with, and a probe of the OS version class that
# carries the product's manifest (the version Windows and Wine report depends on it). Their sources
# end in .cc, so that the suite's glob of .cpp sources leaves them out of the test executable.
set(tokens_helpers ${CMAKE_CURRENT_BINARY_DIR}/security-tokens-helpers)
add_executable(security_tokens_report_child ${suite_dir}/helpers/report_child.cc)
add_executable(welko_osclass_probe ${suite_dir}/helpers/os_class_probe.cc $<TARGET_OBJECTS:welko_resources>)
target_link_libraries(welko_osclass_probe PRIVATE welko_core)
# The stand-in uses only the header-only holders of platform/.
target_include_directories(security_tokens_report_child PRIVATE ${CMAKE_SOURCE_DIR})
set_target_properties(security_tokens_report_child welko_osclass_probe PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${tokens_helpers})
add_dependencies(${suite_target} security_tokens_report_child welko_osclass_probe)
