# Installs a built tree into a fresh prefix, as a user would with
# cmake --install; files of an earlier install do not linger.
#
# Inputs: VORN_BINARY_DIR (a configured and built tree), VORN_PREFIX.
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${VORN_PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${VORN_BINARY_DIR} --prefix ${VORN_PREFIX}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install of ${VORN_BINARY_DIR} into ${VORN_PREFIX} failed (${rc}):\n${out}")
endif()
message(STATUS "installed ${VORN_BINARY_DIR} into ${VORN_PREFIX}")
