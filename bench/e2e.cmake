# Signed commands end to end: the agent binary and a control side on our MQTT client, through a
# local mosquitto of the test fixture.
if(TARGET tova-agent AND TARGET mqtt AND TARGET integration_support)
  add_executable(e2e_bench ${CMAKE_CURRENT_SOURCE_DIR}/e2e_bench.cc)
  target_link_libraries(e2e_bench PRIVATE mqtt integration_support)
  add_dependencies(e2e_bench tova-agent)
  tova_warnings(e2e_bench)
endif()
