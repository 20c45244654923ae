# A 1 MiB transfer through tova-ctl run with and without its history file: the agent binary and
# tova-ctl against a local mosquitto of the test fixture.
if(TARGET tova-agent AND TARGET tova-ctl AND TARGET integration_support)
  add_executable(history_bench ${CMAKE_CURRENT_SOURCE_DIR}/history_bench.cc)
  target_link_libraries(history_bench PRIVATE integration_support)
  add_dependencies(history_bench tova-agent tova-ctl)
  target_compile_definitions(history_bench PRIVATE TOVA_CTL_PATH="$<TARGET_FILE:tova-ctl>")
  tova_warnings(history_bench)
endif()
