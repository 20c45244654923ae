# The dynamic-security plugin's answers, as the control side reads them, against arbitrary
# bytes; the reader's sources (the answer reader, the JSON tree) compiled in for coverage.
add_executable(dynsec_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/dynsec_fuzz.cc
  ${PROJECT_SOURCE_DIR}/src/control/dynsec.cc ${PROJECT_SOURCE_DIR}/src/base/json_tree.cc)
target_include_directories(dynsec_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(dynsec_fuzz PRIVATE mqtt proto base)
target_compile_options(dynsec_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_options(dynsec_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
tova_warnings(dynsec_fuzz)
if(COMMAND tova_fuzz_test)
  tova_fuzz_test(dynsec_fuzz)
endif()
