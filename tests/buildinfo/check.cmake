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
