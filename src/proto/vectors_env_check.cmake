# Run by CTest: the vector tests read the directory named by VECTORS_DIR in the environment of the
# ctest run, not in the one CMake was configured in. It runs the registered vector tests through
# ctest twice, with VECTORS_DIR set to a copy of the vectors (they pass) and to a copy with one
# broken line added (they fail on that line).
#
# -DCTEST=<ctest> -DBUILD_DIR=<build tree> -DSOURCE_DIR=<repository> -DWORK_DIR=<scratch directory>
set(vectors "${SOURCE_DIR}/../shared/vectors")
if(NOT IS_DIRECTORY "${vectors}")
  set(vectors "${SOURCE_DIR}/tests/data/vectors")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
file(COPY "${vectors}/" DESTINATION "${WORK_DIR}/good")
file(COPY "${vectors}/" DESTINATION "${WORK_DIR}/broken")
file(WRITE "${WORK_DIR}/broken/zz-broken.jsonl" "this line is no vector\n")

function(run_vectors dir rc_var out_var)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env "VECTORS_DIR=${dir}"
            "${CTEST}" --test-dir "${BUILD_DIR}" -R "^vectors\\." --output-on-failure
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(${rc_var} "${rc}" PARENT_SCOPE)
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()

run_vectors("${WORK_DIR}/good" rc out)
if(NOT rc EQUAL 0 OR NOT out MATCHES "tests passed")
  message(FATAL_ERROR "the vector tests failed on a copy of the vectors:\n${out}")
endif()
run_vectors("${WORK_DIR}/broken" rc out)
if(rc EQUAL 0 OR NOT out MATCHES "zz-broken\\.jsonl:1: not a JSON object")
  message(FATAL_ERROR "VECTORS_DIR was not read when the tests ran: a broken vector file in it "
                      "went unnoticed:\n${out}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
