# The MQTT decoder that passes over long publishes, against the one that takes everything.
add_executable(mqtt_skip_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/mqtt_skip_fuzz.cc)
target_link_libraries(mqtt_skip_fuzz PRIVATE mqtt_codec)
target_compile_options(mqtt_skip_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_options(mqtt_skip_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
tova_warnings(mqtt_skip_fuzz)
if(COMMAND tova_fuzz_test)
  tova_fuzz_test(mqtt_skip_fuzz)
endif()
