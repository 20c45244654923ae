# The agent reads no OpenSSL configuration file, whatever names one.
include(${CMAKE_CURRENT_LIST_DIR}/fixture.cmake)
tova_integration_test(openssl_conf_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/openssl_conf_test.cc
  AGENT)
