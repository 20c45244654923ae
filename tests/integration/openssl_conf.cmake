# The agent and tova-ctl read no OpenSSL configuration file, whatever names one.
include(${CMAKE_CURRENT_LIST_DIR}/fixture.cmake)
tova_integration_test(openssl_conf_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/openssl_conf_test.cc
  AGENT)
if(TARGET openssl_conf_test AND TARGET tova-ctl)
  add_dependencies(openssl_conf_test tova-ctl)
  target_compile_definitions(openssl_conf_test PRIVATE TOVA_CTL_PATH="$<TARGET_FILE:tova-ctl>")
endif()
