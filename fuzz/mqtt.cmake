# The MQTT packet decoder against arbitrary broker bytes.
add_executable(mqtt_decoder_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/mqtt_decoder_fuzz.cc)
target_link_libraries(mqtt_decoder_fuzz PRIVATE mqtt_codec)
target_compile_options(mqtt_decoder_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_options(mqtt_decoder_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
tova_warnings(mqtt_decoder_fuzz)
tova_fuzz_test(mqtt_decoder_fuzz)
