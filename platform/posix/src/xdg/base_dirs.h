/*
 * The directories of the XDG Base Directory Specification that the MIME and application
 * lookups read, taken once from the environment of the process.
 */
#ifndef KELP_POSIX_XDG_BASE_DIRS_H
#define KELP_POSIX_XDG_BASE_DIRS_H

#include <string>
#include <vector>

namespace kelp::posix::xdg
{

struct base_dirs
{
    std::string config_home;              /* $XDG_CONFIG_HOME or ~/.config */
    std::vector<std::string> config_dirs; /* $XDG_CONFIG_DIRS or /etc/xdg */
    std::string data_home;                /* $XDG_DATA_HOME or ~/.local/share */
    std::vector<std::string> data_dirs;   /* $XDG_DATA_DIRS or /usr/local/share:/usr/share */
    std::vector<std::string> desktops;    /* $XDG_CURRENT_DESKTOP, lower-cased */
    std::string cache_home;               /* $XDG_CACHE_HOME or ~/.cache */

    static base_dirs from_environment();

    /* data_home, then data_dirs, each with `suffix` appended ("/mime", "/applications"). */
    std::vector<std::string> data_paths(const char *suffix) const;
};

} // namespace kelp::posix::xdg

#endif
