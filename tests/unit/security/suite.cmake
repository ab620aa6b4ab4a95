# The test PKI and the signed fixtures, made fresh by every build: nothing signed is committed.
# The fixtures land in security-fixtures/ beside the test executable, which finds them there.
set(security_pki ${CMAKE_CURRENT_BINARY_DIR}/security-pki)
set(security_fixtures ${CMAKE_CURRENT_BINARY_DIR}/security-fixtures)

# The client the fixtures are made from, with a version resource (6.1.0.129) and without one.
add_executable(security_fixture_client ${suite_dir}/fixture/client.c ${suite_dir}/fixture/client.rc)
add_executable(security_fixture_client_noversion ${suite_dir}/fixture/client.c)
set_target_properties(security_fixture_client security_fixture_client_noversion PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/security-fixture-inputs)

add_custom_command(
  OUTPUT ${security_fixtures}/fixtures.stamp
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${security_pki} ${security_fixtures}
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/fixtures/make-test-pki.sh ${security_pki} ${WELKO_EXPECTED_SIGNER_NAME}
  COMMAND bash ${suite_dir}/make-fixtures.sh ${security_pki} $<TARGET_FILE:security_fixture_client>
          $<TARGET_FILE:security_fixture_client_noversion> ${security_fixtures}
  COMMAND ${CMAKE_COMMAND} -E touch ${security_fixtures}/fixtures.stamp
  DEPENDS ${CMAKE_SOURCE_DIR}/tests/fixtures/make-test-pki.sh ${suite_dir}/make-fixtures.sh
          security_fixture_client security_fixture_client_noversion
  COMMENT "test PKI and signed fixtures"
  VERBATIM)
add_custom_target(${suite_target}_fixtures DEPENDS ${security_fixtures}/fixtures.stamp)
add_dependencies(${suite_target} ${suite_target}_fixtures)
