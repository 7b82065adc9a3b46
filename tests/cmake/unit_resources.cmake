# The unit tests carry the launcher's compiled catalogue as their own module's resources, so
# that LoadStringW is tested on the real string tables, as the program reads them.
if(TARGET unit_tests)
  set(res ${START_RES})
  set(blob ${CMAKE_CURRENT_BINARY_DIR}/unit_tests_resources.S)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/resources.S.in ${blob} @ONLY)
  set_source_files_properties(${blob} PROPERTIES OBJECT_DEPENDS ${START_RES})
  target_sources(unit_tests PRIVATE ${blob})
endif()
