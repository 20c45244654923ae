# The agent's defences end to end: commands bound to one run of the agent, the limit on refusal
# lines under a flood of messages, and the broker login kept from commands. A real mosquitto, the
# agent binary and a control side built on our MQTT client and the test signer.
include(${CMAKE_CURRENT_LIST_DIR}/fixture.cmake)
if(TARGET tova-agent AND TARGET mqtt)
  tova_integration_test(security_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/security_test.cc
    LIBS mqtt
    AGENT)
endif()
