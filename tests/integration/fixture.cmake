# Shared support of the integration tests: test CA, mosquitto broker, MQTT observer, child
# processes (the agent) and the command signer.
set(integration_support_sources
  ${CMAKE_CURRENT_LIST_DIR}/agent_process.cc
  ${CMAKE_CURRENT_LIST_DIR}/broker_fixture.cc
  ${CMAKE_CURRENT_LIST_DIR}/pki.cc
  ${CMAKE_CURRENT_LIST_DIR}/signer.cc)

add_library(integration_support STATIC ${integration_support_sources})
target_include_directories(integration_support PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(integration_support
  PUBLIC proto base OpenSSL::SSL OpenSSL::Crypto GTest::gtest Threads::Threads)
# The agent binary; the path is known before the target exists.
if(TARGET tova-agent)
  target_compile_definitions(integration_support PRIVATE
    TOVA_AGENT_PATH="$<TARGET_FILE:tova-agent>")
else()
  target_compile_definitions(integration_support PRIVATE
    TOVA_AGENT_PATH="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/tova-agent")
endif()
tova_warnings(integration_support)

tova_test(fixture_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fixture_test.cc
  LIBS integration_support)
