/*
 * The user's private cache folders, $XDG_CACHE_HOME/kelp/<name> (~/.cache when unset), where
 * the saved directory listings and the saved indexes of the applications folders live. What
 * is read from them decides which program runs, so they are used only when they are the
 * user's alone: every level below the cache home is opened without following a symbolic link
 * (another user's link in a shared folder must not choose where we read and write) and checked
 * on the opened descriptor, and the files in them are then reached relative to that
 * descriptor, and replaced by rename.
 */
#include "files/files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelp::posix
{
namespace
{

constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool owned(int fd, uid_t user)
{
    struct stat st;
    return stat_descriptor(fd, &st) == 0 && st.st_uid == user;
}

bool private_dir(int fd, uid_t user)
{
    struct stat st;
    return stat_descriptor(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == user &&
           !(st.st_mode & (S_IWGRP | S_IWOTH));
}

/* A level below the cache home, made when missing and create is set. */
int open_level(int parent, const char *name, bool create, uid_t user)
{
    int fd = openat(parent, name, folder_flags);
    if (fd < 0 && errno == ENOENT && create &&
        (mkdirat(parent, name, 0700) == 0 || errno == EEXIST))
        fd = openat(parent, name, folder_flags);
    if (fd >= 0 && !private_dir(fd, user))
    {
        close(fd);
        fd = -1;
    }
    return fd;
}

/*
 * The cache home when it belongs to the effective user, made (when create) if it is missing
 * from a directory of that user. sudo keeps the user's HOME: a folder that root made in it
 * would be one that the user's own runs can never use. The cache home itself may be a link
 * that the user made to another disk.
 */
int open_cache_home(const std::string &base, bool create, uid_t user)
{
    if (base.size() < 2 || base[0] != '/')
        return -1;
    int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create)
    {
        /* base is absolute and not the root, which exists */
        size_t end = base.find_last_not_of('/') + 1, slash = base.rfind('/', end - 1);
        std::string parent = base.substr(0, slash ? slash : 1);
        std::string leaf = base.substr(slash + 1, end - slash - 1);
        descriptor up{open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        if (up.fd >= 0 && owned(up.fd, user) && mkdirat(up.fd, leaf.c_str(), 0700) == 0)
            fd = openat(up.fd, leaf.c_str(), folder_flags);
    }
    if (fd >= 0 && !owned(fd, user))
    {
        close(fd);
        fd = -1;
    }
    return fd;
}

} // namespace

std::string user_cache_home()
{
    const char *cache = getenv("XDG_CACHE_HOME"), *home = getenv("HOME");
    if (cache && cache[0] == '/')
        return cache;
    std::string base;
    if (home && home[0] == '/')
    {
        /* Asked for on each lookup of a saved listing: one allocation, not two. */
        static const char leaf[] = "/.cache";
        size_t length = strlen(home);
        base.reserve(length + sizeof(leaf) - 1);
        base.append(home, length).append(leaf, sizeof(leaf) - 1);
    }
    return base;
}

int open_cache_folder(const std::string &cache_home, const char *name, bool create)
{
    uid_t user = geteuid();
    descriptor home{open_cache_home(cache_home, create, user)};
    descriptor kelp{home.fd >= 0 ? open_level(home.fd, "kelp", create, user) : -1};
    return kelp.fd >= 0 ? open_level(kelp.fd, name, create, user) : -1;
}

bool replace_cache_file(int folder, const std::string &name, const std::string &data)
{
    std::string temp = name + "." + std::to_string(getpid());
    int fd =
        openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    bool ok = !write_all(fd, data.data(), data.size());
    ok = close(fd) == 0 && ok;
    if (ok && renameat(folder, temp.c_str(), folder, name.c_str()) == 0)
        return true;
    unlinkat(folder, temp.c_str(), 0);
    return false;
}

} // namespace kelp::posix
