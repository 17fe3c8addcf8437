# Writes OUT as the files PARTS one behind the other.
# Usage: cmake -DOUT=file -DPARTS=file;file... -P this

execute_process(COMMAND ${CMAKE_COMMAND} -E cat ${PARTS} OUTPUT_FILE ${OUT} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cannot join ${PARTS} into ${OUT}")
endif()
