/*
 * mime.cache as the Shared MIME-info Database specification lays it out: big-endian 32-bit
 * words, a header of offsets to the alias, parent, literal, reverse suffix tree and glob
 * lists; the lists are sorted by their leading string, and the tree's nodes by character, so
 * that every lookup is a binary search. Weights carry the pattern's weight in their low 8
 * bits and its case-sensitive flag in bit 8; patterns that ignore case are stored in lower
 * case. The file may be damaged or hostile: every offset and count is checked against the
 * mapping before use, and a bad one only makes the lookup find nothing.
 */
#include "mime_cache.h"
#include "text/text.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelp::posix::xdg
{
namespace
{

constexpr size_t header_size = 40;
constexpr size_t alias_field = 4, parent_field = 8, literal_field = 12, suffix_field = 16,
                 glob_field = 20;
/* No real database comes near this; a larger file is not mapped at all. */
constexpr off_t max_cache_size = 64 << 20;

/* The code point that ends subject[0, end), and where it begins; a byte that is not part of
 * valid UTF-8 stands for itself. */
size_t previous_char(std::string_view subject, size_t end, uint32_t &c)
{
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && ((unsigned char)subject[start] & 0xc0) == 0x80)
        start--;
    auto lead = (unsigned char)subject[start];
    size_t len = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 0;
    if (len != end - start)
    {
        c = (unsigned char)subject[end - 1];
        return end - 1;
    }
    c = len == 1 ? lead : lead & (0x7f >> len);
    for (size_t i = start + 1; i < end; i++)
        c = (c << 6) | ((unsigned char)subject[i] & 0x3f);
    return start;
}

} // namespace

bool glob_matches(const char *pattern, const char *name, bool case_sensitive)
{
    int flags = case_sensitive ? 0 : FNM_CASEFOLD;
    auto ascii = [](const char *s)
    {
        for (; *s; s++)
            if ((unsigned char)*s >= 0x80)
                return false;
        return true;
    };
    /* fnmatch reads characters in the thread's locale. ASCII reads alike in every locale,
     * and most names are ASCII: they are spared loading the UTF-8 one. */
    if (ascii(pattern) && ascii(name))
        return fnmatch(pattern, name, flags) == 0;
    locale_t previous = uselocale(utf8_locale());
    bool match = fnmatch(pattern, name, flags) == 0;
    uselocale(previous);
    return match;
}

mime_cache::mime_cache(mime_cache &&other) noexcept : file_(std::move(other.file_)), fd_(other.fd_)
{
    other.fd_ = -1;
}

mime_cache &mime_cache::operator=(mime_cache &&other) noexcept
{
    if (this != &other)
    {
        if (fd_ >= 0)
            close(fd_);
        file_ = std::move(other.file_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

mime_cache::~mime_cache()
{
    if (fd_ >= 0)
        close(fd_);
}

bool mime_cache::open(const std::string &path)
{
    descriptor fd{openat(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    struct stat st;
    mapped_text map;
    if (fd.fd < 0 || stat_descriptor(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size < (off_t)header_size || st.st_size > max_cache_size ||
        map.map(fd.fd, (size_t)st.st_size) != 0)
        return false;
    /* Major version 1, minor version 2, as 16-bit words. */
    const char *d = map.text().data();
    if (d[0] != 0 || d[1] != 1 || d[2] != 0 || d[3] != 2)
        return false;
    file_ = std::move(map);
    if (fd_ >= 0)
        close(fd_);
    fd_ = fd.fd;
    fd.fd = -1;
    return true;
}

bool mime_cache::word(size_t offset, uint32_t &value) const
{
    if (size() < 4 || offset > size() - 4)
        return false;
    const unsigned char *p = data() + offset;
    value = (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
    return true;
}

bool mime_cache::text(uint32_t offset, std::string_view &value) const
{
    if (offset >= size())
        return false;
    const void *nul = memchr(data() + offset, 0, size() - offset);
    if (!nul)
        return false;
    value = std::string_view((const char *)data() + offset,
                             (size_t)((const unsigned char *)nul - (data() + offset)));
    return true;
}

bool mime_cache::list(size_t field, size_t entry_size, uint32_t &count, size_t &first) const
{
    uint32_t offset;
    if (!data() || !word(field, offset) || !word(offset, count))
        return false;
    first = (size_t)offset + 4;
    /* The whole list must lie inside the file. */
    return first <= size() && count <= (size() - first) / entry_size;
}

uint32_t mime_cache::lower_bound(size_t first, uint32_t count, size_t entry_size,
                                 std::string_view key) const
{
    uint32_t lo = 0, hi = count;
    while (lo < hi)
    {
        uint32_t mid = lo + (hi - lo) / 2, offset;
        std::string_view s;
        if (!word(first + mid * entry_size, offset) || !text(offset, s))
            return count;
        if (s < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

void mime_cache::match_literals(std::string_view name, std::string_view lower,
                                std::vector<glob_match> &out) const
{
    uint32_t count;
    size_t first;
    if (!list(literal_field, 12, count, first))
        return;
    /* The literals equal to `key` whose case-sensitive flag is one of those wanted. */
    auto match = [&](std::string_view key, bool sensitive, bool insensitive)
    {
        for (uint32_t i = lower_bound(first, count, 12, key); i < count; i++)
        {
            size_t entry = first + (size_t)i * 12;
            uint32_t literal, type, weight;
            std::string_view literal_text, type_text;
            if (!word(entry, literal) || !word(entry + 4, type) || !word(entry + 8, weight) ||
                !text(literal, literal_text) || literal_text != key)
                break;
            bool case_sensitive = weight & 0x100;
            if ((case_sensitive ? sensitive : insensitive) && text(type, type_text))
                out.push_back({type_text, (int)(weight & 0xff), key.size(), case_sensitive});
        }
    };
    /* A case-sensitive literal must match the name as it is, another one its lower case; where
     * the two are the same, one search finds both kinds (the caller sorts them apart). */
    if (name == lower)
        match(name, true, true);
    else
    {
        match(name, true, false);
        match(lower, false, true);
    }
}

bool mime_cache::load_nodes(uint32_t first, uint32_t count, node_array &nodes) const
{
    if (first > size() || count > (size() - first) / 12)
        return false;
    nodes.first = first;
    nodes.count = count;
    size_t bytes = (size_t)count * 12;
    nodes.is_read = count <= read_nodes_max && fd_ >= 0 &&
                    pread(fd_, nodes.bytes, bytes, (off_t)first) == (ssize_t)bytes;
    return true;
}

bool mime_cache::node_word(const node_array &nodes, uint32_t i, size_t field, uint32_t &value) const
{
    size_t offset = (size_t)i * 12 + field * 4;
    if (!nodes.is_read)
        return word(nodes.first + offset, value);
    const unsigned char *p = nodes.bytes + offset;
    value = (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
    return true;
}

/*
 * Walks the reverse suffix tree from the end of `subject`: every leaf met on the way, of the
 * kinds wanted, is a "*suffix" pattern that matches, its length the suffix walked so far and
 * the star.
 *
 * The tree is most of the file, and a walk looks at one small array of nodes on each level,
 * each on pages that no other lookup touches: a page of the mapping touched for the first time
 * costs several times what a read of these few bytes does, so the arrays are read. A child's
 * array holds its leaves and then the next level, so each is read once. The larger arrays
 * near the root are looked at in the mapping: the database's tool writes the tree level by
 * level right after the literal list, which every lookup has just searched, so they lie on
 * the pages that the lookup has touched already; and their copy stays small on the stack.
 */
void mime_cache::walk_suffixes(std::string_view subject, bool sensitive, bool insensitive,
                               std::vector<glob_match> &out) const
{
    uint32_t count, first;
    node_array nodes;
    if (!word(suffix_field, first) || !word(first, count) || !word((size_t)first + 4, first) ||
        !load_nodes(first, count, nodes))
        return;
    size_t end = subject.size();
    while (end > 0 && nodes.count > 0)
    {
        uint32_t c;
        end = previous_char(subject, end, c);
        uint32_t lo = 0, hi = nodes.count, children = 0, child_nodes = 0;
        bool found = false;
        while (lo < hi)
        {
            uint32_t mid = lo + (hi - lo) / 2, node_char;
            if (!node_word(nodes, mid, 0, node_char))
                return;
            if (node_char < c)
                lo = mid + 1;
            else if (node_char > c)
                hi = mid;
            else
            {
                found = node_word(nodes, mid, 1, children) && node_word(nodes, mid, 2, child_nodes);
                break;
            }
        }
        if (!found || !load_nodes(child_nodes, children, nodes))
            return;
        /* Leaves (character 0) come first among a node's children. */
        for (uint32_t i = 0; i < nodes.count; i++)
        {
            uint32_t leaf_char, type, weight;
            std::string_view type_text;
            if (!node_word(nodes, i, 0, leaf_char) || leaf_char != 0 ||
                !node_word(nodes, i, 1, type) || !node_word(nodes, i, 2, weight))
                break;
            bool case_sensitive = weight & 0x100;
            if ((case_sensitive ? sensitive : insensitive) && text(type, type_text))
                out.push_back(
                    {type_text, (int)(weight & 0xff), subject.size() - end + 1, case_sensitive});
        }
    }
}

void mime_cache::match_suffixes(std::string_view name, std::string_view lower,
                                std::vector<glob_match> &out) const
{
    if (name == lower)
        walk_suffixes(name, true, true, out);
    else
    {
        walk_suffixes(lower, false, true, out);
        walk_suffixes(name, true, false, out);
    }
}

void mime_cache::match_patterns(std::string_view name, std::vector<glob_match> &out) const
{
    uint32_t count;
    size_t first;
    if (!list(glob_field, 12, count, first))
        return;
    std::string subject(name);
    for (uint32_t i = 0; i < count; i++)
    {
        size_t entry = first + (size_t)i * 12;
        uint32_t glob, type, weight;
        std::string_view glob_text, type_text;
        if (!word(entry, glob) || !word(entry + 4, type) || !word(entry + 8, weight) ||
            !text(glob, glob_text) || !text(type, type_text))
            continue;
        bool case_sensitive = weight & 0x100;
        /* The glob is NUL-terminated in the mapping, so it may be read in place. */
        if (glob_matches(glob_text.data(), subject.c_str(), case_sensitive))
            out.push_back({type_text, (int)(weight & 0xff), glob_text.size(), case_sensitive});
    }
}

std::string_view mime_cache::alias_target(std::string_view alias) const
{
    uint32_t count, offset;
    size_t first;
    std::string_view key, target;
    if (!list(alias_field, 8, count, first))
        return {};
    uint32_t i = lower_bound(first, count, 8, alias);
    size_t entry = first + (size_t)i * 8;
    if (i < count && word(entry, offset) && text(offset, key) && key == alias &&
        word(entry + 4, offset) && text(offset, target))
        return target;
    return {};
}

void mime_cache::aliases_of(std::string_view type, std::vector<std::string_view> &out) const
{
    uint32_t count, offset;
    size_t first;
    if (!list(alias_field, 8, count, first))
        return;
    /* The list is sorted by alias, so a type's aliases are found by a walk of all of it; each
     * target is compared in place, without first finding where it ends. */
    for (uint32_t i = 0; i < count; i++)
    {
        size_t entry = first + (size_t)i * 8;
        std::string_view alias;
        if (word(entry + 4, offset) && offset < size() && size() - offset > type.size() &&
            data()[offset + type.size()] == 0 &&
            memcmp(data() + offset, type.data(), type.size()) == 0 && word(entry, offset) &&
            text(offset, alias))
            out.push_back(alias);
    }
}

void mime_cache::parents(std::string_view type, std::vector<std::string_view> &out) const
{
    uint32_t count, offset, n;
    size_t first;
    std::string_view key;
    if (!list(parent_field, 8, count, first))
        return;
    uint32_t i = lower_bound(first, count, 8, type);
    size_t entry = first + (size_t)i * 8;
    if (i >= count || !word(entry, offset) || !text(offset, key) || key != type ||
        !word(entry + 4, offset) || !word(offset, n))
        return;
    for (uint32_t k = 0; k < n && k < 256; k++)
    {
        uint32_t parent;
        std::string_view parent_text;
        if (!word((size_t)offset + 4 + (size_t)k * 4, parent) || !text(parent, parent_text))
            return;
        out.push_back(parent_text);
    }
}

} // namespace kelp::posix::xdg
