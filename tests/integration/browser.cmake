# The web console in Debian's chromium and, where it is installed, firefox-esr, driven by
# puppeteer-core (tests/browser, installed by scripts/install-deps with npm ci), against
# mosquitto, two agents and tova-ctl console. The two take the same lock: one browser at a time.
find_program(TOVA_NODE node)
find_program(TOVA_FIREFOX firefox-esr)
if(TARGET tova-ctl AND TARGET tova-agent AND TOVA_NODE)
  add_test(NAME console_browser_test
    COMMAND ${TOVA_NODE} ${PROJECT_SOURCE_DIR}/tests/browser/console_test.mjs
            --bin $<TARGET_FILE_DIR:tova-ctl>
            --shot ${CMAKE_BINARY_DIR}/console-screenshot.png)
  set_tests_properties(console_browser_test PROPERTIES TIMEOUT 300 RESOURCE_LOCK browser)
  if(TOVA_FIREFOX)
    add_test(NAME console_browser_test_firefox
      COMMAND ${TOVA_NODE} ${PROJECT_SOURCE_DIR}/tests/browser/console_test.mjs
              --bin $<TARGET_FILE_DIR:tova-ctl> --browser firefox
              --shot ${CMAKE_BINARY_DIR}/console-screenshot-firefox.png)
    set_tests_properties(console_browser_test_firefox PROPERTIES TIMEOUT 300 RESOURCE_LOCK browser
      ENVIRONMENT "FIREFOX=${TOVA_FIREFOX}")
  endif()
  # Session codes on the page: note, use, a second agent's warning, revoke (mosquitto with the
  # dynamic-security plugin, the console with --provision, two agents on one code).
  add_test(NAME codes_browser_test
    COMMAND ${TOVA_NODE} ${PROJECT_SOURCE_DIR}/tests/browser/codes_test.mjs
            --bin $<TARGET_FILE_DIR:tova-ctl>)
  set_tests_properties(codes_browser_test PROPERTIES TIMEOUT 120 RESOURCE_LOCK browser)
endif()
