# Installs the build into a fresh prefix with --prefix, then into a staging folder with DESTDIR
# under the configured prefix, and runs each installed corvane.
#   BUILD_DIR  the build folder   PREFIX   its CMAKE_INSTALL_PREFIX
#   BINDIR     its CMAKE_INSTALL_BINDIR   WORK_DIR  a folder this test may wipe

function(install_into description)
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} ${ARGN}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "install ${description} failed (${rc}):\n${out}${err}")
  endif()
endfunction()

function(expect_runnable binary)
  if(NOT EXISTS ${binary})
    message(FATAL_ERROR "not installed: ${binary}")
  endif()
  execute_process(COMMAND ${binary} --version
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out STREQUAL "0.0.1-SNAPSHOT\n" OR NOT err STREQUAL "")
    message(FATAL_ERROR "${binary} --version: exit ${rc}, out '${out}', err '${err}'")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})

install_into("with --prefix" --prefix ${WORK_DIR}/prefix)
expect_runnable(${WORK_DIR}/prefix/${BINDIR}/corvane)

set(ENV{DESTDIR} ${WORK_DIR}/stage)
install_into("with DESTDIR")
expect_runnable(${WORK_DIR}/stage${PREFIX}/${BINDIR}/corvane)

file(REMOVE_RECURSE ${WORK_DIR})
