# cmake --install into a fresh prefix, then every file where users and man-db look for it.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                OUTPUT_QUIET RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()

foreach(file bin/start lib/kelp/kelp-terminal-relay share/man/man1/start.1.gz
             share/bash-completion/completions/start share/zsh/vendor-completions/_start
             share/doc/kelp-start/LICENSE)
  if(NOT EXISTS ${PREFIX}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()

# The page as man reads it, decompressed, is the page in the tree.
execute_process(COMMAND ${GZIP} -dc ${PREFIX}/share/man/man1/start.1.gz
                OUTPUT_VARIABLE actual RESULT_VARIABLE result)
file(READ ${SOURCE_DIR}/docs/start.1 expected)
if(NOT result EQUAL 0 OR NOT actual STREQUAL expected)
  message(FATAL_ERROR "share/man/man1/start.1.gz is not docs/start.1")
endif()
