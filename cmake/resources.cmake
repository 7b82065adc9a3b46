# Compiles a target's .rc catalogue into a standard .res file. On Linux the .res is embedded
# in the program (kelp_module_resources .. kelp_module_resources_end), where the layer's
# LoadStringW reads its string tables. The layer's own texts for FormatMessageW are compiled
# the same way and embedded in the layer (kelp_system_messages .. kelp_system_messages_end).
#
# Every catalogue includes programs/start/messages.h, the message numbers that the launcher
# uses too. llvm-rc preprocesses with clang, which it finds beside itself or on PATH.
function(kelp_compile_rc rc_file res_file)
  find_program(KELP_LLVM_RC NAMES llvm-rc llvm-rc-14 REQUIRED)
  set(messages_dir ${PROJECT_SOURCE_DIR}/programs/start)
  # llvm-rc 14 ignores "#pragma code_page": the catalogue's UTF-8 is named on the command line.
  # "--" ends the options: llvm-rc reads any argument starting with "/" as one, so a source
  # tree under /check/... would otherwise pass its .rc file as the value of "/C". The include
  # directory is safe as the value of "/I", whatever it starts with.
  add_custom_command(OUTPUT ${res_file}
    COMMAND ${KELP_LLVM_RC} /I ${messages_dir} /C 65001 /FO ${res_file} -- ${rc_file}
    DEPENDS ${rc_file} ${messages_dir}/messages.h
    COMMENT "Compiling ${rc_file}")
endfunction()

# Embeds a compiled .res in a target between the symbols `symbol` and `symbol`_end.
function(kelp_embed_res target res symbol)
  set(blob ${CMAKE_CURRENT_BINARY_DIR}/${target}_${symbol}.S)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/resources.S.in ${blob} @ONLY)
  set_source_files_properties(${blob} PROPERTIES OBJECT_DEPENDS ${res})
  target_sources(${target} PRIVATE ${blob})
endfunction()

# A program's catalogue: compiled from its .rc and embedded as the module's resources.
function(kelp_embed_resources target rc_file)
  get_filename_component(name ${rc_file} NAME_WE)
  set(res ${CMAKE_CURRENT_BINARY_DIR}/${name}.res)
  kelp_compile_rc(${rc_file} ${res})
  kelp_embed_res(${target} ${res} kelp_module_resources)
  set_property(TARGET ${target} PROPERTY KELP_RES_FILE ${res})
endfunction()
