# What ships beside the program: the manual page reads without warnings, the bash
# completion offers what start accepts, `cmake --install` lays every file out, and the
# program's image keeps the layout its start-up cost depends on.
# The Debian package itself is checked by .ci/package-check, which needs root.
find_program(KELP_GROFF groff)
if(KELP_GROFF)
  add_test(NAME packaging.manual_page_groff_warnings
           COMMAND ${KELP_GROFF} -man -ww -z ${PROJECT_SOURCE_DIR}/docs/start.1)
  # groff exits with 0 after warnings: any output is a failure.
  set_tests_properties(packaging.manual_page_groff_warnings PROPERTIES FAIL_REGULAR_EXPRESSION ".")
endif()

find_program(KELP_BASH bash)
if(KELP_BASH)
  add_test(NAME packaging.bash_completion
           COMMAND ${KELP_BASH} --norc --noprofile
                   ${CMAKE_CURRENT_SOURCE_DIR}/packaging/bash_completion_test.bash
                   ${PROJECT_SOURCE_DIR}/completions/start.bash)
endif()

find_program(KELP_ZSH zsh)
if(KELP_ZSH)
  add_test(NAME packaging.zsh_completion_parses
           COMMAND ${KELP_ZSH} -f -n ${PROJECT_SOURCE_DIR}/completions/_start)
endif()

if(KELP_BASH)
  add_test(NAME packaging.image_layout
           COMMAND ${KELP_BASH} --norc --noprofile
                   ${CMAKE_CURRENT_SOURCE_DIR}/packaging/image_layout_test.bash $<TARGET_FILE:start>)
endif()

add_test(NAME packaging.install_layout
         COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR}
                 -DPREFIX=${CMAKE_CURRENT_BINARY_DIR}/install_layout
                 -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DGZIP=${KELP_GZIP}
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/packaging/install_layout.cmake)

# Labelled e2e: they use the shipped files as a shell, man and an install would.
get_property(packaging_tests DIRECTORY PROPERTY TESTS)
list(FILTER packaging_tests INCLUDE REGEX "^packaging\\.")
set_tests_properties(${packaging_tests} PROPERTIES LABELS e2e)
