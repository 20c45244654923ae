# The MQTT client against a scripted fake broker, a real mosquitto, proxies and a TLS 1.1 server.
if(TARGET mqtt AND TARGET integration_support)
  tova_integration_test(mqtt_client_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/mqtt_client_test.cc ${CMAKE_CURRENT_LIST_DIR}/mqtt_mosquitto_test.cc
      ${CMAKE_CURRENT_LIST_DIR}/mqtt_proxy_test.cc ${CMAKE_CURRENT_LIST_DIR}/mqtt_limits_test.cc
      ${CMAKE_CURRENT_LIST_DIR}/fake_broker.cc
      ${CMAKE_CURRENT_LIST_DIR}/fake_websocket.cc
    LIBS mqtt)
endif()
