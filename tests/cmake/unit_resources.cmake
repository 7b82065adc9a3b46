# The unit tests carry the launcher's compiled catalogue as their own module's resources, so
# that LoadStringW is tested on the real string tables, as the program reads them.
if(TARGET unit_tests)
  kelp_embed_start_res(unit_tests)
endif()
