/*
 * Directory listings, the names that the case-insensitive lookups and the wildcard searches
 * read: a listing is scanned once per process while its directory does not change
 * (listing.cpp), and kept across processes in the user's cache folder (listing_store.cpp),
 * so that a bare program name does not make every run list /usr/bin again.
 */
#ifndef KELP_POSIX_FILES_LISTINGS_LISTINGS_H
#define KELP_POSIX_FILES_LISTINGS_LISTINGS_H

#include "core/core.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>
#include <stdint.h>
#include <sys/stat.h>

namespace kelp::posix
{

/* The names of a directory in readdir order, without . and .. The names sit in one block,
 * and folded forms are made only for the few names that a lookup cannot tell apart by their
 * ASCII bytes: a listing of /usr/bin is made once per request, and a string and a folded copy
 * for each of its names would cost more than the scan. */
struct directory_listing
{
    size_t size() const { return starts.size(); }
    /* Appends a name of `len` bytes (no NUL in it). */
    void add(const char *name, size_t len);
    std::string name(size_t i) const { return std::string(blob.data() + starts[i]); }
    /* The index of the first name whose folded form is `folded`, or npos. */
    size_t find_folded(const std::u16string &folded) const;
    /* Whether the folded form of name i begins with `folded_prefix`. */
    bool folded_starts_with(size_t i, const std::u16string &folded_prefix) const;

    std::string blob;             /* the names, each ended by a NUL */
    std::vector<uint32_t> starts; /* where each name begins in blob */
    /* For a name of ASCII bytes, its length and first folded byte (length << 8 | byte); for
     * any other name, non_ascii. A lookup passes over most names on this word alone. */
    std::vector<uint32_t> keys;
    static constexpr uint32_t non_ascii = ~0u;

  private:
    /* A process that looks up many names in one directory gets an index of the folded
     * names, made on the first lookup past a few. */
    static constexpr unsigned lookups_before_index = 8;
    mutable std::atomic<unsigned> lookups{0};
    mutable std::once_flag index_made;
    mutable std::unordered_map<std::u16string, uint32_t> index; /* folded -> first index */
};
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
 * Listings kept across processes (listing_store.cpp), in the user's cache folder: the one
 * saved for `dir` while it is still the directory of `st` (same device, inode, modification
 * and change times), or nullptr; and the saving of a listing made from a scan.
 */
std::shared_ptr<directory_listing> load_saved_listing(const std::string &dir,
                                                      const struct stat &st);
void save_listing(const std::string &dir, const struct stat &st, const directory_listing &listing);

} // namespace kelp::posix

#endif
