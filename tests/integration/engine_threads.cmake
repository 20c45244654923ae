include(${CMAKE_CURRENT_LIST_DIR}/fixture.cmake)

# The threads of the fan-out engine do not grow with its runs or agents: the console with 20 runs
# in flight, and tova-ctl run on 200 real agents.
if(TARGET console AND TARGET tova-ctl AND TARGET tova-agent)
  tova_integration_test(engine_threads_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_threads_test.cc
    LIBS console control
    AGENT)
  add_dependencies(engine_threads_test tova-ctl)
  target_compile_definitions(engine_threads_test PRIVATE TOVA_CTL_PATH="$<TARGET_FILE:tova-ctl>"
    BOOST_ASIO_NO_DEPRECATED)
endif()
