# The agent program against brokers that refuse in their own ways (aedes, RabbitMQ), played by
# the scripted fake broker: what the person sees and whether the session goes on.
include(${CMAKE_CURRENT_LIST_DIR}/fixture.cmake)
if(TARGET tova-agent AND TARGET mqtt)
  tova_integration_test(broker_faults_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/broker_faults_test.cc
      ${CMAKE_CURRENT_LIST_DIR}/fake_broker.cc ${CMAKE_CURRENT_LIST_DIR}/fake_websocket.cc
    LIBS mqtt
    AGENT)
endif()
