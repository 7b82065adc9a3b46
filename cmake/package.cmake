# `cpack -G DEB` makes the Debian package kelp-start from what install.cmake and the
# install(TARGETS start) rule put in place, with /usr as the prefix.
set(KELP_PACKAGE_MAINTAINER
    "Kelp start maintainers <maintainers@users.noreply.c-seed-7408e189.example>"
    CACHE STRING "Maintainer of the Debian package, as \"Name <address>\"")
set(KELP_PACKAGE_RELEASE 1 CACHE STRING "Debian revision of the package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelp-start)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${KELP_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "start programs and open documents as Windows' start does")
set(CPACK_PACKAGE_DESCRIPTION "Kelp start is the start command of a Windows-compatible environment. It
starts a program, or opens a document or URL with the desktop's default
application (shared-mime-info, mimeapps.list and desktop entries), finding the
target along PATH and PATHEXT. It sets the working directory, priority and
console of the programs it starts, and with /wait exits with their exit code.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KELP_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KELP_PACKAGE_RELEASE})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS shared-mime-info)

# The changelog in the package must begin with the package's own version, or lintian
# and dpkg-parsechangelog disagree with the control file.
file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/docs/changelog.Debian kelp_changelog_head LIMIT_COUNT 1)
if(NOT kelp_changelog_head MATCHES "^kelp-start \\(${PROJECT_VERSION}-${KELP_PACKAGE_RELEASE}\\) ")
  message(WARNING "docs/changelog.Debian does not begin with version "
                  "${PROJECT_VERSION}-${KELP_PACKAGE_RELEASE}: add an entry for it")
endif()

# The manual page names the version in its header line.
file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/docs/start.1 kelp_man_header REGEX "^\\.TH ")
if(NOT kelp_man_header MATCHES "\"Kelp start ${PROJECT_VERSION}\"")
  message(WARNING "docs/start.1 does not name version ${PROJECT_VERSION} in its .TH line")
endif()

include(CPack)
