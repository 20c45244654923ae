include(${CMAKE_CURRENT_LIST_DIR}/fixture.cmake)

# The Windows programs (build/windows/bin/tova-agent.exe and tova-ctl.exe, made by
# scripts/test-windows) under wine, against a mosquitto on this machine. Skipped while those
# programs or wine are missing.
find_program(TOVA_WINE64 NAMES wine64 PATHS /usr/lib/wine)
find_program(TOVA_WINESERVER NAMES wineserver PATHS /usr/lib/wine)
# The console window tests: a virtual display and ImageMagick for the screenshots.
find_program(TOVA_XVFB NAMES Xvfb)
find_program(TOVA_IMPORT NAMES import)
tova_integration_test(windows_agent_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/windows_agent_test.cc
  AGENT
  # Each test stops the wineserver of the one wine prefix, so they take turns.
  RESOURCE_LOCK wineprefix)
target_compile_definitions(windows_agent_test PRIVATE
  TOVA_WINDOWS_BUILD_DIR="${PROJECT_SOURCE_DIR}/build/windows"
  TOVA_WINE64="${TOVA_WINE64}"
  TOVA_WINESERVER="${TOVA_WINESERVER}"
  TOVA_XVFB="$<$<BOOL:${TOVA_XVFB}>:${TOVA_XVFB}>"
  TOVA_IMPORT="$<$<BOOL:${TOVA_IMPORT}>:${TOVA_IMPORT}>"
  TOVA_CTL_PATH="$<TARGET_FILE:tova-ctl>")
# The package test signs its commands with the Linux tova-ctl.
add_dependencies(windows_agent_test tova-ctl)
# The console window and package tests run once, in the builds without sanitizers: the Windows
# programs they drive are the same in every preset, and they take minutes.
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  target_compile_definitions(windows_agent_test PRIVATE TOVA_SANITIZER_BUILD=1)
endif()
