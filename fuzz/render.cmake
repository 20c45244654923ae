# The renderings of text from outside (base) and the terminal text (control) against arbitrary
# bytes, their sources compiled in for coverage.
add_executable(render_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/render_fuzz.cc
  ${PROJECT_SOURCE_DIR}/src/base/render.cc ${PROJECT_SOURCE_DIR}/src/base/quote.cc
  ${PROJECT_SOURCE_DIR}/src/base/unicode.cc ${PROJECT_SOURCE_DIR}/src/control/terminal.cc)
target_include_directories(render_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(render_fuzz PRIVATE PkgConfig::UTF8PROC)
target_compile_options(render_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_options(render_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
tova_warnings(render_fuzz)
if(COMMAND tova_fuzz_test)
  tova_fuzz_test(render_fuzz)
endif()
