# The agent program end to end: start, logins, status, signals, reconnects, attended start.
if(TARGET tova-agent AND TARGET integration_support)
  # A second agent build with an operator name, a built-in key (RFC 8032 test 1) and a version.
  tova_buildinfo(agent_buildinfo_operator
    OPERATOR "Frau Müller" VERSION "test-1.0"
    SIGN_PUB "LS0tLS1CRUdJTiBQVUJMSUMgS0VZLS0tLS0KTUNvd0JRWURLMlZ3QXlFQTExcVlBWUt4Q3JmVlMvN1R5V1FIT2c3aGN2UGFwaU1scndJYWFQY0hVUm89Ci0tLS0tRU5EIFBVQkxJQyBLRVktLS0tLQo=")
  add_executable(tova-agent-operator ${PROJECT_SOURCE_DIR}/src/agent/main.cc)
  target_link_libraries(tova-agent-operator PRIVATE agent_core agent_buildinfo_operator)
  tova_warnings(tova-agent-operator)

  tova_integration_test(session_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_test.cc)
  target_compile_definitions(session_test PRIVATE
    TOVA_OPERATOR_AGENT_PATH="$<TARGET_FILE:tova-agent-operator>"
    TOVA_EXPECTED_VERSION="${TOVA_EFFECTIVE_VERSION}")
  add_dependencies(session_test tova-agent tova-agent-operator)
endif()
