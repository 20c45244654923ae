# A console that holds the agent's writes for a while or for ever: a test build of the agent with
# such a console, for the results that must not wait for it and the end of the program.
include(${CMAKE_CURRENT_LIST_DIR}/fixture.cmake)
if(TARGET tova-agent AND TARGET integration_support)
  add_executable(tova-agent-stuck ${CMAKE_CURRENT_LIST_DIR}/stuck_agent_main.cc)
  target_link_libraries(tova-agent-stuck PRIVATE agent_core agent_buildinfo)
  tova_warnings(tova-agent-stuck)

  tova_integration_test(stuck_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/stuck_test.cc)
  target_compile_definitions(stuck_test PRIVATE
    TOVA_STUCK_AGENT_PATH="$<TARGET_FILE:tova-agent-stuck>")
  add_dependencies(stuck_test tova-agent-stuck)
endif()
