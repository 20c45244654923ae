# tova-ctl run --all on many real agents through one local mosquitto.
if(TARGET tova-agent AND TARGET tova-ctl AND TARGET integration_support)
  add_executable(fanout_bench ${CMAKE_CURRENT_SOURCE_DIR}/fanout_bench.cc)
  target_link_libraries(fanout_bench PRIVATE integration_support)
  add_dependencies(fanout_bench tova-agent tova-ctl)
  target_compile_definitions(fanout_bench PRIVATE TOVA_CTL_PATH="$<TARGET_FILE:tova-ctl>")
  tova_warnings(fanout_bench)
endif()
