# Builds of start whose surroundings fail in ways the real program cannot be made to meet:
# a catalogue without the failure messages, a system without error texts, and a shell execution
# that hands back no process. The e2e tests run them to see the program's own fallbacks.
add_executable(start_usage_only)
kelp_embed_resources(start_usage_only ${CMAKE_CURRENT_SOURCE_DIR}/variants/usage_only.rc)
target_link_libraries(start_usage_only PRIVATE kelp_entry start_module kelpwin kelpcrt0)

# The real catalogue, as start embeds it: compiled once, by start's own rule (two rules that
# write one .res would race in a parallel build).
function(kelp_embed_start_res target)
  set(res ${START_RES})
  set(blob ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.S)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/resources.S.in ${blob} @ONLY)
  set_source_files_properties(${blob} PROPERTIES OBJECT_DEPENDS ${START_RES})
  target_sources(${target} PRIVATE ${blob})
  add_dependencies(${target} start)
endfunction()

add_executable(start_no_system_texts ${CMAKE_CURRENT_SOURCE_DIR}/variants/no_system_texts.cpp)
kelp_embed_start_res(start_no_system_texts)
target_link_libraries(start_no_system_texts PRIVATE kelp_entry start_module kelpwin kelpcrt0)

add_executable(start_shell_without_handle
  ${CMAKE_CURRENT_SOURCE_DIR}/variants/shell_without_handle.cpp)
kelp_embed_start_res(start_shell_without_handle)
target_link_libraries(start_shell_without_handle PRIVATE kelp_entry start_module kelpwin kelpcrt0)

set_target_properties(start_usage_only start_no_system_texts start_shell_without_handle PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/variants)

if(TARGET e2e_tests)
  add_dependencies(e2e_tests start_usage_only start_no_system_texts start_shell_without_handle)
  target_compile_definitions(e2e_tests PRIVATE
    KELP_START_USAGE_ONLY_EXE="$<TARGET_FILE:start_usage_only>"
    KELP_START_NO_SYSTEM_TEXTS_EXE="$<TARGET_FILE:start_no_system_texts>"
    KELP_START_SHELL_WITHOUT_HANDLE_EXE="$<TARGET_FILE:start_shell_without_handle>")
endif()
