# Starts, broker restarts and outages under a running agent: "online" means listening, and
# results of commands that run through an outage still reach the control side (our client's,
# and tova-ctl's).
include(${CMAKE_CURRENT_LIST_DIR}/fixture.cmake)
if(TARGET tova-agent AND TARGET mqtt AND TARGET tova-ctl)
  tova_integration_test(outage_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/outage_test.cc
    LIBS mqtt
    AGENT)
  add_dependencies(outage_test tova-ctl)
  target_compile_definitions(outage_test PRIVATE TOVA_CTL_PATH="$<TARGET_FILE:tova-ctl>")
endif()
