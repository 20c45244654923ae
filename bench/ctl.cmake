# Whole tova-ctl processes against one real agent (and many for status), beside ssh with a master
# connection to a throwaway sshd on loopback.
if(TARGET tova-agent AND TARGET tova-ctl AND TARGET integration_support)
  add_executable(ctl_bench ${CMAKE_CURRENT_SOURCE_DIR}/ctl_bench.cc)
  target_link_libraries(ctl_bench PRIVATE integration_support)
  add_dependencies(ctl_bench tova-agent tova-ctl)
  target_compile_definitions(ctl_bench PRIVATE TOVA_CTL_PATH="$<TARGET_FILE:tova-ctl>")
  tova_warnings(ctl_bench)
endif()
