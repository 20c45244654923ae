include(${CMAKE_CURRENT_LIST_DIR}/fixture.cmake)

# The live actions end to end: tova-ctl stop, run --stdin, shell, get and put against a real
# agent through a real mosquitto.
if(TARGET tova-ctl AND TARGET tova-agent)
  tova_integration_test(live_session_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/live_session_test.cc
    LIBS OpenSSL::Crypto
    AGENT)
  add_dependencies(live_session_test tova-ctl)
  target_compile_definitions(live_session_test PRIVATE TOVA_CTL_PATH="$<TARGET_FILE:tova-ctl>")
endif()

# The same on the Windows agent under wine (build/windows, as scripts/test-windows makes it).
find_program(TOVA_LIVE_WINE64 NAMES wine64 PATHS /usr/lib/wine)
find_program(TOVA_LIVE_WINESERVER NAMES wineserver PATHS /usr/lib/wine)
if(TARGET tova-ctl)
  tova_integration_test(live_windows_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/live_windows_test.cc
    RESOURCE_LOCK wineprefix)
  add_dependencies(live_windows_test tova-ctl)
  target_compile_definitions(live_windows_test PRIVATE
    TOVA_CTL_PATH="$<TARGET_FILE:tova-ctl>"
    TOVA_WINDOWS_BUILD_DIR="${PROJECT_SOURCE_DIR}/build/windows"
    TOVA_WINE64="${TOVA_LIVE_WINE64}"
    TOVA_WINESERVER="${TOVA_LIVE_WINESERVER}")
endif()
