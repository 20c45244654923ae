# Listing a history of 100,000 commands: tova-ctl history beside the sqlite3 shell.
if(TARGET tova-ctl AND TARGET control)
  add_executable(history_list_bench ${CMAKE_CURRENT_SOURCE_DIR}/history_list_bench.cc)
  target_link_libraries(history_list_bench PRIVATE control SQLite::SQLite3)
  add_dependencies(history_list_bench tova-ctl)
  target_compile_definitions(history_list_bench PRIVATE TOVA_CTL_PATH="$<TARGET_FILE:tova-ctl>")
  tova_warnings(history_list_bench)
endif()
