# A build of start whose heap fails the Nth request (tests/variants/failing_allocation.cpp);
# the e2e tests run it once per N.
kelp_start_variant(start_failing_allocation
  ${CMAKE_CURRENT_SOURCE_DIR}/variants/failing_allocation.cpp)
target_include_directories(start_failing_allocation PRIVATE ${PROJECT_SOURCE_DIR}/platform/posix/src)
kelp_embed_start_res(start_failing_allocation)

if(TARGET e2e_tests)
  target_compile_definitions(e2e_tests PRIVATE
    KELP_START_FAILING_ALLOCATION_EXE="$<TARGET_FILE:start_failing_allocation>")
endif()
