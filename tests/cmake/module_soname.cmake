# A shared object whose file name and DT_SONAME differ (libkelp_renamed.so, soname
# libkelp_soname.so), for the module lookup by either name.
add_library(module_soname_probe SHARED ${CMAKE_CURRENT_SOURCE_DIR}/diagnostics/module_probe.cpp)
set_target_properties(module_soname_probe PROPERTIES OUTPUT_NAME kelp_renamed NO_SONAME ON
                      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/soname)
target_link_options(module_soname_probe PRIVATE -Wl,-soname,libkelp_soname.so)
if(TARGET unit_tests)
  add_dependencies(unit_tests module_soname_probe)
  target_compile_definitions(unit_tests
                             PRIVATE KELP_SONAME_PROBE="$<TARGET_FILE:module_soname_probe>")
endif()
