# Configures the project as if no Python were installed: the configure
# succeeds, warns that the Python modules are left out, and keeps the C
# library and the tool.
file(REMOVE_RECURSE "${WORK_DIR}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK_DIR}" -G Ninja
          -DCMAKE_DISABLE_FIND_PACKAGE_Python=ON -DBUILD_TESTING=OFF -DQUORVELIN_BENCHMARKS=OFF
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "configure without Python failed:\n${output}")
endif()
string(REGEX REPLACE "[ \n]+" " " flat "${output}")
if(NOT flat MATCHES "the Python modules are left out")
  message(FATAL_ERROR "no word that the modules are left out:\n${output}")
endif()
file(READ "${WORK_DIR}/build.ninja" rules)
foreach(target quorvelin quorvelin_cli)
  if(NOT rules MATCHES "build ${target}:")
    message(FATAL_ERROR "target ${target} missing without Python")
  endif()
endforeach()
if(rules MATCHES "build quorvelin_(tools_)?python:")
  message(FATAL_ERROR "a Python module was configured without Python")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
