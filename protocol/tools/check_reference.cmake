# Runs the reference generator and compares its output with the committed
# document. Arguments: GENERATOR, COMMITTED, OUTPUT.
execute_process(COMMAND ${GENERATOR} ${OUTPUT} RESULT_VARIABLE generated)
if(NOT generated EQUAL 0)
  message(FATAL_ERROR "the reference generator failed (${generated})")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUTPUT} ${COMMITTED} RESULT_VARIABLE differs)
if(NOT differs EQUAL 0)
  message(FATAL_ERROR "${COMMITTED} differs from what the protocol library describes.\n"
                      "Regenerate it: ${GENERATOR} ${COMMITTED}")
endif()
