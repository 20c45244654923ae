# Build-time settings compiled into the agent. Empty means "none".
set(TOVA_DEFAULT_BROKER "" CACHE STRING "Broker URL used when TOVA_BROKER is unset (wss://host:443/mqtt)")
set(TOVA_OPERATOR_NAME "" CACHE STRING "Display name of the operator")
set(TOVA_BUILTIN_SIGN_PUB "" CACHE STRING "Base64 of the control side's PEM public key")
set(TOVA_BUILTIN_CA "" CACHE STRING "Base64 of a PEM CA bundle")
set(TOVA_BUILD_VERSION "" CACHE STRING "Version text; empty: the git revision")
if(TOVA_BUILD_VERSION STREQUAL "")
  execute_process(COMMAND git rev-parse --short=7 HEAD
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE TOVA_GIT_REVISION OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET RESULT_VARIABLE git_rc)
  if(git_rc EQUAL 0)
    set(TOVA_EFFECTIVE_VERSION "${TOVA_GIT_REVISION}")
  else()
    set(TOVA_EFFECTIVE_VERSION "")
  endif()
else()
  set(TOVA_EFFECTIVE_VERSION "${TOVA_BUILD_VERSION}")
endif()
