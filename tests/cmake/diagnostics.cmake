# The diagnostics' test pieces: the logger program that the end-to-end tests run with each
# KELPDEBUG setting, a stand-in host runtime (libntdll.so) preloaded into it, and a shared
# object for the module lookups of the unit tests.
find_package(Threads REQUIRED)
set(KELP_DIAGNOSTICS_DIR ${CMAKE_CURRENT_BINARY_DIR}/diagnostics)

add_executable(logger ${CMAKE_CURRENT_SOURCE_DIR}/diagnostics/logger.cpp)
target_link_libraries(logger PRIVATE kelp_entry Threads::Threads)
set_target_properties(logger PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KELP_DIAGNOSTICS_DIR})

# In a directory of its own, so that a test can put it on a search path without preloading it.
add_library(host_ntdll SHARED ${CMAKE_CURRENT_SOURCE_DIR}/diagnostics/host_ntdll.cpp)
set_target_properties(host_ntdll PROPERTIES OUTPUT_NAME ntdll
                      LIBRARY_OUTPUT_DIRECTORY ${KELP_DIAGNOSTICS_DIR}/host)

add_library(module_probe SHARED ${CMAKE_CURRENT_SOURCE_DIR}/diagnostics/module_probe.cpp)
set_target_properties(module_probe PROPERTIES OUTPUT_NAME kelp_probe
                      LIBRARY_OUTPUT_DIRECTORY ${KELP_DIAGNOSTICS_DIR})

if(TARGET e2e_tests)
  add_dependencies(e2e_tests logger host_ntdll)
  target_compile_definitions(e2e_tests PRIVATE
    KELP_LOGGER_EXE="$<TARGET_FILE:logger>"
    KELP_HOST_NTDLL="$<TARGET_FILE:host_ntdll>")
endif()
if(TARGET unit_tests)
  add_dependencies(unit_tests module_probe)
  target_compile_definitions(unit_tests PRIVATE KELP_MODULE_PROBE="$<TARGET_FILE:module_probe>")
endif()
