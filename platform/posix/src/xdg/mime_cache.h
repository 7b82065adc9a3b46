/*
 * The binary form of a shared-mime-info folder, mime.cache (version 1.2), read in place
 * through a read-only mapping: the globs, aliases and parents that a lookup needs are found
 * by binary search and a walk of the suffix tree, with nothing parsed up front. The small node
 * arrays deep in the tree are read from the file instead (see mime_cache.cpp).
 */
#ifndef KELP_POSIX_XDG_MIME_CACHE_H
#define KELP_POSIX_XDG_MIME_CACHE_H

#include "text_file.h"

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

namespace kelp::posix::xdg
{

/*
 * Whether `name` matches the shell glob `pattern` (fnmatch), ignoring case unless
 * `case_sensitive`. Matched as UTF-8 whatever the user's locale: "?" and ranges take whole
 * characters, and case folds over all of Unicode.
 */
bool glob_matches(const char *pattern, const char *name, bool case_sensitive);

class mime_cache
{
  public:
    mime_cache() = default;
    mime_cache(const mime_cache &) = delete;
    mime_cache &operator=(const mime_cache &) = delete;
    mime_cache(mime_cache &&other) noexcept;
    mime_cache &operator=(mime_cache &&other) noexcept;
    ~mime_cache();

    /* Maps the file; false when it is missing, not a regular file, or not of version 1.2. */
    bool open(const std::string &path);

    struct glob_match
    {
        std::string_view type;
        int weight;
        size_t length; /* of the pattern, in bytes */
        bool case_sensitive;
    };
    /* The literal patterns that match `name` (`lower` is its ASCII lower case). */
    void match_literals(std::string_view name, std::string_view lower,
                        std::vector<glob_match> &out) const;
    /* The "*suffix" patterns that match `name`, of every length. */
    void match_suffixes(std::string_view name, std::string_view lower,
                        std::vector<glob_match> &out) const;
    /* The other globs (neither literal nor a plain suffix) that match `name`. */
    void match_patterns(std::string_view name, std::vector<glob_match> &out) const;
    /* The type that `alias` stands for; empty when it is no alias here. */
    std::string_view alias_target(std::string_view alias) const;
    /* The aliases that this cache lists for `type`, appended in the cache's order. */
    void aliases_of(std::string_view type, std::vector<std::string_view> &out) const;
    /* The declared parents of `type`, appended in the cache's order. */
    void parents(std::string_view type, std::vector<std::string_view> &out) const;

  private:
    bool word(size_t offset, uint32_t &value) const;
    bool text(uint32_t offset, std::string_view &value) const;
    /* The list at the header's field `field`: its entry count and first entry. */
    bool list(size_t field, size_t entry_size, uint32_t &count, size_t &first) const;
    /* The first entry of a sorted list whose leading string is `key`, or `count`. */
    uint32_t lower_bound(size_t first, uint32_t count, size_t entry_size,
                         std::string_view key) const;
    void walk_suffixes(std::string_view subject, bool sensitive, bool insensitive,
                       std::vector<glob_match> &out) const;

    /* Node arrays of the suffix tree up to this size are read instead of touched in the
     * mapping; see walk_suffixes. */
    static constexpr uint32_t read_nodes_max = 16;
    /* A node array of the suffix tree, copied into `bytes` or looked at in the mapping. */
    struct node_array
    {
        uint32_t first = 0, count = 0;
        bool is_read = false;
        unsigned char bytes[read_nodes_max * 12];
    };
    /* The array of `count` nodes at `first`, copied when it is small enough and pread gives
     * all of it: false when it lies outside the file. */
    bool load_nodes(uint32_t first, uint32_t count, node_array &nodes) const;
    /* Word `field` (0 the character, 1 the child count or type, 2 the first child or weight)
     * of node i. */
    bool node_word(const node_array &nodes, uint32_t i, size_t field, uint32_t &value) const;

    const unsigned char *data() const { return (const unsigned char *)file_.text().data(); }
    size_t size() const { return file_.text().size(); }

    mapped_text file_;
    int fd_ = -1; /* the file, open for the reads of the suffix tree */
};

} // namespace kelp::posix::xdg

#endif
