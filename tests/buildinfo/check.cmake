# cmake -DTOVA_SOURCE_DIR=.. -DWORK=.. -DCXX=.. -P check.cmake: configures and builds the tiny
# project, runs it and compares every setting with the value that went in.
file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR} -B ${WORK}/build
  -DCMAKE_CXX_COMPILER=${CXX} -DTOVA_SOURCE_DIR=${TOVA_SOURCE_DIR}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configure failed:\n${out}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/build
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "build failed:\n${out}")
endif()
execute_process(COMMAND ${WORK}/build/dump ${WORK} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "dump failed: ${rc}")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/values.cmake)
set(failed "")
foreach(name broker operator version sign_pub ca)
  file(WRITE ${WORK}/${name}.want "${v_${name}}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK}/${name}.want ${WORK}/${name}.got
    RESULT_VARIABLE same)
  if(NOT same EQUAL 0)
    file(READ ${WORK}/${name}.got got HEX)
    string(HEX "${v_${name}}" want)
    list(APPEND failed "${name}: want ${want}, got ${got}")
  endif()
endforeach()
if(failed)
  string(REPLACE ";" "\n" failed "${failed}")
  message(FATAL_ERROR "settings changed on their way into the program:\n${failed}")
endif()

# The same values as strings of the Windows version resource, when windres is there: the script
# compiles (a value that ended its string early or broke its line would not).
find_program(WINDRES NAMES x86_64-w64-mingw32-windres windres)
if(WINDRES)
  include(${TOVA_SOURCE_DIR}/cmake/buildinfo.cmake)
  set(rc "#pragma code_page(65001)\nVS_VERSION_INFO VERSIONINFO\nBEGIN\n  BLOCK \"StringFileInfo\"\n  BEGIN\n    BLOCK \"040704B0\"\n    BEGIN\n")
  foreach(name broker operator version sign_pub ca)
    tova_rc_string(escaped "${v_${name}}")
    string(APPEND rc "      VALUE \"${name}\", \"${escaped}\"\n")
  endforeach()
  string(APPEND rc "    END\n  END\nEND\n")
  file(WRITE ${WORK}/version.rc "${rc}")
  execute_process(COMMAND ${WINDRES} ${WORK}/version.rc -O coff -o ${WORK}/version.o
    RESULT_VARIABLE rc_result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc_result EQUAL 0)
    message(FATAL_ERROR "the version resource does not compile:\n${out}")
  endif()
endif()
