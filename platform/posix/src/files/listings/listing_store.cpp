/*
 * Directory listings kept across processes. A bare program name makes every request list the
 * PATH directories where the exact spelling misses, and listing /usr/bin costs the kernel
 * about as much as starting a program; the names seldom change between two requests.
 *
 * A listing is kept as a record in $XDG_CACHE_HOME/kelp/listings (~/.cache when unset),
 * holding the directory's path, its device, inode, modification and change times when it was
 * scanned, and the listing's arrays as a scan makes them (names, starts, keys, hash table), so
 * that a later process searches the record where it lies. A record serves only while all of
 * these still match: any entry added, removed or renamed moves the modification time, and the
 * change time cannot be set back by hand. A listing is saved only from a scan of a directory
 * left alone for the 2 s step of the coarsest file times (the caller's test).
 *
 * The directories of the Unix PATH share one file, "path": every program search walks all of
 * them, and one file opened and mapped once per process costs less than a file per directory
 * (a file of its own costs four system calls and the faults of reading it). The records follow
 * one another in the order they were saved, and the oldest leave first once there are too
 * many. Any other directory has a file of its own, named by a hash of its path and holding its
 * one record.
 *
 * That rule holds only where the directory's own times move with every change of its
 * entries, as on the local file systems listed in saved_listings_hold. An overlay's merged
 * directory keeps its times while a lower layer changes below it, and network and FUSE file
 * systems need not update them at all or may cache them: there every process scans.
 *
 * The folder must be the user's own (open_cache_folder, files/cache_folder.cpp), and a file in
 * it is used only when it is a regular file of that user that no one else may write to. A
 * record whose header, sizes, path or end do not hold is ignored; its entries are not read
 * through here but checked by each lookup as it reads them, since one start of a program would
 * otherwise touch every page of the /usr/bin listing. Files are replaced by rename, never
 * written in place, so a reader never sees half of one and a mapping stays whole. Every failure
 * here only means a scan.
 */
#include "files/files.h"
#include "files/listings/listings.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

namespace kelp::posix
{
namespace
{

constexpr char magic[8] = {'K', 'E', 'L', 'P', 'L', 'S', 'T', '2'};
/* Larger files are not read: no directory has that many names worth keeping. */
constexpr size_t max_store_file = 16 << 20;
/* The PATH file keeps the records of this many directories at most: a few PATHs' worth. */
constexpr size_t max_path_records = 64;
constexpr char path_file[] = "path";

/* A record: this header, the path, starts[count], keys[count], table[table_size], and the
 * names last, so that a file of one record ends with the NUL of the last name. In the PATH
 * file each record begins at a multiple of 4 bytes, which keeps its arrays aligned. */
struct store_header
{
    char magic[8];
    uint64_t dev, ino;
    int64_t mtime_sec, mtime_nsec, ctime_sec, ctime_nsec;
    uint64_t path_size, count, table_size, names_size;
};

size_t padded(size_t size)
{
    return (size + 3) / 4 * 4;
}

/* A request looks in many directories: the folder is opened once per process (for each
 * cache home it has seen) and held, and looked for again only while it is not there. The
 * PATH file is mapped once for the same cache home. */
std::mutex store_lock;
std::string known_base;
int known_folder = -1;
uid_t known_user; /* the user the folder was checked for, who must own its files */
bool path_file_known = false;
std::shared_ptr<const void> path_contents;
size_t path_size = 0;
/* Where each whole record of the mapped PATH file begins, its size and the length of its path
 * up to the padding, for the records read so far: a search asks for every PATH directory, and
 * a lookup then compares paths alone instead of reading every header before its record. The
 * headers are read only as far as a lookup needs, so that the pages of the file that no lookup
 * wants are never touched. */
struct path_record
{
    size_t at, size, path_length;
};
std::vector<path_record> path_records;
size_t path_read = 0; /* where the first record not yet read begins */

void forget_path_file()
{
    path_file_known = false;
    path_contents.reset();
    path_records.clear();
    path_read = 0;
}

/* The folder's descriptor, the folder made on the first save; -1 when there is no usable
 * one. The caller holds store_lock. */
int store_folder(bool create)
{
    std::string base = user_cache_home();
    if (base.empty())
        return -1;
    if (base == known_base && known_folder >= 0)
        return known_folder;
    int folder = open_cache_folder(base, "listings", create);
    if (known_folder >= 0)
        close(known_folder);
    if (base != known_base)
        forget_path_file();
    known_base = base;
    known_folder = folder;
    known_user = geteuid();
    return folder;
}

/*
 * Whether dir is an entry of the Unix PATH, as written there less any trailing slashes. An
 * entry spelled another way ("/usr//bin") names the same directory, which then keeps a file
 * of its own: slower, never wrong.
 */
bool on_search_path(const std::string &dir)
{
    const char *path = getenv("PATH");
    if (!path || dir.empty())
        return false;
    std::string_view rest(path), wanted(dir);
    for (;;)
    {
        size_t colon = rest.find(':');
        std::string_view entry = rest.substr(0, colon);
        while (entry.size() > 1 && entry.back() == '/')
            entry.remove_suffix(1);
        if (entry == wanted)
            return true;
        if (colon == std::string_view::npos)
            return false;
        rest.remove_prefix(colon + 1);
    }
}

/* Whether a file of the store may be believed: a regular file of ours that no one else may
 * write, of a size worth reading. The caller holds store_lock, with the folder open. */
bool trusted_file(int fd, size_t &size)
{
    struct stat file;
    if (fd < 0 || stat_descriptor(fd, &file) != 0 || !S_ISREG(file.st_mode) ||
        file.st_uid != known_user || (file.st_mode & (S_IWGRP | S_IWOTH)) ||
        file.st_size <= (off_t)sizeof(store_header) || (size_t)file.st_size > max_store_file)
        return false;
    size = (size_t)file.st_size;
    return true;
}

int open_store_file(int folder, const char *name)
{
    return folder < 0
               ? -1
               : openat(folder, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
}

/*
 * The size bytes of the file, or nullptr when it has fewer or no memory is left for them. A
 * file of one directory is read, not mapped: a mapping costs two calls more, a fault for each
 * page it touches and the unmapping, which measured three times the read of a small listing.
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

/*
 * The PATH file holds /usr/bin and its neighbours, tens of kilobytes of which a search touches
 * a few pages: mapped, a fault brings in up to 16 neighbouring pages from the page cache,
 * where a read would first touch each page of a fresh buffer and then copy all of them.
 */
std::shared_ptr<const void> map_contents(int fd, size_t size)
{
    void *at = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (at == MAP_FAILED)
        return nullptr;
    return std::shared_ptr<const void>(at, [size](const void *p) { munmap((void *)p, size); });
}

/* The size of the record that begins at bytes, or 0 when no whole record begins there. Each
 * size is bounded before the sum of them is taken, so that none can wrap. */
size_t record_size(const char *bytes, size_t avail, store_header &h)
{
    if (avail <= sizeof(h))
        return 0;
    memcpy(&h, bytes, sizeof(h));
    size_t rest = avail - sizeof(h);
    if (memcmp(h.magic, magic, sizeof(magic)) != 0 || h.path_size > rest || h.count > rest / 8 ||
        h.table_size > rest / 4 || h.names_size > rest || (h.path_size % 4) != 0)
        return 0;
    uint64_t body = h.path_size + 8 * h.count + 4 * h.table_size + h.names_size;
    return body <= rest ? sizeof(h) + (size_t)body : 0;
}

bool holds_path(const char *record, const store_header &h, const std::string &dir)
{
    const char *path = record + sizeof(h);
    return h.path_size == padded(dir.size()) && memcmp(path, dir.data(), dir.size()) == 0 &&
           std::all_of(path + dir.size(), path + h.path_size, [](char c) { return c == 0; });
}

bool matches(const store_header &h, const struct stat &st)
{
    return h.dev == (uint64_t)st.st_dev && h.ino == (uint64_t)st.st_ino &&
           h.mtime_sec == (int64_t)st.st_mtim.tv_sec &&
           h.mtime_nsec == (int64_t)st.st_mtim.tv_nsec &&
           h.ctime_sec == (int64_t)st.st_ctim.tv_sec && h.ctime_nsec == (int64_t)st.st_ctim.tv_nsec;
}

/* The listing of the record of `size` bytes at `record` (of `contents`), when it is dir's
 * while dir is still the directory of st. */
std::shared_ptr<const directory_listing>
record_listing(const std::shared_ptr<const void> &contents, const char *record, size_t size,
               const store_header &h, const std::string &dir, const struct stat &st)
{
    if (!matches(h, st) || h.table_size < 16 || (h.table_size & (h.table_size - 1)) != 0 ||
        !holds_path(record, h, dir) || (h.names_size ? record[size - 1] != '\0' : h.count != 0))
        return nullptr;
    auto l = std::make_shared<directory_listing>();
    const char *arrays = record + sizeof(h) + h.path_size;
    l->count = (size_t)h.count;
    l->starts = reinterpret_cast<const uint32_t *>(arrays);
    l->keys = l->starts + h.count;
    l->table = l->keys + h.count;
    l->table_size = (uint32_t)h.table_size;
    l->names = reinterpret_cast<const char *>(l->table + h.table_size);
    l->names_size = (size_t)h.names_size;
    l->contents = contents;
    return l;
}

/* The offset and size of each whole record in the PATH file's size bytes but dir's: the
 * records that a saving of dir keeps. */
std::vector<std::pair<size_t, size_t>> other_records(const char *bytes, size_t size,
                                                     const std::string &dir)
{
    std::vector<std::pair<size_t, size_t>> kept;
    store_header h;
    for (size_t at = 0, n; at < size && (n = record_size(bytes + at, size - at, h));
         at += padded(n))
        if (!holds_path(bytes + at, h, dir))
            kept.emplace_back(at, n);
    return kept;
}

/* The contents of the PATH file, mapped on the first call for this cache home. The caller
 * holds store_lock, with the folder open. */
void load_path_file()
{
    if (path_file_known)
        return;
    path_file_known = true;
    descriptor file{open_store_file(known_folder, path_file)};
    if (trusted_file(file.fd, path_size))
        path_contents = map_contents(file.fd, path_size);
}

/* The next record of the mapped PATH file read into path_records, or false at its end (or at a
 * damaged record, which hides those after it). The caller holds store_lock. */
bool read_path_record()
{
    const char *bytes = static_cast<const char *>(path_contents.get());
    store_header h;
    size_t n = path_read < path_size ? record_size(bytes + path_read, path_size - path_read, h) : 0;
    if (!n)
        return false;
    const char *path = bytes + path_read + sizeof(h);
    const void *end = memchr(path, '\0', (size_t)h.path_size);
    path_records.push_back(
        {path_read, n,
         end ? (size_t)(static_cast<const char *>(end) - path) : (size_t)h.path_size});
    path_read += padded(n);
    return true;
}

/* A record of the listing of dir with the stat st. */
std::string make_record(const std::string &dir, const struct stat &st,
                        const directory_listing &listing)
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
    h.path_size = padded(dir.size());
    h.count = listing.count;
    h.table_size = listing.table_size;
    h.names_size = listing.names_size;
    std::string record(reinterpret_cast<const char *>(&h), sizeof(h));
    record += dir;
    record.resize(sizeof(h) + h.path_size, '\0');
    record.append(reinterpret_cast<const char *>(listing.starts), 4 * listing.count);
    record.append(reinterpret_cast<const char *>(listing.keys), 4 * listing.count);
    record.append(reinterpret_cast<const char *>(listing.table), 4 * (size_t)listing.table_size);
    record.append(listing.names, listing.names_size);
    return record;
}

/*
 * The PATH file with the record of dir replaced by `record`: the other records as the file
 * holds them now (another process may have saved some since this one mapped it), the new one
 * last, and the oldest dropped while there are too many or the file would grow too large.
 */
void save_in_path_file(int folder, const std::string &dir, const std::string &record)
{
    descriptor file{open_store_file(folder, path_file)};
    size_t size = 0;
    std::shared_ptr<const void> contents;
    if (trusted_file(file.fd, size))
        contents = read_contents(file.fd, size);
    std::vector<std::pair<size_t, size_t>> kept;
    if (contents)
        kept = other_records(static_cast<const char *>(contents.get()), size, dir);
    size_t total = record.size(), first = 0;
    for (const auto &k : kept)
        total += padded(k.second);
    while (first < kept.size() &&
           (kept.size() - first + 1 > max_path_records || total > max_store_file))
        total -= padded(kept[first++].second);
    if (total > max_store_file)
        return;
    std::string data;
    data.reserve(total);
    for (size_t i = first; i < kept.size(); i++)
    {
        data.append(static_cast<const char *>(contents.get()) + kept[i].first, kept[i].second);
        data.resize(padded(data.size()), '\0');
    }
    data += record;
    replace_cache_file(folder, path_file, data);
    /* The next lookup maps the file as it is now. */
    forget_path_file();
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

namespace
{

/* The listing of dir in the PATH file. The caller holds store_lock, with the folder open. */
std::shared_ptr<const directory_listing> listing_in_path_file(const std::string &dir,
                                                              const struct stat &st)
{
    load_path_file();
    if (!path_contents)
        return nullptr;
    const char *bytes = static_cast<const char *>(path_contents.get());
    for (size_t i = 0; i < path_records.size() || read_path_record(); i++)
    {
        const path_record &r = path_records[i];
        const char *record = bytes + r.at;
        store_header h;
        if (r.path_length == dir.size() && memcmp(record + sizeof(h), dir.data(), dir.size()) == 0)
        {
            memcpy(&h, record, sizeof(h));
            if (holds_path(record, h, dir))
                return record_listing(path_contents, record, r.size, h, dir, st);
        }
    }
    return nullptr;
}

/* The listing of dir in its own file. The caller holds store_lock, with the folder open. */
std::shared_ptr<const directory_listing> listing_in_own_file(int folder, const std::string &dir,
                                                             const struct stat &st)
{
    descriptor saved{open_store_file(folder, store_file_name(dir).c_str())};
    size_t size = 0;
    std::shared_ptr<const void> contents;
    if (trusted_file(saved.fd, size))
        contents = read_contents(saved.fd, size);
    store_header h;
    if (!contents || record_size(static_cast<const char *>(contents.get()), size, h) != size)
        return nullptr;
    return record_listing(contents, static_cast<const char *>(contents.get()), size, h, dir, st);
}

} // namespace

std::shared_ptr<const directory_listing> load_path_listing(const std::string &dir,
                                                           const struct stat &st)
{
    int saved_errno = errno;
    std::shared_ptr<const directory_listing> listing;
    {
        std::lock_guard<std::mutex> guard(store_lock);
        if (on_search_path(dir) && store_folder(false) >= 0)
            listing = listing_in_path_file(dir, st);
    }
    errno = saved_errno;
    return listing;
}

std::shared_ptr<const directory_listing> load_saved_listing(const std::string &dir,
                                                            const struct stat &st)
{
    int saved_errno = errno;
    std::shared_ptr<const directory_listing> listing;
    {
        std::lock_guard<std::mutex> guard(store_lock);
        int folder = store_folder(false);
        if (folder >= 0)
            listing = on_search_path(dir) ? listing_in_path_file(dir, st)
                                          : listing_in_own_file(folder, dir, st);
    }
    errno = saved_errno;
    return listing;
}

void save_listing(const std::string &dir, const struct stat &st, const directory_listing &listing)
{
    int saved_errno = errno;
    std::lock_guard<std::mutex> guard(store_lock);
    int folder = store_folder(true);
    if (folder >= 0 && listing.table_size)
    {
        std::string record = make_record(dir, st, listing);
        if (on_search_path(dir))
            save_in_path_file(folder, dir, record);
        else
            replace_cache_file(folder, store_file_name(dir), record);
    }
    errno = saved_errno;
}

} // namespace kelp::posix
