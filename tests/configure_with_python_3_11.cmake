# Configures the project for a Python 3.11 (PYTHON): the companion package is
# configured, the module quorvelin (made for 3.13) is left out with a word
# that says so.
file(REMOVE_RECURSE "${WORK_DIR}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK_DIR}" -G Ninja -DPython_EXECUTABLE=${PYTHON}
          -DQUORVELIN_PYTHON=ON -DBUILD_TESTING=OFF -DQUORVELIN_BENCHMARKS=OFF -DQUORVELIN_CLI=OFF
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "configure with ${PYTHON} failed:\n${output}")
endif()
string(REGEX REPLACE "[ \n]+" " " flat "${output}")
if(NOT flat MATCHES "the module quorvelin is left out")
  message(FATAL_ERROR "no word that the module quorvelin is left out:\n${output}")
endif()
file(READ "${WORK_DIR}/build.ninja" rules)
if(NOT rules MATCHES "build quorvelin_tools_python:")
  message(FATAL_ERROR "the companion package was not configured for ${PYTHON}")
endif()
if(rules MATCHES "build quorvelin_python:")
  message(FATAL_ERROR "the module quorvelin was configured for ${PYTHON}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
