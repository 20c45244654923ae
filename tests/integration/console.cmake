include(${CMAKE_CURRENT_LIST_DIR}/fixture.cmake)

# The web console's hub through the real fan-out engine and a real mosquitto, with scripted
# agents on the broker.
if(TARGET console)
  tova_integration_test(console_hub_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/console_hub_test.cc
    LIBS console control SQLite::SQLite3
    AGENT)
  target_compile_definitions(console_hub_test PRIVATE BOOST_ASIO_NO_DEPRECATED)
endif()
