# What `cmake --install` puts beside bin/start: the manual page (gzipped, as man-db reads it
# and as Debian's policy wants it), the bash and zsh completion, and the license. The Debian
# package (debian/) installs exactly this, with /usr as the prefix.
include(GNUInstallDirs)

# Directories made by the install get 0755 whatever the umask, so that a package built on
# any machine has the same modes.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

find_program(KELP_GZIP gzip REQUIRED)

# Best compression, and no file name or time stamp in the header, so that equal sources give
# equal packages.
set(kelp_man_page ${CMAKE_CURRENT_BINARY_DIR}/start.1.gz)
add_custom_command(OUTPUT ${kelp_man_page}
  COMMAND ${CMAKE_COMMAND} -DGZIP=${KELP_GZIP} -DIN=${CMAKE_CURRENT_SOURCE_DIR}/docs/start.1
          -DOUT=${kelp_man_page} -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/gzip.cmake
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/docs/start.1 ${CMAKE_CURRENT_SOURCE_DIR}/cmake/gzip.cmake
  COMMENT "Compressing docs/start.1" VERBATIM)
add_custom_target(compressed_docs ALL DEPENDS ${kelp_man_page})

install(FILES ${kelp_man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES completions/start.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME start)
install(FILES completions/_start DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kelp-start)

# The package's changelog and the manual page's header name the project's version.
file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/debian/changelog kelp_changelog_head LIMIT_COUNT 1)
if(NOT kelp_changelog_head MATCHES "^kelp-start \\(${PROJECT_VERSION}\\) ")
  message(WARNING "debian/changelog does not begin with version ${PROJECT_VERSION}: "
                  "add an entry for it")
endif()
file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/docs/start.1 kelp_man_header REGEX "^\\.TH ")
if(NOT kelp_man_header MATCHES "\"Kelp start ${PROJECT_VERSION}\"")
  message(WARNING "docs/start.1 does not name version ${PROJECT_VERSION} in its .TH line")
endif()
