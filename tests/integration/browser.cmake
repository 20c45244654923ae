# The web console in Debian's chromium, driven by puppeteer-core (tests/browser, installed by
# scripts/install-deps with npm ci), against mosquitto, two agents and tova-ctl console.
find_program(TOVA_NODE node)
if(TARGET tova-ctl AND TARGET tova-agent AND TOVA_NODE)
  add_test(NAME console_browser_test
    COMMAND ${TOVA_NODE} ${PROJECT_SOURCE_DIR}/tests/browser/console_test.mjs
            --bin $<TARGET_FILE_DIR:tova-ctl>
            --shot ${CMAKE_BINARY_DIR}/console-screenshot.png)
  set_tests_properties(console_browser_test PROPERTIES TIMEOUT 300 RESOURCE_LOCK browser)
endif()
