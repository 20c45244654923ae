include(${CMAKE_CURRENT_LIST_DIR}/fixture.cmake)

# tova-ctl run on many agents: real agents behind a mosquitto with the dynamic-security plugin.
if(TARGET tova-ctl AND TARGET tova-agent)
  tova_integration_test(fanout_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/fanout_test.cc
    LIBS control ctl_core
    AGENT)
  add_dependencies(fanout_test tova-ctl)
  target_compile_definitions(fanout_test PRIVATE TOVA_CTL_PATH="$<TARGET_FILE:tova-ctl>")
endif()
