/*
 * Content sniffing from the `magic` files of the shared-mime-info folders: which types a
 * file's first bytes declare, most likely first. Read only when a file's name leaves its type
 * open, so that the common case never pays for the file.
 */
#ifndef KELP_POSIX_XDG_MAGIC_H
#define KELP_POSIX_XDG_MAGIC_H

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

namespace kelp::posix::xdg
{

/* Rules are tried on a file's first max_magic_extent bytes only: a rule that starts beyond
 * them never matches, and one whose range runs past them is tried on the part within. */
constexpr size_t max_magic_extent = 64 << 10;

class magic
{
  public:
    /* One folder's magic file, each call for the next less important folder: a type's
     * sections here replace those of the folders added later. Any bytes are accepted; a file
     * without the magic header adds nothing, a damaged section is dropped whole. */
    void add(std::string_view file);

    /* How many leading bytes of a file the rules can look at, at most max_magic_extent. */
    size_t extent() const { return extent_; }

    /* The types whose rules match `data` (the file's first bytes), the highest priority first
     * and, among equal priorities, in the order read. */
    std::vector<std::string_view> matches(const unsigned char *data, size_t size) const;
    /* The first of those alone, and its priority; empty when no rule matches. The rest are
     * not tried. */
    std::string_view best_match(const unsigned char *data, size_t size, int &priority) const;

  private:
    struct rule
    {
        uint32_t offset;
        uint32_t range;       /* how many start positions from offset are tried, at least 1 */
        uint32_t value;       /* where the value (then the mask, if any) is in bytes_ */
        uint16_t length;      /* of the value, at least 1 */
        bool masked;          /* the mask follows the value in bytes_ */
        bool usable;          /* false for a word size that the value cannot be read in */
        uint32_t depth;       /* the indent: the rule nests in the last one of depth - 1 */
        uint32_t subtree_end; /* the index after its nested rules */
    };
    struct section
    {
        int priority;
        uint32_t name, name_length; /* the type, in names_ */
        uint32_t first, end;        /* its top-level rules and their nested ones in rules_ */
    };
    std::string_view type_of(const section &s) const
    {
        return std::string_view(names_).substr(s.name, s.name_length);
    }
    bool parse_section(std::string_view &in, section &s, std::vector<uint32_t> &open);
    bool parse_rule(std::string_view &in, rule &r);
    bool test(const rule &r, const unsigned char *data, size_t size, size_t &budget) const;
    bool any_matches(uint32_t first, uint32_t end, const unsigned char *data, size_t size,
                     size_t &budget) const;

    /* By priority, the highest first; a type's __NOMAGIC__ alone is a section without rules. */
    std::vector<section> sections_;
    std::vector<rule> rules_;
    std::string bytes_; /* the values and masks of all rules, in the host's byte order */
    std::string names_; /* the sections' types */
    size_t extent_ = 0;
};

} // namespace kelp::posix::xdg

#endif
