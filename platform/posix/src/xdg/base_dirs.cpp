/*
 * XDG Base Directory Specification: an unset or empty variable takes its default, and
 * relative paths in the variables are invalid and ignored.
 */
#include "base_dirs.h"

#include <stdlib.h>
#include <string_view>

namespace kelp::posix::xdg
{
namespace
{

// Empty when HOME is unset or relative, and callers take that as having no home directory.
std::string home_dir()
{
    const char *home = getenv("HOME");
    return home && *home == '/' ? home : "";
}

// Falls back in two steps: an absolute value of the variable, then the default below home. With
// neither, the result is empty rather than a bare "/.config" at the root.
std::string single_dir(const char *variable, const char *below_home)
{
    const char *value = getenv(variable);
    if (value && *value == '/')
        return value;
    std::string home = home_dir();
    return home.empty() ? std::string() : home + below_home;
}

// `fallback` stands in only for an unset or empty variable. A value without one absolute part
// gives an empty list: "/a::b:/c" yields /a and /c, while "b" yields nothing.
std::vector<std::string> dir_list(const char *variable, const char *fallback)
{
    const char *value = getenv(variable);
    std::string_view list = value && *value ? value : fallback;
    std::vector<std::string> dirs;
    for (;;)
    {
        size_t colon = list.find(':');
        std::string_view dir = list.substr(0, colon);
        if (!dir.empty() && dir[0] == '/')
            dirs.emplace_back(dir);
        // The last part has no colon after it, so it is added above before the loop ends.
        if (colon == std::string_view::npos)
            return dirs;
        list.remove_prefix(colon + 1);
    }
}

} // namespace

base_dirs base_dirs::from_environment()
{
    base_dirs dirs;
    dirs.config_home = single_dir("XDG_CONFIG_HOME", "/.config");
    dirs.config_dirs = dir_list("XDG_CONFIG_DIRS", "/etc/xdg");
    dirs.data_home = single_dir("XDG_DATA_HOME", "/.local/share");
    dirs.cache_home = single_dir("XDG_CACHE_HOME", "/.cache");
    dirs.data_dirs = dir_list("XDG_DATA_DIRS", "/usr/local/share:/usr/share");
    if (const char *desktop = getenv("XDG_CURRENT_DESKTOP"))
    {
        std::string list = desktop;
        size_t pos = 0;
        for (;;)
        {
            size_t colon = list.find(':', pos);
            std::string name = list.substr(pos, colon == std::string::npos ? colon : colon - pos);
            // Lower-cases ASCII letters by hand, so the result does not depend on the process
            // locale.
            for (char &c : name)
                c = (char)(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
            if (!name.empty() && name.find('/') == std::string::npos)
                dirs.desktops.push_back(name);
            if (colon == std::string::npos)
                break;
            pos = colon + 1;
        }
    }
    return dirs;
}

std::vector<std::string> base_dirs::data_paths(const char *suffix) const
{
    std::vector<std::string> paths;
    paths.reserve(data_dirs.size() + 1);
    // An empty data_home has to be skipped, as the suffix alone would name a folder at the root,
    // such as "/mime".
    if (!data_home.empty())
        paths.push_back(data_home + suffix);
    for (const std::string &dir : data_dirs)
        paths.push_back(dir + suffix);
    return paths;
}

} // namespace kelp::posix::xdg
