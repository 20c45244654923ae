# The console's request routing (the HTTP parser as the server sets it up, then the access gate)
# and its page-message reader, against arbitrary bytes from the browser side. Their sources are
# compiled into the targets so that libFuzzer sees their coverage.
set(console_dir ${PROJECT_SOURCE_DIR}/src/console)
add_executable(console_request_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/console_request_fuzz.cc
  ${console_dir}/access.cc)
add_executable(console_page_message_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/console_page_message_fuzz.cc
  ${console_dir}/json.cc ${PROJECT_SOURCE_DIR}/src/base/json_tree.cc)
foreach(t console_request_fuzz console_page_message_fuzz)
  target_include_directories(${t} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${t} PRIVATE proto base Boost::headers)
  target_compile_options(${t} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${t} PRIVATE -fsanitize=fuzzer,address,undefined)
  tova_warnings(${t})
  tova_fuzz_test(${t})
endforeach()
