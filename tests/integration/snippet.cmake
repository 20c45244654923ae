include(${CMAKE_CURRENT_LIST_DIR}/fixture.cmake)

# Snippets saved and run with tova-ctl on a real agent through a real mosquitto.
if(TARGET tova-ctl AND TARGET tova-agent)
  tova_integration_test(snippet_integration_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/snippet_integration_test.cc
    AGENT)
  add_dependencies(snippet_integration_test tova-ctl)
  target_compile_definitions(snippet_integration_test PRIVATE
    TOVA_CTL_PATH="$<TARGET_FILE:tova-ctl>")
endif()
