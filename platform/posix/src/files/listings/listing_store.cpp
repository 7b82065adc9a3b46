/*
 * Directory listings kept across processes. A bare program name makes every request list the
 * PATH directories where the exact spelling misses, and listing /usr/bin costs the kernel
 * about as much as starting a program; the names seldom change between two requests.
 *
 * Each listing is a file in $XDG_CACHE_HOME/kelp/listings (~/.cache when unset), named by a
 * hash of the directory's path, holding that path, the directory's device, inode,
 * modification and change times when it was scanned, and the listing's arrays as a scan
 * makes them (names, starts, keys, hash table), so that a later process reads the file and
 * searches it in place. It serves only while all of these still match: any entry added,
 * removed or renamed moves the modification time, and the change time cannot be set back by
 * hand. A listing is saved only from a scan of a directory left alone for the 2 s step of the
 * coarsest file times (the caller's test).
 *
 * That rule holds only where the directory's own times move with every change of its
 * entries, as on the local file systems listed in saved_listings_hold. An overlay's merged
 * directory keeps its times while a lower layer changes below it, and network and FUSE file
 * systems need not update them at all or may cache them: there every process scans.
 *
 * The folder must be the user's own (open_cache_folder, files/cache_folder.cpp), and a file in
 * it is used only when it is a regular file of that user that no one else may write to. A file
 * whose header, sizes, path or end do not hold is ignored; its entries are not read through
 * here but checked by each lookup as it reads them, since one start of a program would
 * otherwise touch every page of the /usr/bin listing. Files are replaced by rename, so a reader
 * never sees half of one. Every failure here only means a scan.
 */
#include "files/files.h"
#include "files/listings/listings.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <new>

namespace kelp::posix
{
namespace
{

constexpr char magic[8] = {'K', 'E', 'L', 'P', 'L', 'S', 'T', '2'};
/* Larger files are not read: no directory has that many names worth keeping. */
constexpr size_t max_store_file = 16 << 20;

/* The file: this header, the path, starts[count], keys[count], table[table_size], and the
 * names last, so that the file ends with the NUL of the last name. */
struct store_header
{
    char magic[8];
    uint64_t dev, ino;
    int64_t mtime_sec, mtime_nsec, ctime_sec, ctime_nsec;
    uint64_t path_size, count, table_size, names_size;
};

/* A request looks in many directories: the folder is opened once per process (for each
 * cache home it has seen) and held, and looked for again only while it is not there. */
std::mutex store_lock;
std::string known_base;
int known_folder = -1;

/* The folder's descriptor, the folder made on the first save; -1 when there is no usable
 * one. */
int store_folder(bool create)
{
    std::string base = user_cache_home();
    if (base.empty())
        return -1;
    std::lock_guard<std::mutex> guard(store_lock);
    if (base == known_base && known_folder >= 0)
        return known_folder;
    int folder = open_cache_folder(base, "listings", create);
    if (known_folder >= 0)
        close(known_folder);
    known_base = base;
    known_folder = folder;
    return folder;
}

/* FNV-1a: the name need not be secret, the path in the file decides. */
std::string store_file(const std::string &dir)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : dir)
        h = (h ^ c) * 0x100000001b3ull;
    std::string name(16, '0');
    for (int i = 15; i >= 0; i--, h >>= 4)
        name[(size_t)i] = "0123456789abcdef"[h & 15];
    return name;
}

bool matches(const store_header &h, const struct stat &st)
{
    return h.dev == (uint64_t)st.st_dev && h.ino == (uint64_t)st.st_ino &&
           h.mtime_sec == (int64_t)st.st_mtim.tv_sec &&
           h.mtime_nsec == (int64_t)st.st_mtim.tv_nsec &&
           h.ctime_sec == (int64_t)st.st_ctim.tv_sec && h.ctime_nsec == (int64_t)st.st_ctim.tv_nsec;
}

/*
 * The size bytes of the file, or nullptr when it has fewer or no memory is left for them. The
 * file is read, not mapped: a mapping costs two calls more, a fault for each page it touches
 * and the unmapping, which measured three times the read of a small listing and twice that of
 * a /usr/bin of 5,000 names, and a scan would hold as much memory as the read.
 */
std::shared_ptr<const void> read_contents(int fd, size_t size)
{
    std::shared_ptr<char> buffer(new (std::nothrow) char[size], std::default_delete<char[]>());
    if (!buffer)
        return nullptr;
    for (size_t got = 0; got < size;)
    {
        ssize_t n = pread(fd, buffer.get() + got, size - got, (off_t)got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return nullptr;
        got += (size_t)n;
    }
    return buffer;
}

} // namespace

/*
 * The local file systems whose directory times move with every change of an entry: ext2, 3
 * and 4, xfs, btrfs, f2fs, tmpfs, and FAT and exFAT (whose coarse steps the 2 s rule covers).
 * Anything else, overlay, NFS, SMB, FUSE and the rest, is not trusted.
 */
bool saved_listings_hold(const std::string &dir)
{
    static const unsigned long trusted[] = {
        0xef53,     /* ext2, ext3, ext4 */
        0x58465342, /* xfs */
        0x9123683e, /* btrfs */
        0xf2f52010, /* f2fs */
        0x01021994, /* tmpfs */
        0x4d44,     /* FAT */
        0x2011bab0, /* exFAT */
    };
    int saved_errno = errno;
    struct statfs fs;
    bool ok = statfs(dir.c_str(), &fs) == 0;
    errno = saved_errno;
    if (!ok)
        return false;
    for (unsigned long type : trusted)
        if ((unsigned long)fs.f_type == type)
            return true;
    return false;
}

std::shared_ptr<const directory_listing> load_saved_listing(const std::string &dir,
                                                            const struct stat &st)
{
    int saved_errno = errno;
    std::shared_ptr<directory_listing> listing;
    int folder = store_folder(false);
    descriptor saved{folder < 0
                         ? -1
                         : openat(folder, store_file(dir).c_str(),
                                  O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY)};
    struct stat file;
    std::shared_ptr<const void> contents;
    size_t size = 0;
    if (saved.fd >= 0 && fstat(saved.fd, &file) == 0 && S_ISREG(file.st_mode) &&
        file.st_uid == geteuid() && !(file.st_mode & (S_IWGRP | S_IWOTH)) &&
        file.st_size > (off_t)sizeof(store_header) && (size_t)file.st_size <= max_store_file)
    {
        size = (size_t)file.st_size;
        contents = read_contents(saved.fd, size);
    }
    if (contents)
    {
        const char *bytes = static_cast<const char *>(contents.get());
        store_header h;
        memcpy(&h, bytes, sizeof(h));
        size_t rest = size - sizeof(h);
        /* Each size is bounded before the sum of them is taken, so that none can wrap. */
        bool fits = h.path_size <= rest && h.count <= rest / 8 && h.table_size <= rest / 4 &&
                    h.names_size <= rest && (h.path_size % 4) == 0 &&
                    h.path_size + 8 * h.count + 4 * h.table_size + h.names_size == rest;
        if (!memcmp(h.magic, magic, sizeof(magic)) && matches(h, st) && fits &&
            h.table_size >= 16 && (h.table_size & (h.table_size - 1)) == 0 &&
            h.path_size == (dir.size() + 3) / 4 * 4 &&
            memcmp(bytes + sizeof(h), dir.data(), dir.size()) == 0 &&
            std::all_of(bytes + sizeof(h) + dir.size(), bytes + sizeof(h) + h.path_size,
                        [](char c) { return c == 0; }) &&
            (h.names_size ? bytes[size - 1] == '\0' : h.count == 0))
        {
            auto l = std::make_shared<directory_listing>();
            const char *arrays = bytes + sizeof(h) + h.path_size;
            l->count = (size_t)h.count;
            l->starts = reinterpret_cast<const uint32_t *>(arrays);
            l->keys = l->starts + h.count;
            l->table = l->keys + h.count;
            l->table_size = (uint32_t)h.table_size;
            l->names = reinterpret_cast<const char *>(l->table + h.table_size);
            l->names_size = (size_t)h.names_size;
            l->contents = std::move(contents);
            listing = std::move(l);
        }
    }
    errno = saved_errno;
    return listing;
}

void save_listing(const std::string &dir, const struct stat &st, const directory_listing &listing)
{
    int saved_errno = errno;
    int folder = store_folder(true);
    if (folder >= 0 && listing.table_size)
    {
        store_header h{};
        memcpy(h.magic, magic, sizeof(magic));
        h.dev = (uint64_t)st.st_dev;
        h.ino = (uint64_t)st.st_ino;
        h.mtime_sec = (int64_t)st.st_mtim.tv_sec;
        h.mtime_nsec = (int64_t)st.st_mtim.tv_nsec;
        h.ctime_sec = (int64_t)st.st_ctim.tv_sec;
        h.ctime_nsec = (int64_t)st.st_ctim.tv_nsec;
        /* The path is padded with NULs to keep the arrays after it aligned. */
        std::string path = dir;
        path.resize((dir.size() + 3) / 4 * 4, '\0');
        h.path_size = path.size();
        h.count = listing.count;
        h.table_size = listing.table_size;
        h.names_size = listing.names_size;
        std::string name = store_file(dir);
        std::string temp = name + "." + std::to_string(getpid());
        int fd = openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                        0600);
        if (fd >= 0)
        {
            bool ok = !write_all(fd, &h, sizeof(h)) && !write_all(fd, path.data(), path.size()) &&
                      !write_all(fd, listing.starts, 4 * listing.count) &&
                      !write_all(fd, listing.keys, 4 * listing.count) &&
                      !write_all(fd, listing.table, 4 * (size_t)listing.table_size) &&
                      !write_all(fd, listing.names, listing.names_size);
            ok = close(fd) == 0 && ok;
            if (!ok || renameat(folder, temp.c_str(), folder, name.c_str()) != 0)
                unlinkat(folder, temp.c_str(), 0);
        }
    }
    errno = saved_errno;
}

} // namespace kelp::posix
