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

# tova_buildinfo(<target> BROKER .. OPERATOR .. VERSION .. SIGN_PUB .. CA ..): the build-time
# settings as one generated translation unit, an object library to link into an agent binary.
# Each value reaches the compiler as hex escapes only, so whatever bytes it holds (quotes,
# backslashes, line feeds, semicolons, the end of a raw string) it stays data.
function(tova_buildinfo target)
  cmake_parse_arguments(PARSE_ARGV 1 B "" "BROKER;OPERATOR;VERSION;SIGN_PUB;CA" "")
  foreach(pair DEFAULT_BROKER:BROKER OPERATOR_NAME:OPERATOR VERSION:VERSION SIGN_PUB:SIGN_PUB CA:CA)
    string(REPLACE ":" ";" pair "${pair}")
    list(GET pair 0 out)
    list(GET pair 1 in)
    tova_hex_literal(BUILD_${out} "${B_${in}}")
  endforeach()
  configure_file(${TOVA_BUILDINFO_TEMPLATE} ${CMAKE_CURRENT_BINARY_DIR}/${target}.cc @ONLY)
  add_library(${target} OBJECT ${CMAKE_CURRENT_BINARY_DIR}/${target}.cc)
  target_include_directories(${target} PUBLIC ${TOVA_BUILDINFO_INCLUDE})
  if(COMMAND tova_warnings)
    tova_warnings(${target})
  endif()
endfunction()

# The body of a C++ string literal holding value's bytes as \xNN escapes: "\x41\x42" can never
# run two escapes together, as each one ends where the next backslash begins.
function(tova_hex_literal out value)
  string(HEX "${value}" hex)
  string(REGEX REPLACE "(..)" "\\\\x\\1" escaped "${hex}")
  set(${out} "${escaped}" PARENT_SCOPE)
endfunction()

# The body of a resource-script string holding value: backslashes doubled, a double quote written
# twice, carriage returns and line feeds as \r and \n, so that no value ends the string early or
# breaks its line.
function(tova_rc_string out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\"\"" value "${value}")
  string(REPLACE "\r" "\\r" value "${value}")
  string(REPLACE "\n" "\\n" value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

set(TOVA_BUILDINFO_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/../src/agent/buildinfo.cc.in)
set(TOVA_BUILDINFO_INCLUDE ${CMAKE_CURRENT_LIST_DIR}/../src)
