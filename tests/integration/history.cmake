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

# tova-ctl killed during a fan-out: every command on the broker is in the record.
if(TARGET tova-ctl AND TARGET tova-agent AND TARGET control)
  tova_integration_test(history_kill_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/history_kill_test.cc
    LIBS control SQLite::SQLite3
    AGENT)
  add_dependencies(history_kill_test tova-ctl)
  target_compile_definitions(history_kill_test PRIVATE TOVA_CTL_PATH="$<TARGET_FILE:tova-ctl>")
endif()

# The console on a full disk, in chromium: its notice on the page, one warning on standard error.
find_program(TOVA_NODE node)
if(TARGET tova-ctl AND TARGET tova-agent AND TOVA_NODE)
  add_test(NAME history_notice_browser_test
    COMMAND ${TOVA_NODE} ${PROJECT_SOURCE_DIR}/tests/browser/history_notice_test.mjs
            --bin $<TARGET_FILE_DIR:tova-ctl>)
  set_tests_properties(history_notice_browser_test PROPERTIES TIMEOUT 120 RESOURCE_LOCK browser)
endif()
