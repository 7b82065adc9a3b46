# Builds of start whose surroundings fail in ways the real program cannot be made to meet:
# a catalogue without the failure messages, a system without error texts, a shell execution
# that hands back no process, and one that throws what nothing catches. The e2e tests run them to see the program's own fallbacks.
kelp_start_variant(start_usage_only)
kelp_embed_resources(start_usage_only ${CMAKE_CURRENT_SOURCE_DIR}/variants/usage_only.rc)

kelp_start_variant(start_no_system_texts ${CMAKE_CURRENT_SOURCE_DIR}/variants/no_system_texts.cpp)
kelp_embed_start_res(start_no_system_texts)

kelp_start_variant(start_shell_without_handle
  ${CMAKE_CURRENT_SOURCE_DIR}/variants/shell_without_handle.cpp)
kelp_embed_start_res(start_shell_without_handle)

kelp_start_variant(start_uncaught_exception
  ${CMAKE_CURRENT_SOURCE_DIR}/variants/uncaught_exception.cpp)
kelp_embed_start_res(start_uncaught_exception)

if(TARGET e2e_tests)
  target_compile_definitions(e2e_tests PRIVATE
    KELP_START_USAGE_ONLY_EXE="$<TARGET_FILE:start_usage_only>"
    KELP_START_NO_SYSTEM_TEXTS_EXE="$<TARGET_FILE:start_no_system_texts>"
    KELP_START_SHELL_WITHOUT_HANDLE_EXE="$<TARGET_FILE:start_shell_without_handle>"
    KELP_START_UNCAUGHT_EXCEPTION_EXE="$<TARGET_FILE:start_uncaught_exception>")
endif()
