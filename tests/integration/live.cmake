include(${CMAKE_CURRENT_LIST_DIR}/fixture.cmake)

# The live actions end to end: tova-ctl stop, run --stdin, shell, get and put against a real
# agent through a real mosquitto.
if(TARGET tova-ctl AND TARGET tova-agent)
  tova_integration_test(live_session_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/live_session_test.cc
    LIBS OpenSSL::Crypto
    AGENT)
  add_dependencies(live_session_test tova-ctl)
  target_compile_definitions(live_session_test PRIVATE TOVA_CTL_PATH="$<TARGET_FILE:tova-ctl>")
endif()
