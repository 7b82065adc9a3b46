/*
 * What start keeps on disk between runs (cache_store.cpp): files in the user's private cache
 * folders (cache_folder.cpp), each holding entries of a key, the stamps of the directories
 * the entry was made from, and a payload of bytes that only its owner reads (a directory
 * listing, an applications folder's index). The store decides whether a file may be
 * believed, finds an entry by its key, tells whether its directories are still as they were,
 * and replaces a file whole; what a payload means is its owner's business.
 *
 * A file is read once, whole, with pread into memory of its own: a file that another program
 * truncates or rewrites in place while it is read costs a miss, never a fault on a mapping.
 * Each entry carries a check of its bytes, tested when the entry is found, so that a read torn
 * by such a writer is a miss too, not a mixture of two versions.
 */
#ifndef KELP_POSIX_FILES_CACHE_STORE_H
#define KELP_POSIX_FILES_CACHE_STORE_H

#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <time.h>

namespace kelp::posix
{

/* What an entry knows of a directory it was made from: device, inode, modification and change
 * times. Adding, removing or renaming an entry moves the modification time, and the change
 * time cannot be set back by hand, so a directory with the same stamp has the same names. */
struct directory_stamp
{
    uint64_t dev = 0, ino = 0;
    int64_t mtime_sec = 0, mtime_nsec = 0, ctime_sec = 0, ctime_nsec = 0;
};
directory_stamp stamp_of(const struct stat &st);
bool operator==(const directory_stamp &a, const directory_stamp &b);
inline bool operator!=(const directory_stamp &a, const directory_stamp &b)
{
    return !(a == b);
}

/*
 * Whether what was read from a directory that began at `read_start` may be kept for other
 * processes. FAT and exFAT keep times in steps of 2 s and 10 ms, so a change made after the
 * read may leave both times as they were, and an entry kept then would miss it for good: only
 * a directory left alone for 2 s before the read is kept, whatever the nanosecond part of its
 * times says.
 */
bool settled_for_saving(const timespec &mtime, const timespec &ctime, const timespec &read_start);
bool settled_for_saving(const directory_stamp &stamp, const timespec &read_start);

/* A directory that an entry depends on: a name its owner gives it (a path, or one relative to
 * the key's directory; no NUL), and its stamp. */
struct stored_dependency
{
    std::string name;
    directory_stamp stamp;
};

/* An entry found in a file of the store. Its views stay valid while `contents` is held; the
 * payload begins at a multiple of 8 bytes in memory. */
struct store_entry
{
    std::string_view key, payload;
    std::shared_ptr<const void> contents;

    size_t dependencies() const { return dependency_count; }
    /* Dependency i, for i < dependencies(). */
    directory_stamp stamp(size_t i) const;
    std::string_view dependency_name(size_t i) const;
    /*
     * Whether every dependency is still the directory it was: the name taken as a path below
     * `base` ("." or "" for base itself; base alone when empty), and its stat a directory of
     * the same stamp.
     */
    bool unchanged_below(const std::string &base) const;

    /* Where the entry's stamps and names lie in contents. */
    const char *stamps = nullptr, *names = nullptr;
    size_t dependency_count = 0, names_size = 0;
};

struct new_entry;

/* A file of the store as it was read: every entry in it found by key. Copies share the bytes. */
class store_file
{
  public:
    /*
     * File `name` of `folder` (a descriptor from open_cache_folder, or -1), opened without
     * following a link: empty when it is missing, is not a regular file of the effective user
     * that no one else may write, is larger than the store writes, cannot be read whole, or
     * is not of this format. Its entries are not checked here but each as it is found.
     */
    static store_file read(int folder, const char *name);

    bool empty() const { return count_ == 0; }
    size_t size() const { return count_; }
    /* The entry of `key` whose bytes pass their check, or false. */
    bool find(std::string_view key, store_entry &out) const;
    /* Entry i of the index (in the order of the keys' hashes), or false where it is damaged. */
    bool entry(size_t i, store_entry &out) const;

  private:
    std::shared_ptr<const void> contents_;
    size_t size_ = 0, count_ = 0;
    static store_file of_bytes(std::shared_ptr<const void> contents, size_t size);
    bool entry_at(size_t slot, store_entry &out) const;
    friend bool save_entries(int, const char *, const std::vector<new_entry> &, size_t,
                             store_file *);
};

/* An entry to save. */
struct new_entry
{
    std::string key;
    std::vector<stored_dependency> dependencies;
    std::string_view payload;
};

/*
 * Saves `entries` in file `name` of `folder`: the file as it is now (another process may have
 * saved some since this one read it) less the entries of these keys, then these, the oldest
 * dropped while there would be more than max_entries or the file would grow past the store's
 * size limit. The file is replaced by rename, never written in place; `written`, when given,
 * is then the file as written, as a read of it would give. False when nothing was saved
 * (entries too large, no room, a failed write); the caller goes on without.
 */
bool save_entries(int folder, const char *name, const std::vector<new_entry> &entries,
                  size_t max_entries, store_file *written = nullptr);
/* The name of a file of its own for the entry of `key`: a hash of it in hex. The name need not
 * be secret: the key in the file decides. */
std::string store_file_name(std::string_view key);

} // namespace kelp::posix

#endif
