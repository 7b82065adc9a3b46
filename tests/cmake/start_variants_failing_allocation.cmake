# A build of start whose heap fails the Nth request (tests/variants/failing_allocation.cpp),
# linked as start is, so that it makes the same requests; the e2e tests run it once per N.
# kelp_embed_start_res comes from start_variants.cmake, which sorts (and is included) first.
add_executable(start_failing_allocation
  ${CMAKE_CURRENT_SOURCE_DIR}/variants/failing_allocation.cpp)
kelp_embed_start_res(start_failing_allocation)
target_link_libraries(start_failing_allocation PRIVATE kelp_entry start_module kelpwin kelpcrt0)
target_link_options(start_failing_allocation PRIVATE -static-libstdc++ -static-libgcc)
set_target_properties(start_failing_allocation PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/variants)

if(TARGET e2e_tests)
  add_dependencies(e2e_tests start_failing_allocation)
  target_compile_definitions(e2e_tests PRIVATE
    KELP_START_FAILING_ALLOCATION_EXE="$<TARGET_FILE:start_failing_allocation>")
endif()
