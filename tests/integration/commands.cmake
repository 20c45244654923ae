# Signed commands end to end: a real mosquitto, the agent binary and a control side built on our
# MQTT client and the test signer.
include(${CMAKE_CURRENT_LIST_DIR}/fixture.cmake)
if(TARGET tova-agent AND TARGET mqtt)
  tova_integration_test(commands_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands_test.cc
    LIBS mqtt
    AGENT)
endif()
