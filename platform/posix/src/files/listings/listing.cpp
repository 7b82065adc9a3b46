/*
 * Directory listings for the case-insensitive name lookups and the wildcard searches.
 *
 * A program search probes the same few directories for many names, and each probe that misses
 * the exact spelling needs the directory's names. The last few listings are kept, keyed by
 * path and checked against the directory's device, inode and modification time, so that one
 * process scans a directory once while it does not change. A listing is searched through a
 * hash table of its folded names, made once per scan and saved with it.
 */
#include "files/listings/listings.h"
#include "text/text.h"

#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <time.h>
#include <wctype.h>

#include <algorithm>
#include <functional>
#include <mutex>

namespace kelp::posix
{

namespace
{

struct cached_listing
{
    std::string dir;
    size_t dir_hash; /* compared before dir: a search asks for many paths of one length */
    dev_t dev;
    ino_t ino;
    timespec mtime;
    /* Changed in the clock tick of the scan: a later change may leave the same time. */
    bool racy;
    std::shared_ptr<const directory_listing> listing; /* nullptr: a free slot */
    uint64_t used;                                    /* when last found or made */
};

/* Fixed slots, the least recently used one taken for a new listing: a search passes through
 * more PATH directories than there are slots, and nothing moves on each lookup. */
constexpr size_t cache_size = 8;
std::mutex cache_lock;
cached_listing cache[cache_size];
uint64_t cache_clock = 0;

/* The slot holding dir's listing, or nullptr. The caller holds cache_lock. */
cached_listing *slot_of(const std::string &dir, size_t dir_hash)
{
    for (cached_listing &c : cache)
        if (c.listing && c.dir_hash == dir_hash && c.dir == dir)
            return &c;
    return nullptr;
}

bool same_time(const timespec &a, const timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

/*
 * File times come from the kernel's coarse clock. A directory whose time is not older than
 * the coarse clock at the start of the scan may change again without its time moving; a
 * file system that keeps whole seconds (a zero nanosecond part) is treated the same way for
 * the second before the scan.
 */
bool is_racy(const timespec &mtime, const timespec &scan_start)
{
    if (mtime.tv_nsec == 0 && mtime.tv_sec + 1 >= scan_start.tv_sec)
        return true;
    return mtime.tv_sec > scan_start.tv_sec ||
           (mtime.tv_sec == scan_start.tv_sec && mtime.tv_nsec >= scan_start.tv_nsec);
}

DWORD scan(const std::string &dir, const struct stat &st, std::shared_ptr<directory_listing> &out)
{
    std::unique_ptr<DIR, dir_closer> d(opendir(dir.c_str()));
    if (!d)
    {
        throw_if_short(errno);
        return error_from_errno(errno);
    }
    auto listing = std::make_shared<directory_listing>();
    /* A directory's size is about that of its names on the common file systems. */
    listing->own_names.reserve((size_t)std::min<off_t>(std::max<off_t>(st.st_size, 0), 1 << 20));
    for (;;)
    {
        errno = 0; /* readdir tells its end from a failure only by errno */
        dirent *entry = readdir(d.get());
        if (!entry)
            break;
        const char *name = entry->d_name;
        if (name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2])))
            continue;
        listing->add(name, strlen(name));
    }
    if (errno)
        return error_from_errno(errno);
    listing->make_table();
    out = std::move(listing);
    return ERROR_SUCCESS;
}

/*
 * Compares the folded form of `name` with `folded`, whole or as its beginning. An ASCII byte
 * of a name is one code unit of its folded form, so the ASCII bytes are compared as they
 * come; only a name with other bytes is converted and folded.
 */
bool folds_to(std::string_view name, const std::u16string &folded, bool prefix)
{
    for (size_t i = 0; i < name.size(); i++)
    {
        unsigned char c = (unsigned char)name[i];
        if (c >= 0x80)
        {
            std::u16string whole = fold_case(from_unix(std::string(name)));
            return prefix ? whole.compare(0, folded.size(), folded) == 0 : whole == folded;
        }
        if (i == folded.size())
            return prefix;
        if ((char16_t)(c >= 'A' && c <= 'Z' ? c + 0x20 : c) != folded[i])
            return false;
    }
    return prefix ? name.size() >= folded.size() : name.size() == folded.size();
}

} // namespace

void directory_listing::add(const char *name, size_t len)
{
    unsigned char bits = 0;
    for (size_t i = 0; i < len; i++)
        bits |= (unsigned char)name[i];
    if (own_starts.empty())
    {
        /* About one name in 12 bytes of a directory's size, on the common file systems. */
        own_starts.reserve(own_names.capacity() / 12 + 1);
        own_keys.reserve(own_names.capacity() / 12 + 1);
    }
    own_starts.push_back((uint32_t)own_names.size());
    own_names.append(name, len);
    own_names.push_back('\0');
    auto first = (unsigned char)name[0];
    own_keys.push_back(bits < 0x80 && len > 0 && len < (1u << 23)
                           ? (uint32_t)len << 8 |
                                 (first >= 'A' && first <= 'Z' ? first + 0x20 : first)
                           : non_ascii);
    names = own_names.data();
    names_size = own_names.size();
    starts = own_starts.data();
    keys = own_keys.data();
    count = own_starts.size();
}

/* FNV-1a over the code units (make_table has the same for ASCII bytes). */
uint32_t folded_hash(const std::u16string &folded)
{
    uint32_t h = 2166136261u;
    for (char16_t c : folded)
        h = (h ^ c) * 16777619u;
    return h;
}

void directory_listing::make_table()
{
    uint32_t slots = 16;
    while (slots < 2 * count)
        slots *= 2;
    own_table.assign(slots, 0);
    for (size_t i = 0; i < count; i++)
    {
        const char *name = names + starts[i];
        uint32_t h = 2166136261u;
        /* An ASCII byte is one code unit of the folded form: no string made for it. */
        if (keys[i] != non_ascii)
            for (const char *p = name; *p; p++)
                h = (h ^ (char16_t)(*p >= 'A' && *p <= 'Z' ? *p + 0x20 : *p)) * 16777619u;
        else
            h = folded_hash(fold_case(from_unix(name)));
        uint32_t slot = h & (slots - 1);
        while (own_table[slot])
            slot = (slot + 1) & (slots - 1);
        own_table[slot] = (uint32_t)i + 1;
    }
    table = own_table.data();
    table_size = slots;
}

const char *directory_listing::name_at(size_t i) const
{
    return starts[i] < names_size ? names + starts[i] : nullptr;
}

std::string directory_listing::name(size_t i) const
{
    const char *name = name_at(i);
    return name ? name : "";
}

size_t directory_listing::find_folded(const std::u16string &folded) const
{
    if (!table_size)
        return std::string::npos;
    /* Names of the same folded form lie along the probe in the order of the listing, so the
     * first one met is the first one listed. The probe ends at an empty slot, or after every
     * slot in a damaged table that has none. */
    uint32_t slot = folded_hash(folded) & (table_size - 1);
    for (uint32_t probes = 0; probes < table_size && table[slot];
         probes++, slot = (slot + 1) & (table_size - 1))
    {
        size_t i = table[slot] - 1;
        const char *name = i < count ? name_at(i) : nullptr;
        if (name && folds_to(name, folded, false))
            return i;
    }
    return std::string::npos;
}

bool directory_listing::has(const std::string &name) const
{
    if (!table_size)
        return false;
    /* Every spelling of a folded form lies along the probe of its hash; that of a name of
     * ASCII bytes is taken on the bytes, as make_table does. */
    uint32_t h = 2166136261u;
    bool ascii = true;
    for (unsigned char c : name)
    {
        ascii = ascii && c < 0x80;
        h = (h ^ (char16_t)(c >= 'A' && c <= 'Z' ? c + 0x20 : c)) * 16777619u;
    }
    if (!ascii)
        h = folded_hash(fold_case(from_unix(name)));
    uint32_t slot = h & (table_size - 1);
    for (uint32_t probes = 0; probes < table_size && table[slot];
         probes++, slot = (slot + 1) & (table_size - 1))
    {
        size_t i = table[slot] - 1;
        const char *listed = i < count ? name_at(i) : nullptr;
        if (listed && listed == name)
            return true;
    }
    return false;
}

bool directory_listing::folded_starts_with(size_t i, const std::u16string &folded_prefix) const
{
    return next_starting_with(i, folded_prefix, i + 1) == i;
}

size_t directory_listing::next_starting_with(size_t from, const std::u16string &folded_prefix,
                                             size_t end) const
{
    /* A search walks every name of a PATH directory that lacks the plain name: the key of an
     * ASCII name (its length and first byte) passes over nearly all of them at once. */
    end = std::min(end, count);
    const bool keyed = !folded_prefix.empty();
    const uint32_t first = keyed ? folded_prefix[0] : 0, length = (uint32_t)folded_prefix.size();
    for (size_t i = from; i < end; i++)
    {
        const uint32_t key = keys[i];
        if (keyed && key != non_ascii && ((key & 0xff) != first || (key >> 8) < length))
            continue;
        const char *name = name_at(i);
        if (name && folds_to(name, folded_prefix, true))
            return i;
    }
    return count;
}

DWORD list_directory(const std::string &dir, std::shared_ptr<const directory_listing> &out)
{
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0)
        return error_from_errno(errno);
    return list_directory(dir, st, out);
}

namespace
{

size_t hash_of(const std::string &dir)
{
    return std::hash<std::string>{}(dir);
}

/* The listing this process holds for the directory of st, or nullptr. */
std::shared_ptr<const directory_listing> cached(const std::string &dir, size_t dir_hash,
                                                const struct stat &st)
{
    std::lock_guard<std::mutex> guard(cache_lock);
    cached_listing *c = slot_of(dir, dir_hash);
    if (!c)
        return nullptr;
    if (c->racy || c->dev != st.st_dev || c->ino != st.st_ino || !same_time(c->mtime, st.st_mtim))
    {
        c->listing.reset();
        return nullptr;
    }
    c->used = ++cache_clock;
    return c->listing;
}

/* Keeps the listing of dir made or loaded after cached() found none: a free slot, or the one
 * least recently used. A slot of dir that another thread filled meanwhile is only a copy. */
void remember(const std::string &dir, size_t dir_hash, const struct stat &st, bool racy,
              const std::shared_ptr<const directory_listing> &listing)
{
    std::lock_guard<std::mutex> guard(cache_lock);
    cached_listing *c = &cache[0];
    for (cached_listing &slot : cache)
        if (!slot.listing || slot.used < c->used)
        {
            c = &slot;
            if (!slot.listing)
                break;
        }
    c->dir = dir;
    c->dir_hash = dir_hash;
    c->dev = st.st_dev;
    c->ino = st.st_ino;
    c->mtime = st.st_mtim;
    c->racy = racy;
    c->listing = listing;
    c->used = ++cache_clock;
}

} // namespace

std::shared_ptr<const directory_listing> known_listing(const std::string &dir,
                                                       const struct stat &st)
{
    if (!S_ISDIR(st.st_mode))
        return nullptr;
    const size_t dir_hash = hash_of(dir);
    std::shared_ptr<const directory_listing> listing = cached(dir, dir_hash, st);
    if (!listing && (listing = load_path_listing(dir, st)))
        remember(dir, dir_hash, st, false, listing);
    return listing;
}

std::shared_ptr<const directory_listing> held_listing(const std::string &dir)
{
    std::lock_guard<std::mutex> guard(cache_lock);
    const cached_listing *c = slot_of(dir, hash_of(dir));
    return c ? c->listing : nullptr;
}

DWORD list_directory(const std::string &dir, const struct stat &st,
                     std::shared_ptr<const directory_listing> &out)
{
    if (!S_ISDIR(st.st_mode))
        return ERROR_DIRECTORY;
    const size_t dir_hash = hash_of(dir);
    if ((out = cached(dir, dir_hash, st)))
        return ERROR_SUCCESS;

    /* A directory that an earlier process scanned need not be read again: a scan of
     * /usr/bin costs about as much as starting a program. */
    /* Only a file system that keeps saved listings true has them saved (below), so one found
     * for this device and inode with these times was made there: no need to ask again. */
    std::shared_ptr<const directory_listing> listing = load_saved_listing(dir, st);
    bool racy = false;
    if (!listing)
    {
        timespec scan_start;
        clock_gettime(CLOCK_REALTIME_COARSE, &scan_start);
        std::shared_ptr<directory_listing> scanned;
        if (DWORD error = scan(dir, st, scanned))
            return error;
        racy = is_racy(st.st_mtim, scan_start) || is_racy(st.st_ctim, scan_start);
        if (settled_for_saving(st.st_mtim, st.st_ctim, scan_start) && saved_listings_hold(dir))
            save_listing(dir, st, scanned);
        listing = std::move(scanned);
    }
    remember(dir, dir_hash, st, racy, listing);
    out = std::move(listing);
    return ERROR_SUCCESS;
}

} // namespace kelp::posix
