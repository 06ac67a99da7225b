# Installs the build tree into a scratch prefix, then configures, builds and
# runs a tiny outside project that finds the package and logs one line.
file(REMOVE_RECURSE ${VORN_WORK_DIR})
set(prefix ${VORN_WORK_DIR}/prefix)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${VORN_BINARY_DIR} --prefix ${prefix}
  RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "install failed: ${rc}")
endif()
foreach(variant release debug)
  set(bin ${VORN_WORK_DIR}/build-${variant})
  execute_process(COMMAND ${CMAKE_COMMAND} -G Ninja -S ${VORN_PROJECT_DIR} -B ${bin}
      -DCMAKE_PREFIX_PATH=${prefix} -DVORN_VARIANT=${variant}
    RESULT_VARIABLE rc)
  if(rc)
    message(FATAL_ERROR "configure of the outside project failed: ${rc}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${bin} RESULT_VARIABLE rc)
  if(rc)
    message(FATAL_ERROR "build of the outside project failed: ${rc}")
  endif()
  execute_process(COMMAND ${bin}/log_one_line RESULT_VARIABLE rc
    OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(rc)
    message(FATAL_ERROR "outside program failed: ${rc}\n${out}${err}")
  endif()
  string(FIND "${out}${err}" "hello from outside" pos)
  if(pos EQUAL -1)
    message(FATAL_ERROR "the logged line is missing: ${out}${err}")
  endif()
  message(STATUS "${variant}: ${out}${err}")
endforeach()

# pkg-config finds both libraries too.
find_program(PKG_CONFIG pkg-config)
if(PKG_CONFIG)
  foreach(lib zbvrt_5_2_gcc9a_x86_linux64 zbvrt_5_2_gcc9a_x86_linux64d)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${prefix}/lib/pkgconfig
        ${PKG_CONFIG} --libs ${lib}
      RESULT_VARIABLE rc OUTPUT_VARIABLE out)
    if(rc)
      message(FATAL_ERROR "pkg-config does not know ${lib}")
    endif()
  endforeach()
endif()
