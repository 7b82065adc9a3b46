# The unit tests call the launcher's own routines (programs/start/start.h).
if(TARGET unit_tests)
  target_link_libraries(unit_tests PRIVATE start_module)
endif()
