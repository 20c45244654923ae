include(${CMAKE_CURRENT_LIST_DIR}/fixture.cmake)

# The history file that tova-ctl run keeps, with a real mosquitto and a real agent.
if(TARGET tova-ctl AND TARGET tova-agent AND TARGET control)
  tova_integration_test(history_integration_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/history_integration_test.cc
    LIBS control SQLite::SQLite3 OpenSSL::Crypto
    AGENT)
  add_dependencies(history_integration_test tova-ctl)
  target_compile_definitions(history_integration_test PRIVATE
    TOVA_CTL_PATH="$<TARGET_FILE:tova-ctl>")
endif()
