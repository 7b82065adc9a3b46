# Compresses IN into OUT the way Debian wants its manual pages and changelogs: best
# compression, and no file name or time stamp in the header, so that equal sources give
# equal packages.  Run as: cmake -DGZIP=... -DIN=... -DOUT=... -P gzip.cmake
execute_process(COMMAND ${GZIP} -9 -n -c ${IN} OUTPUT_FILE ${OUT} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE ${OUT})
  message(FATAL_ERROR "gzip of ${IN} failed: ${result}")
endif()
