# The JSON reader, Base64 and OpenEnvelope against arbitrary bytes from the broker. The
# protocol sources are compiled into the target so that libFuzzer sees their coverage.
set(proto_dir ${PROJECT_SOURCE_DIR}/src/proto)
add_executable(json_reader_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/json_reader_fuzz.cc
  ${proto_dir}/base64.cc ${proto_dir}/envelope.cc ${proto_dir}/json_read.cc
  ${proto_dir}/json_write.cc ${proto_dir}/names.cc)
target_include_directories(json_reader_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(json_reader_fuzz PRIVATE base OpenSSL::Crypto)
target_compile_options(json_reader_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_options(json_reader_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
tova_warnings(json_reader_fuzz)
tova_fuzz_test(json_reader_fuzz)
