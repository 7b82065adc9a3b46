/*
 * Directory listings kept across processes. A bare program name makes every request list the
 * PATH directories where the exact spelling misses, and listing /usr/bin costs the kernel
 * about as much as starting a program; the names seldom change between two requests.
 *
 * Each listing is a file in $XDG_CACHE_HOME/kelp/listings (~/.cache when unset), named by a
 * hash of the directory's path, holding that path, the directory's device, inode,
 * modification and change times when it was scanned, and its names. It serves only while
 * all of these still match: any entry added, removed or renamed moves the modification time,
 * and the change time cannot be set back by hand. A listing is saved only from a scan of a
 * directory left alone for the 2 s step of the coarsest file times (the caller's test).
 *
 * The folder must be the user's own: it is made only in a cache home of the effective user,
 * and used only when it is a directory owned by the effective user that no one else may write to
 * (checked once per process), and a file in it only when it is a regular file of that user that no
 * one else may write to. A file that does not parse is ignored; files are replaced by rename, so a
 * reader never sees half of one. Every failure here only means a scan.
 */
#include "files/listings/listings.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

namespace kelp::posix
{
namespace
{

constexpr char magic[8] = {'K', 'E', 'L', 'P', 'L', 'S', 'T', '1'};
/* Larger files are not read: no directory has that many names worth keeping. */
constexpr size_t max_store_file = 16 << 20;

struct store_header
{
    char magic[8];
    uint64_t dev, ino;
    int64_t mtime_sec, mtime_nsec, ctime_sec, ctime_nsec;
    uint64_t path_size, blob_size;
};

bool private_dir(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           !(st.st_mode & (S_IWGRP | S_IWOTH));
}

/*
 * Whether the cache home belongs to the effective user, made (when make_it) if it is missing
 * from a directory of that user. sudo keeps the user's HOME: a folder that root made in it
 * would be one that the user's own runs can never use.
 */
bool ours(const std::string &base, bool make_it)
{
    struct stat st;
    if (stat(base.c_str(), &st) == 0)
        return st.st_uid == geteuid();
    if (!make_it || errno != ENOENT)
        return false;
    /* base is absolute and not the root, which exists */
    std::string parent = base.substr(0, base.find_last_not_of('/'));
    parent.resize(std::max<size_t>(parent.rfind('/'), 1));
    return ours(parent, false) && mkdir(base.c_str(), 0700) == 0 && ours(base, false);
}

/* $XDG_CACHE_HOME, or ~/.cache; empty when neither is an absolute path. */
std::string cache_home()
{
    const char *cache = getenv("XDG_CACHE_HOME"), *home = getenv("HOME");
    if (cache && cache[0] == '/')
        return cache;
    if (home && home[0] == '/')
        return std::string(home) + "/.cache";
    return {};
}

/* A request looks in many directories: the folder is checked once per process (for each
 * cache home it has seen), and again only while it is not there. */
std::mutex store_lock;
std::string known_base, known_dir;

/* The folder, made on the first save; empty when there is no usable one. */
std::string store_dir(bool create)
{
    std::string base = cache_home();
    if (base.empty())
        return base;
    std::lock_guard<std::mutex> guard(store_lock);
    if (base == known_base && !known_dir.empty())
        return known_dir;
    std::string kelp = base + "/kelp", dir = kelp + "/listings";
    if (create && ours(base, true))
    {
        mkdir(kelp.c_str(), 0700);
        mkdir(dir.c_str(), 0700);
    }
    known_base = base;
    known_dir = private_dir(kelp) && private_dir(dir) ? dir : std::string();
    return known_dir;
}

/* FNV-1a: the name need not be secret, the path in the file decides. */
std::string store_file(const std::string &folder, const std::string &dir)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : dir)
        h = (h ^ c) * 0x100000001b3ull;
    char name[24];
    snprintf(name, sizeof(name), "/%016llx", (unsigned long long)h);
    return folder + name;
}

bool matches(const store_header &h, const struct stat &st)
{
    return h.dev == (uint64_t)st.st_dev && h.ino == (uint64_t)st.st_ino &&
           h.mtime_sec == (int64_t)st.st_mtim.tv_sec &&
           h.mtime_nsec == (int64_t)st.st_mtim.tv_nsec &&
           h.ctime_sec == (int64_t)st.st_ctim.tv_sec && h.ctime_nsec == (int64_t)st.st_ctim.tv_nsec;
}

bool read_all(int fd, std::string &out, size_t size)
{
    out.resize(size);
    size_t done = 0;
    while (done < size)
    {
        ssize_t got = read(fd, &out[done], size - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += (size_t)got;
    }
    return true;
}

bool write_all(int fd, const void *data, size_t size)
{
    const char *p = static_cast<const char *>(data);
    while (size)
    {
        ssize_t put = write(fd, p, size);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        p += put;
        size -= (size_t)put;
    }
    return true;
}

} // namespace

std::shared_ptr<directory_listing> load_saved_listing(const std::string &dir, const struct stat &st)
{
    int saved_errno = errno;
    std::shared_ptr<directory_listing> listing;
    std::string folder = store_dir(false);
    descriptor saved{folder.empty()
                         ? -1
                         : open(store_file(folder, dir).c_str(),
                                O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY)};
    int fd = saved.fd;
    struct stat file;
    std::string content;
    if (fd >= 0 && fstat(fd, &file) == 0 && S_ISREG(file.st_mode) && file.st_uid == geteuid() &&
        !(file.st_mode & (S_IWGRP | S_IWOTH)) && file.st_size >= (off_t)sizeof(store_header) &&
        (size_t)file.st_size <= max_store_file && read_all(fd, content, (size_t)file.st_size))
    {
        store_header h;
        memcpy(&h, content.data(), sizeof(h));
        size_t rest = content.size() - sizeof(h);
        if (!memcmp(h.magic, magic, sizeof(magic)) && matches(h, st) && h.path_size <= rest &&
            h.blob_size == rest - h.path_size &&
            content.compare(sizeof(h), h.path_size, dir) == 0 &&
            (h.blob_size == 0 || content.back() == '\0'))
        {
            listing = std::make_shared<directory_listing>();
            listing->blob.reserve(h.blob_size);
            const char *p = content.data() + sizeof(h) + h.path_size, *end = p + h.blob_size;
            while (p < end)
            {
                size_t len = strlen(p); /* the last name ends in a NUL, checked above */
                if (len)
                    listing->add(p, len);
                p += len + 1;
            }
        }
    }
    errno = saved_errno;
    return listing;
}

void save_listing(const std::string &dir, const struct stat &st, const directory_listing &listing)
{
    int saved_errno = errno;
    std::string folder = store_dir(true);
    if (!folder.empty())
    {
        store_header h{};
        memcpy(h.magic, magic, sizeof(magic));
        h.dev = (uint64_t)st.st_dev;
        h.ino = (uint64_t)st.st_ino;
        h.mtime_sec = (int64_t)st.st_mtim.tv_sec;
        h.mtime_nsec = (int64_t)st.st_mtim.tv_nsec;
        h.ctime_sec = (int64_t)st.st_ctim.tv_sec;
        h.ctime_nsec = (int64_t)st.st_ctim.tv_nsec;
        h.path_size = dir.size();
        h.blob_size = listing.blob.size();
        std::string path = store_file(folder, dir);
        std::string temp = path + "." + std::to_string(getpid());
        int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0)
        {
            bool ok = write_all(fd, &h, sizeof(h)) && write_all(fd, dir.data(), dir.size()) &&
                      write_all(fd, listing.blob.data(), listing.blob.size());
            ok = close(fd) == 0 && ok;
            if (!ok || rename(temp.c_str(), path.c_str()) != 0)
                unlink(temp.c_str());
        }
    }
    errno = saved_errno;
}

} // namespace kelp::posix
