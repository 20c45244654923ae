# Shared support of the integration tests: test CA, mosquitto broker, MQTT observer, child
# processes (the agent), the command signer, the result log and the kit (kit.h); and tova_integration_test() for the tests.
# Other files here include this one first, so that the function exists for them.
include_guard(GLOBAL)

set(integration_support_sources
  ${CMAKE_CURRENT_LIST_DIR}/agent_process.cc
  ${CMAKE_CURRENT_LIST_DIR}/broker_fixture.cc
  ${CMAKE_CURRENT_LIST_DIR}/kit.cc
  ${CMAKE_CURRENT_LIST_DIR}/pki.cc
  ${CMAKE_CURRENT_LIST_DIR}/result_log.cc
  ${CMAKE_CURRENT_LIST_DIR}/signer.cc)

add_library(integration_support STATIC ${integration_support_sources})
target_include_directories(integration_support PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(integration_support
  PUBLIC proto base OpenSSL::SSL OpenSSL::Crypto GTest::gtest Threads::Threads)
# The agent binary; the path is known before the target exists.
if(TARGET tova-agent)
  target_compile_definitions(integration_support PRIVATE
    TOVA_AGENT_PATH="$<TARGET_FILE:tova-agent>")
else()
  target_compile_definitions(integration_support PRIVATE
    TOVA_AGENT_PATH="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/tova-agent")
endif()
tova_warnings(integration_support)
# g++ 12 reports uninitialised members inside libstdc++'s <regex> and <functional> in the
# sanitizer builds; the test support and the tests on it use std::regex.
target_compile_options(integration_support PUBLIC -Wno-maybe-uninitialized)

# Run as root where unshare works, every test binary gets a network namespace of its own with
# only the loopback interface up, so nothing a test starts can reach beyond the machine.
set(TOVA_INTEGRATION_LAUNCHER "")
execute_process(COMMAND id -u OUTPUT_VARIABLE tova_uid OUTPUT_STRIP_TRAILING_WHITESPACE)
if(tova_uid STREQUAL "0")
  execute_process(COMMAND unshare -n ip link set lo up RESULT_VARIABLE tova_unshare_rc
                  OUTPUT_QUIET ERROR_QUIET)
  if(tova_unshare_rc EQUAL 0)
    set(TOVA_INTEGRATION_LAUNCHER ${CMAKE_BINARY_DIR}/tova-netns-run)
    file(WRITE ${TOVA_INTEGRATION_LAUNCHER}
      "#!/bin/sh\n"
      "# Runs a test binary in a new network namespace with only loopback up.\n"
      "exec unshare -n -- sh -c 'ip link set lo up && exec \"$0\" \"$@\"' \"$@\"\n")
    file(CHMOD ${TOVA_INTEGRATION_LAUNCHER}
      PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
  endif()
endif()

# tova_integration_test(NAME SOURCES... LIBS... [AGENT] [RESOURCE_LOCK name]): a test binary on
# integration_support, run in its own network namespace where possible. AGENT builds the agent
# binary first.
function(tova_integration_test name)
  cmake_parse_arguments(I "AGENT" "RESOURCE_LOCK" "SOURCES;LIBS" ${ARGN})
  # Becomes the target's CROSSCOMPILING_EMULATOR, which CTest and test discovery run it with.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TOVA_INTEGRATION_LAUNCHER})
  tova_test(${name} SOURCES ${I_SOURCES} LIBS integration_support ${I_LIBS}
    RESOURCE_LOCK ${I_RESOURCE_LOCK})
  if(I_AGENT AND TARGET tova-agent)
    add_dependencies(${name} tova-agent)
  endif()
endfunction()

tova_integration_test(fixture_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fixture_test.cc)
