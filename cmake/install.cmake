# What `cmake --install` puts beside bin/start: the manual page, the bash and zsh completion,
# and the copyright and changelog that a Debian package carries in its doc directory.
# Manual page and changelog are installed gzipped, as man-db reads them and as Debian's
# policy wants them.
include(GNUInstallDirs)

# Directories made by the install get 0755 whatever the umask, so that a package built on
# any machine has the same modes.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

find_program(KELP_GZIP gzip REQUIRED)

function(kelp_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DGZIP=${KELP_GZIP} -DIN=${source} -DOUT=${output}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/gzip.cmake
    DEPENDS ${source} ${CMAKE_CURRENT_SOURCE_DIR}/cmake/gzip.cmake
    COMMENT "Compressing ${source}" VERBATIM)
endfunction()

set(kelp_man_page ${CMAKE_CURRENT_BINARY_DIR}/start.1.gz)
set(kelp_changelog ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian.gz)
kelp_gzip(${CMAKE_CURRENT_SOURCE_DIR}/docs/start.1 ${kelp_man_page})
kelp_gzip(${CMAKE_CURRENT_SOURCE_DIR}/docs/changelog.Debian ${kelp_changelog})
add_custom_target(compressed_docs ALL DEPENDS ${kelp_man_page} ${kelp_changelog})

install(FILES ${kelp_man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES completions/start.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME start)
install(FILES completions/_start DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES docs/copyright ${kelp_changelog} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kelp-start)
