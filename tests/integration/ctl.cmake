include(${CMAKE_CURRENT_LIST_DIR}/fixture.cmake)

# tova-ctl against a real mosquitto and a real agent, and scripts/demo run without a terminal.
if(TARGET tova-ctl AND TARGET tova-agent)
  tova_integration_test(ctl_integration_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ctl_integration_test.cc
    AGENT)
  add_dependencies(ctl_integration_test tova-ctl)
  target_compile_definitions(ctl_integration_test PRIVATE
    TOVA_CTL_PATH="$<TARGET_FILE:tova-ctl>"
    TOVA_BIN_DIR="$<TARGET_FILE_DIR:tova-agent>"
    TOVA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
