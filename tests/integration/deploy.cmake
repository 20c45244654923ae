include(${CMAKE_CURRENT_LIST_DIR}/fixture.cmake)

# A deployment written by `tova-ctl broker init`, run by a real mosquitto, checked by
# `tova-ctl broker check`.
if(TARGET tova-ctl AND TARGET tova-agent)
  tova_integration_test(deploy_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/deploy_test.cc
    AGENT)
  add_dependencies(deploy_test tova-ctl)
  target_compile_definitions(deploy_test PRIVATE TOVA_CTL_PATH="$<TARGET_FILE:tova-ctl>")
endif()

# The README's "Setting up for real", step by step as written there.
if(TARGET tova-ctl AND TARGET tova-agent)
  add_test(NAME readme_setup
    COMMAND ${TOVA_INTEGRATION_LAUNCHER} ${CMAKE_CURRENT_LIST_DIR}/readme-setup
      ${PROJECT_SOURCE_DIR}/README.md $<TARGET_FILE:tova-ctl> $<TARGET_FILE:tova-agent>)
endif()
