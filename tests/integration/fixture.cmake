# Shared support of the integration tests: test CA, mosquitto broker, MQTT observer, child
# processes (the agent) and the command signer.
set(integration_support_sources
  ${CMAKE_CURRENT_LIST_DIR}/agent_process.cc
  ${CMAKE_CURRENT_LIST_DIR}/broker_fixture.cc
  ${CMAKE_CURRENT_LIST_DIR}/pki.cc)
# The signer writes commands with the protocol library, once that exists.
if(TARGET proto AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/signer.cc)
  list(APPEND integration_support_sources ${CMAKE_CURRENT_LIST_DIR}/signer.cc)
endif()

add_library(integration_support STATIC ${integration_support_sources})
target_include_directories(integration_support PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(integration_support
  PUBLIC base OpenSSL::Crypto OpenSSL::SSL GTest::gtest Threads::Threads)
if(TARGET proto AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/signer.cc)
  target_link_libraries(integration_support PUBLIC proto)
  target_compile_definitions(integration_support PUBLIC TOVA_HAVE_SIGNER=1)
endif()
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
