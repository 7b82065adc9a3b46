/*
 * Directory listings kept across processes. A bare program name makes every request list the
 * PATH directories where the exact spelling misses, and listing /usr/bin costs the kernel
 * about as much as starting a program; the names seldom change between two requests.
 *
 * A listing is an entry of the store (files/cache_store.h) in $XDG_CACHE_HOME/kelp/listings
 * (~/.cache when unset): its key is the directory's path, its one dependency the directory's
 * stamp when it was scanned, and its payload the listing's arrays as a scan makes them (a
 * small header of their sizes, then starts, keys, hash table and names), so that a later
 * process searches them where they lie in the bytes read. A listing serves only while the
 * directory still has that stamp. It is saved only from a scan of a directory left alone for
 * the 2 s step of the coarsest file times (the caller's test).
 *
 * The directories of the Unix PATH share one file, "path": every program search walks all of
 * them, and one file read once per process costs less than a file per directory (a file of
 * its own costs four system calls). It keeps the directories of several PATHs of any length
 * (two shells taking turns keep theirs), the oldest saved leaving first once there are too
 * many. Any other directory has a file of its own, named by a hash of its path. Each write of
 * the PATH file rewrites every directory it holds, so the listings a run saves are written
 * together at the end of the run (or before the store moves to another cache home), and serve
 * the run from memory until then: a new PATH of 500 directories costs one write, not 500. A
 * run whose directories did not change writes nothing.
 *
 * That rule holds only where the directory's own times move with every change of its
 * entries, as on the local file systems listed in saved_listings_hold. An overlay's merged
 * directory keeps its times while a lower layer changes below it, and network and FUSE file
 * systems need not update them at all or may cache them: there every process scans.
 *
 * A payload whose sizes do not add up is ignored; its arrays are not read through here but
 * checked by each lookup as it reads them. Every failure here only means a scan.
 */
#include "files/cache_store.h"
#include "files/files.h"
#include "files/listings/listings.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace kelp::posix
{
namespace
{

constexpr char path_file_name[] = "path";
/* The PATH file keeps this many directories at most: the PATHs of a few shells, each as long
 * as real ones grow, at about 200 bytes for a directory of a few names. */
constexpr size_t max_path_entries = 4096;

/* The payload: this header, then starts[count], keys[count], table[table_size], names. */
struct payload_header
{
    uint32_t count, table_size, names_size, unused;
};

/* A request looks in many directories: the folder is opened once per process (for each cache
 * home it has seen) and held, and looked for again only while it is not there. The PATH file
 * is read once for the same cache home, and after a save is the file as written. */
std::mutex store_lock;
std::string known_base;
int known_folder = -1;
bool path_file_known = false;
store_file path_file;

/* A listing saved by this run and not yet written, with the stamp it was made for and its
 * place among the run's saves (the PATH file keeps them in that order). */
struct unwritten_listing
{
    directory_stamp stamp;
    std::shared_ptr<const directory_listing> listing;
    size_t order;
};
/* Those of known_folder. */
std::unordered_map<std::string, unwritten_listing> unwritten;
size_t unwritten_saves = 0;

void write_unwritten();

/*
 * The folder's descriptor, the folder made on the first save; -1 when there is no usable
 * one. The caller holds store_lock. A search asks for it for each directory: while getenv
 * gives the same strings for XDG_CACHE_HOME and HOME, the cache home is the one known (a
 * value changed in place behind getenv's back at most keeps the folder of the value before,
 * which was the user's, and the key and stamp decide what is read there).
 */
int store_folder(bool create)
{
    static const char *known_cache = nullptr, *known_home = nullptr;
    const char *cache = getenv("XDG_CACHE_HOME"), *home = getenv("HOME");
    if (known_folder >= 0 && cache == known_cache && home == known_home)
        return known_folder;
    known_cache = cache;
    known_home = home;
    std::string base = user_cache_home();
    if (base.empty())
        return -1;
    if (base == known_base && known_folder >= 0)
        return known_folder;
    write_unwritten(); /* to the folder they were saved for */
    int folder = open_cache_folder(base, "listings", create);
    if (known_folder >= 0)
        close(known_folder);
    if (base != known_base)
    {
        path_file_known = false;
        path_file = store_file();
    }
    known_base = base;
    known_folder = folder;
    return folder;
}

/*
 * Calls f with each entry of the Unix PATH as written there less any trailing slashes, until it
 * returns true: whether it did. An entry spelled another way ("/usr//bin") names the same
 * directory, which then keeps a file of its own: slower, never wrong.
 */
template <typename F> bool any_path_entry(F f)
{
    const char *path = getenv("PATH");
    if (!path)
        return false;
    for (std::string_view rest(path);;)
    {
        size_t colon = rest.find(':');
        std::string_view entry = rest.substr(0, colon);
        while (entry.size() > 1 && entry.back() == '/')
            entry.remove_suffix(1);
        if (f(entry))
            return true;
        if (colon == std::string_view::npos)
            return false;
        rest.remove_prefix(colon + 1);
    }
}

/* Whether dir is an entry of the Unix PATH. Asked once per run that reads. */
bool on_search_path(const std::string &dir)
{
    return !dir.empty() && any_path_entry([&](std::string_view entry) { return entry == dir; });
}

/* The listing in the entry, when the entry is still that of the directory of st. */
std::shared_ptr<const directory_listing> listing_of(const store_entry &e, const struct stat &st)
{
    payload_header h;
    if (e.dependencies() != 1 || e.stamp(0) != stamp_of(st) || e.payload.size() < sizeof(h))
        return nullptr;
    memcpy(&h, e.payload.data(), sizeof(h));
    /* Each size is bounded before the sum of them is taken, so that none can wrap. */
    const size_t rest = e.payload.size() - sizeof(h);
    if (h.count > rest / 8 || h.table_size > rest / 4 || h.names_size > rest ||
        8 * (uint64_t)h.count + 4 * (uint64_t)h.table_size + h.names_size != rest ||
        h.table_size < 16 || (h.table_size & (h.table_size - 1)) != 0)
        return nullptr;
    const char *arrays = e.payload.data() + sizeof(h);
    auto l = std::make_shared<directory_listing>();
    l->count = h.count;
    l->starts = reinterpret_cast<const uint32_t *>(arrays);
    l->keys = l->starts + h.count;
    l->table = l->keys + h.count;
    l->table_size = h.table_size;
    l->names = reinterpret_cast<const char *>(l->table + h.table_size);
    l->names_size = h.names_size;
    if (h.names_size ? l->names[h.names_size - 1] != '\0' : h.count != 0)
        return nullptr;
    l->contents = e.contents;
    return l;
}

/* The listing this run saved for dir and has not written yet, while dir is still the directory
 * of st. The caller holds store_lock. */
std::shared_ptr<const directory_listing> unwritten_listing_of(const std::string &dir,
                                                              const struct stat &st)
{
    if (unwritten.empty())
        return nullptr;
    auto found = unwritten.find(dir);
    return found != unwritten.end() && found->second.stamp == stamp_of(st) ? found->second.listing
                                                                           : nullptr;
}

/* The listing of dir in the PATH file. The caller holds store_lock, with the folder open. */
std::shared_ptr<const directory_listing> listing_in_path_file(const std::string &dir,
                                                              const struct stat &st)
{
    if (!path_file_known)
    {
        path_file = store_file::read(known_folder, path_file_name);
        path_file_known = true;
    }
    store_entry e;
    return path_file.find(dir, e) ? listing_of(e, st) : nullptr;
}

/* The listing of dir in its own file. The caller holds store_lock, with the folder open. */
std::shared_ptr<const directory_listing> listing_in_own_file(int folder, const std::string &dir,
                                                             const struct stat &st)
{
    store_entry e;
    return store_file::read(folder, store_file_name(dir).c_str()).find(dir, e) ? listing_of(e, st)
                                                                               : nullptr;
}

/* The payload of a listing. */
std::string payload_of(const directory_listing &listing)
{
    payload_header h{(uint32_t)listing.count, listing.table_size, (uint32_t)listing.names_size, 0};
    std::string payload(reinterpret_cast<const char *>(&h), sizeof(h));
    payload.append(reinterpret_cast<const char *>(listing.starts), 4 * listing.count);
    payload.append(reinterpret_cast<const char *>(listing.keys), 4 * listing.count);
    payload.append(reinterpret_cast<const char *>(listing.table), 4 * (size_t)listing.table_size);
    payload.append(listing.names, listing.names_size);
    return payload;
}

/*
 * Writes the run's unwritten listings to known_folder: those of PATH directories to the PATH
 * file at once, in the order they were saved (as many as it keeps, the first ones first: they
 * are the directories a search meets first), any other to a file of its own. The caller holds
 * store_lock.
 */
void write_unwritten()
{
    if (unwritten.empty())
        return;
    std::unordered_set<std::string_view> on_path;
    any_path_entry(
        [&](std::string_view entry)
        {
            on_path.insert(entry);
            return false;
        });
    std::vector<std::pair<const std::string *, const unwritten_listing *>> saved;
    saved.reserve(unwritten.size());
    for (const auto &u : unwritten)
        saved.emplace_back(&u.first, &u.second);
    std::sort(saved.begin(), saved.end(),
              [](const auto &a, const auto &b) { return a.second->order < b.second->order; });
    std::vector<std::string> payloads;
    std::vector<new_entry> entries;
    payloads.reserve(saved.size());
    for (const auto &[dir, u] : saved)
    {
        payloads.push_back(payload_of(*u->listing));
        new_entry entry{*dir, {{"", u->stamp}}, payloads.back()};
        if (!on_path.count(*dir))
            save_entries(known_folder, store_file_name(*dir).c_str(), {entry}, 1);
        else if (entries.size() < max_path_entries)
            entries.push_back(std::move(entry));
    }
    if (!entries.empty() &&
        save_entries(known_folder, path_file_name, entries, max_path_entries, &path_file))
        path_file_known = true;
    unwritten.clear();
}

/* ExitProcess's step: a run short of memory at its end leaves the listings unwritten. */
void write_unwritten_at_exit()
{
    try
    {
        std::lock_guard<std::mutex> guard(store_lock);
        write_unwritten();
    }
    catch (const std::bad_alloc &)
    {
    }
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

std::shared_ptr<const directory_listing> load_path_listing(const std::string &dir,
                                                           const struct stat &st)
{
    int saved_errno = errno;
    std::shared_ptr<const directory_listing> listing;
    {
        /* Once the file is read, any directory is looked for in it: a search asks for each of
         * its directories, and a miss there costs less than asking whether dir is on PATH. A
         * listing found in the file read serves whatever the cache home is now, as its key and
         * stamp decide; only a miss asks for the folder again (getenv, twice), which may be
         * another by now. */
        std::lock_guard<std::mutex> guard(store_lock);
        store_entry e;
        if (path_file_known && path_file.find(dir, e))
            listing = listing_of(e, st);
        if (!listing)
            listing = unwritten_listing_of(dir, st);
        if (!listing && store_folder(false) >= 0 && (path_file_known || on_search_path(dir)))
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
            listing = unwritten_listing_of(dir, st);
        if (folder >= 0 && !listing && (path_file_known || on_search_path(dir)))
            listing = listing_in_path_file(dir, st);
        if (folder >= 0 && !listing && !on_search_path(dir))
            listing = listing_in_own_file(folder, dir, st);
    }
    errno = saved_errno;
    return listing;
}

void save_listing(const std::string &dir, const struct stat &st,
                  const std::shared_ptr<const directory_listing> &listing)
{
    int saved_errno = errno;
    std::lock_guard<std::mutex> guard(store_lock);
    int folder = store_folder(true);
    if (folder >= 0 && listing->table_size && listing->count <= UINT32_MAX &&
        listing->names_size <= UINT32_MAX)
    {
        unwritten[dir] = {stamp_of(st), listing, unwritten_saves++};
        save_at_exit = write_unwritten_at_exit;
    }
    errno = saved_errno;
}

void write_saved_listings()
{
    std::lock_guard<std::mutex> guard(store_lock);
    write_unwritten();
}

} // namespace kelp::posix
