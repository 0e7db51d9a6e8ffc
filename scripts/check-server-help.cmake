# Runs `vyr-server --help` and `vyr-server -h` in an empty directory: each must
# exit 0, print the usage, and leave the directory empty (no configuration
# file, no identity key, no log). Arguments: SERVER, WORK_DIR.
foreach(flag --help -h)
  file(REMOVE_RECURSE ${WORK_DIR})
  file(MAKE_DIRECTORY ${WORK_DIR})
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=VYR_CONFIG --unset=VYR_REGISTRY_TOKEN_FILE ${SERVER} ${flag}
                  WORKING_DIRECTORY ${WORK_DIR}
                  RESULT_VARIABLE status
                  OUTPUT_VARIABLE printed
                  ERROR_VARIABLE complained
                  TIMEOUT 20)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "vyr-server ${flag} exited with ${status}: ${complained}")
  endif()
  foreach(expected "Usage: vyr-server [BIND]" VYR_CONFIG VYR_LOG VYR_REGISTRY_TOKEN_FILE)
    string(FIND "${printed}" "${expected}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "vyr-server ${flag} did not print \"${expected}\":\n${printed}")
    endif()
  endforeach()
  file(GLOB_RECURSE left LIST_DIRECTORIES true ${WORK_DIR}/*)
  file(GLOB hidden LIST_DIRECTORIES true ${WORK_DIR}/.*)
  if(left OR hidden)
    message(FATAL_ERROR "vyr-server ${flag} wrote into its working directory: ${left} ${hidden}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
