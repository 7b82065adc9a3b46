/*
 * Program lookup along a Unix PATH. The path string is a parameter so that callers (and
 * tests) decide which PATH applies.
 */
#include "files/files.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelp::posix
{

bool is_executable_file(const std::string &path)
{
    struct stat st;
    // The regular-file test matters because access also grants X_OK on a directory that may be
    // searched; stat follows symbolic links, so a link to a program counts.
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string unix_search_path()
{
    // A PATH that is set but empty is returned as it is, and find_program then tries the current
    // directory.
    if (const char *path = getenv("PATH"))
        return path;
    size_t len = confstr(_CS_PATH, nullptr, 0);
    std::string value(len, '\0');
    if (len)
        confstr(_CS_PATH, value.data(), len);
    // confstr counts the terminating NUL, which is dropped here; 0 leaves an empty string.
    value.resize(len ? len - 1 : 0);
    return value;
}

std::string find_program(const std::string &name, const std::string &search_path)
{
    if (name.empty())
        return {};
    if (name.find('/') != std::string::npos)
        return is_executable_file(name) ? name : std::string();
    size_t pos = 0;
    for (;;)
    {
        size_t colon = search_path.find(':', pos);
        std::string dir = search_path.substr(pos, colon == std::string::npos ? colon : colon - pos);
        std::string candidate = dir;
        if (!candidate.empty())
            candidate += '/';
        candidate += name;
        if (is_executable_file(candidate))
            return candidate;
        if (colon == std::string::npos)
            return {};
        // After a trailing colon pos equals the size, so "/bin:" still yields a last, empty entry.
        pos = colon + 1;
    }
}

} // namespace kelp::posix
