# The Windows image: the launcher and the diagnostics compiled against the real Win32 headers
# and linked with the real import libraries. Nothing of platform/posix/ takes part; the
# sources are the same files as in the Linux build.

# The launcher's strings are UTF-16 and its entry is wmain.
add_compile_definitions(UNICODE _UNICODE _WIN32_WINNT=0x0A00)
add_compile_options(-municode)

file(GLOB KELPCRT0_SOURCES CONFIGURE_DEPENDS dlls/kelpcrt0/*.cpp)
add_library(kelpcrt0 STATIC ${KELPCRT0_SOURCES})
target_include_directories(kelpcrt0 PUBLIC include)

# windres compiles the catalogue by a custom command rather than as the RC language, so that
# the compiler warnings given to every target never reach it. Its own .res goes beside the
# object for the check that the Windows image carries the same strings as the Linux build.
if(NOT CMAKE_RC_COMPILER)
  message(FATAL_ERROR "Set CMAKE_RC_COMPILER to windres (cmake/mingw-w64-x86_64.cmake does)")
endif()
# The message numbers' header lies beside the catalogue, where the preprocessor finds it.
set(KELP_RC ${CMAKE_CURRENT_SOURCE_DIR}/programs/start/start.rc)
set(KELP_MESSAGES_H ${CMAKE_CURRENT_SOURCE_DIR}/programs/start/messages.h)
set(KELP_RC_OBJECT ${CMAKE_CURRENT_BINARY_DIR}/start_rc.obj)
set(KELP_WINDRES_RES ${CMAKE_CURRENT_BINARY_DIR}/start.windres.res)
set(KELP_LLVM_RC_RES ${CMAKE_CURRENT_BINARY_DIR}/start.llvm-rc.res)
add_custom_command(OUTPUT ${KELP_RC_OBJECT}
  COMMAND ${CMAKE_RC_COMPILER} --codepage=65001 -O coff -i ${KELP_RC} -o ${KELP_RC_OBJECT}
  DEPENDS ${KELP_RC} ${KELP_MESSAGES_H}
  COMMENT "Compiling ${KELP_RC} with windres")
add_custom_command(OUTPUT ${KELP_WINDRES_RES}
  COMMAND ${CMAKE_RC_COMPILER} --codepage=65001 -O res -i ${KELP_RC} -o ${KELP_WINDRES_RES}
  DEPENDS ${KELP_RC} ${KELP_MESSAGES_H}
  COMMENT "Compiling ${KELP_RC} with windres to a .res file")
# Exactly as the Linux build compiles it (cmake/resources.cmake).
kelp_compile_rc(${KELP_RC} ${KELP_LLVM_RC_RES})
add_custom_target(start_res_files ALL DEPENDS ${KELP_WINDRES_RES} ${KELP_LLVM_RC_RES})

add_executable(start programs/start/start.cpp ${KELP_RC_OBJECT})
target_link_libraries(start PRIVATE kelpcrt0)
# A console image that stands alone: the C and C++ runtime support linked in, the system
# DLLs imported.
target_link_options(start PRIVATE -municode -mconsole -static)
# The static runtime brings its debug sections along: they go to start.exe.debug, which the
# image names in its .gnu_debuglink for a debugger, and the image ships without them.
add_custom_command(TARGET start POST_BUILD
  COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:start> $<TARGET_FILE:start>.debug
  COMMAND ${CMAKE_OBJCOPY} --strip-debug --add-gnu-debuglink=$<TARGET_FILE:start>.debug
          $<TARGET_FILE:start>
  VERBATIM)
install(TARGETS start RUNTIME DESTINATION bin)

# Our POSIX layer's declarations, written out as function-pointer types and constants,
# compiled against the real headers: any difference from Windows fails the build.
add_library(win32_signatures OBJECT tests/windows/signatures.cpp)
