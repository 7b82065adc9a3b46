/*
 * Finding programs the way execvp does, without running anything: a name with a slash is
 * taken as it is, a bare name is looked up in each directory of a PATH string.
 */
#ifndef KELP_POSIX_XDG_PROGRAM_PATH_H
#define KELP_POSIX_XDG_PROGRAM_PATH_H

#include <string>

namespace kelp::posix::xdg
{

/* A regular file that we may execute. */
bool is_executable_file(const std::string &path);
/* The PATH to search: $PATH, or the system's default when it is unset. */
std::string unix_search_path();
/* The executable that `name` names on `search_path`; empty when there is none. An empty
 * entry of the path is the current directory, as in POSIX. */
std::string find_program(const std::string &name, const std::string &search_path);

} // namespace kelp::posix::xdg

#endif
