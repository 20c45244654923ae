# Starts, broker restarts and outages under a running agent: "online" means listening, and
# results of commands that run through an outage still reach the control side.
include(${CMAKE_CURRENT_LIST_DIR}/fixture.cmake)
if(TARGET tova-agent AND TARGET mqtt)
  tova_integration_test(outage_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/outage_test.cc
    LIBS mqtt
    AGENT)
endif()
