# The live actions: file transfer beside raw MQTT, a shell line's round trip beside a command's.
if(TARGET tova-agent AND TARGET tova-ctl AND TARGET integration_support)
  add_executable(live_bench ${CMAKE_CURRENT_SOURCE_DIR}/live_bench.cc)
  target_link_libraries(live_bench PRIVATE ctl_core control mqtt integration_support)
  target_compile_definitions(live_bench PRIVATE TOVA_CTL_PATH="$<TARGET_FILE:tova-ctl>")
  add_dependencies(live_bench tova-agent tova-ctl)
  tova_warnings(live_bench)
endif()
