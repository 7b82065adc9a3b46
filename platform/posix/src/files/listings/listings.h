/*
 * Directory listings, the names that the case-insensitive lookups and the wildcard searches
 * read: a listing is scanned once per process while its directory does not change
 * (listing.cpp), and kept across processes in the user's cache folder (listing_store.cpp),
 * so that a bare program name does not make every run list /usr/bin again.
 */
#ifndef KELP_POSIX_FILES_LISTINGS_LISTINGS_H
#define KELP_POSIX_FILES_LISTINGS_LISTINGS_H

#include "core/core.h"
#include "files/cache_store.h"

#include <memory>
#include <string>
#include <vector>
#include <stdint.h>
#include <sys/stat.h>
#include <time.h>

namespace kelp::posix
{

/*
 * The names of a directory in readdir order, without . and .. The names sit in one block with
 * a table of where each begins, a word per name that lets a lookup pass over most names
 * without folding them, and a hash table of the folded names. A listing saved by an earlier
 * process is these same arrays read from its file and searched where they lie: a
 * listing of /usr/bin is needed on each run, and rebuilding it would cost more than the search.
 * Nor is such a file checked through before its first lookup: each lookup checks what it reads,
 * so that an entry of a damaged file that points outside the arrays is one that is not there.
 */
struct directory_listing
{
    size_t size() const { return count; }
    std::string name(size_t i) const;
    /* The index of the first name whose folded form is `folded`, or npos. */
    size_t find_folded(const std::u16string &folded) const;
    /* Whether the listing has `name`, spelled exactly so. */
    bool has(const std::string &name) const;
    /* Whether the folded form of name i begins with `folded_prefix`. */
    bool folded_starts_with(size_t i, const std::u16string &folded_prefix) const;
    /* The first index from `from` (and before `end`) whose name does so, or size() when there is
     * none. */
    size_t next_starting_with(size_t from, const std::u16string &folded_prefix,
                              size_t end = ~(size_t)0) const;

    /* For a name of ASCII bytes, its length and first folded byte (length << 8 | byte); for
     * any other name, non_ascii. */
    static constexpr uint32_t non_ascii = ~0u;

    /* The arrays, in the listing's own storage or in a saved file's contents. The table has a power
     * of two of slots, each 0 (empty) or one more than the index of a name, placed by the hash of
     * its folded form with linear probing in the order of the names. */
    const char *names = nullptr; /* each ended by a NUL */
    const uint32_t *starts = nullptr, *keys = nullptr, *table = nullptr;
    size_t count = 0, names_size = 0;
    uint32_t table_size = 0;

    /* A scan's own storage: names appended one by one, then the table made once. */
    void add(const char *name, size_t len);
    void make_table();
    std::string own_names;
    std::vector<uint32_t> own_starts, own_keys, own_table;
    /* A saved file's contents, released with the listing. */
    std::shared_ptr<const void> contents;

  private:
    /* Name i, or nullptr where a damaged file puts it outside the names. */
    const char *name_at(size_t i) const;
};

/* The hash of a folded name by which the table places it. */
uint32_t folded_hash(const std::u16string &folded);

/*
 * The listing of a directory, from a small cache of the last directories listed that is
 * checked against the directory's inode and modification time: a process scans a directory
 * once however often it looks names up in it. 0 or the Win32 error (ERROR_DIRECTORY for a
 * file that is not a directory); a shortage throws.
 */
DWORD list_directory(const std::string &dir, std::shared_ptr<const directory_listing> &out);
/* The same for a caller that has just taken the directory's stat. */
DWORD list_directory(const std::string &dir, const struct stat &st,
                     std::shared_ptr<const directory_listing> &out);
/*
 * The listing of the directory of st when it costs neither a scan nor a file of its own: one
 * this process holds, or one in the saved file of the PATH directories; else nullptr. A
 * caller that needs one name tries that name with a stat instead.
 */
std::shared_ptr<const directory_listing> known_listing(const std::string &dir,
                                                       const struct stat &st);
/* The listing this process last made or loaded for dir, whether or not dir has changed since
 * (so it can only tell where to look first), or nullptr. */
std::shared_ptr<const directory_listing> held_listing(const std::string &dir);

/*
 * Listings kept across processes (listing_store.cpp), in the user's cache folder: whether
 * the file system that holds dir keeps directory times that move with every change (saved
 * listings are made nowhere else); the listing saved for `dir` while it is
 * still the directory of `st` (same device, inode, modification and change times), or
 * nullptr; the same from the one file of the directories of the Unix PATH alone, which is
 * read once per process (first for a directory of PATH; once read, asked for any); and the
 * saving of a listing made from a scan. The listings a run saves are written at its end
 * (write_saved_listings writes them now), and found by the loads here until then.
 */
bool saved_listings_hold(const std::string &dir);
std::shared_ptr<const directory_listing> load_saved_listing(const std::string &dir,
                                                            const struct stat &st);
std::shared_ptr<const directory_listing> load_path_listing(const std::string &dir,
                                                           const struct stat &st);
void save_listing(const std::string &dir, const struct stat &st,
                  const std::shared_ptr<const directory_listing> &listing);
void write_saved_listings();

} // namespace kelp::posix

#endif
