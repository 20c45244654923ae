include(${CMAKE_CURRENT_LIST_DIR}/fixture.cmake)

# Accounts made by tova-ctl on a real mosquitto with the dynamic-security plugin, used by real
# agents.
if(TARGET tova-ctl AND TARGET tova-agent)
  tova_integration_test(provision_integration_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/provision_test.cc
    AGENT)
  add_dependencies(provision_integration_test tova-ctl)
  target_compile_definitions(provision_integration_test PRIVATE
    TOVA_CTL_PATH="$<TARGET_FILE:tova-ctl>")
endif()
