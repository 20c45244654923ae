# Our MQTT client against Paho C (used here only), publishing to a mosquitto of the test fixture.
find_library(PAHO_MQTT3AS paho-mqtt3as)
if(TARGET mqtt AND TARGET integration_support AND PAHO_MQTT3AS)
  add_executable(mqtt_bench ${CMAKE_CURRENT_SOURCE_DIR}/mqtt_bench.cc)
  target_link_libraries(mqtt_bench PRIVATE mqtt integration_support ${PAHO_MQTT3AS})
  tova_warnings(mqtt_bench)
endif()
