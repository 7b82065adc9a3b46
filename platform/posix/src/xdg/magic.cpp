/*
 * The magic files of the Shared MIME-info Database, and matching their rules.
 *
 * A file starts with "MIME-Magic\0\n", then sections: a line "[priority:type]" and the rule
 * lines "[indent]>offset=value[&mask][~word-size][+range-length]", where value and mask are a
 * big-endian 16-bit length and that many bytes (so either may hold a newline). A rule compares
 * the file's bytes at each start from offset to offset + range-length - 1 with the value,
 * through the mask; a word size of 2 or 4 means the value is made of words of that size in
 * the host's byte order, stored big-endian. A rule nests in the last rule of the indent below
 * its own and matches when its own test does and, if it has nested rules, one of them does;
 * a section matches when one of its top-level rules does. Offsets are from the start of the
 * file at every level. Characters after the known fields of a rule, up to its newline, are
 * extensions of later versions and are ignored. A line "__NOMAGIC__" in a section only marks
 * the type, so that less important folders' rules for it are dropped.
 *
 * Nothing here trusts the file: a section that does not parse is dropped, a rule never reads
 * outside the bytes it is given, nesting is bounded, and the work of one match is bounded
 * however many and however wide the rules are.
 */
#include "magic.h"

#include <string.h>

#include <algorithm>

namespace kelp::posix::xdg
{
namespace
{

constexpr std::string_view header("MIME-Magic\0\n", 12);
constexpr std::string_view no_magic("__NOMAGIC__\n");
/* Real files nest a handful of levels; this only bounds the recursion of a match. */
constexpr uint32_t max_depth = 64;
/* Byte comparisons one match may spend: a hundred times what the machine's database needs
 * for any file, far below what would be noticed. */
constexpr size_t match_budget = 16 << 20;
constexpr bool little_endian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

bool take(std::string_view &in, char c)
{
    if (in.empty() || in[0] != c)
        return false;
    in.remove_prefix(1);
    return true;
}

/* A decimal number of at most 10 digits, saturated at UINT32_MAX. */
bool take_number(std::string_view &in, uint32_t &value)
{
    uint64_t v = 0;
    size_t n = 0;
    while (n < in.size() && in[n] >= '0' && in[n] <= '9')
        v = std::min<uint64_t>(v * 10 + (uint64_t)(in[n++] - '0'), UINT32_MAX);
    in.remove_prefix(n);
    value = (uint32_t)v;
    return n > 0 && n <= 10;
}

bool is_type_name(std::string_view type)
{
    size_t slash = type.find('/');
    if (slash == 0 || slash == std::string_view::npos || slash + 1 == type.size() ||
        type.find('/', slash + 1) != std::string_view::npos)
        return false;
    for (char c : type)
        if ((unsigned char)c <= ' ' || c == ':' || c == '[' || c == ']' || c == 0x7f)
            return false;
    return true;
}

/* Skips to the next line that starts a section, or to the end. */
void skip_to_section(std::string_view &in)
{
    size_t at = in.find("\n[");
    in.remove_prefix(at == std::string_view::npos ? in.size() : at + 1);
}

} // namespace

void magic::add(std::string_view file)
{
    if (file.substr(0, header.size()) != header)
        return;
    file.remove_prefix(header.size());
    /* The types that the more important folders have sections for, sorted; only a second
     * folder needs them. */
    const std::string earlier_names = names_; /* names_ grows below */
    std::vector<std::string_view> claimed;
    for (const section &s : sections_)
        claimed.push_back(std::string_view(earlier_names).substr(s.name, s.name_length));
    std::sort(claimed.begin(), claimed.end());

    rules_.reserve(rules_.size() + file.size() / 16);
    /* The values and masks are copied out of the file, so they take no more room than it. */
    bytes_.reserve(bytes_.size() + file.size());
    std::vector<uint32_t> open;
    while (!file.empty())
    {
        if (file[0] != '[')
        {
            skip_to_section(file);
            continue;
        }
        size_t rules_before = rules_.size(), bytes_before = bytes_.size();
        size_t names_before = names_.size();
        std::string_view start = file;
        section s;
        bool parsed = parse_section(file, s, open);
        if (!parsed || std::binary_search(claimed.begin(), claimed.end(), type_of(s)))
        {
            rules_.resize(rules_before);
            bytes_.resize(bytes_before);
            names_.resize(names_before);
            /* On from just before where it failed (which may be the next section's start), so
             * that no byte is read twice however the damage repeats. */
            if (!parsed)
            {
                file = start.substr((size_t)(file.data() - start.data()) - 1);
                skip_to_section(file);
            }
            continue;
        }
        for (uint32_t i = s.first; i < s.end; i++)
        {
            const rule &r = rules_[i];
            uint64_t reach = (uint64_t)r.offset + r.range - 1 + r.length;
            extent_ = std::max<size_t>(extent_, std::min<uint64_t>(reach, max_magic_extent));
        }
        sections_.push_back(s);
    }
    /* Stable: equal priorities stay in the order read, the more important folder first. A
     * single folder's file comes sorted already. */
    auto higher = [](const section &a, const section &b) { return a.priority > b.priority; };
    if (!std::is_sorted(sections_.begin(), sections_.end(), higher))
        std::stable_sort(sections_.begin(), sections_.end(), higher);
}

bool magic::parse_section(std::string_view &in, section &s, std::vector<uint32_t> &open)
{
    uint32_t priority;
    if (!take(in, '[') || !take_number(in, priority) || priority > 100 || !take(in, ':'))
        return false;
    size_t eol = in.find('\n');
    if (eol == std::string_view::npos || eol == 0 || in[eol - 1] != ']')
        return false;
    std::string_view type = in.substr(0, eol - 1);
    if (!is_type_name(type))
        return false;
    in.remove_prefix(eol + 1);
    s.priority = (int)priority;
    s.name = (uint32_t)names_.size();
    s.name_length = (uint32_t)type.size();
    names_.append(type);
    s.first = (uint32_t)rules_.size();

    /* The rules whose nested rules may still follow, one per depth. */
    open.clear();
    auto close_to = [&](size_t depth)
    {
        for (; open.size() > depth; open.pop_back())
            rules_[open.back()].subtree_end = (uint32_t)rules_.size();
    };
    while (!in.empty() && in[0] != '[')
    {
        if (in[0] == '_' && in.substr(0, no_magic.size()) == no_magic)
        {
            in.remove_prefix(no_magic.size());
            continue;
        }
        rule r;
        if (!parse_rule(in, r) || r.depth > open.size())
            return false;
        close_to(r.depth);
        open.push_back((uint32_t)rules_.size());
        rules_.push_back(r);
    }
    close_to(0);
    s.end = (uint32_t)rules_.size();
    return true;
}

bool magic::parse_rule(std::string_view &in, rule &r)
{
    r.depth = 0;
    if (!in.empty() && in[0] != '>' && (!take_number(in, r.depth) || r.depth >= max_depth))
        return false;
    if (!take(in, '>') || !take_number(in, r.offset) || !take(in, '=') || in.size() < 2)
        return false;
    r.length = (uint16_t)((unsigned char)in[0] << 8 | (unsigned char)in[1]);
    in.remove_prefix(2);
    if (r.length == 0 || in.size() < r.length)
        return false;
    r.value = (uint32_t)bytes_.size();
    bytes_.append(in.substr(0, r.length));
    in.remove_prefix(r.length);
    r.masked = take(in, '&');
    if (r.masked)
    {
        if (in.size() < r.length)
            return false;
        bytes_.append(in.substr(0, r.length));
        in.remove_prefix(r.length);
    }
    uint32_t word_size = 1;
    if (take(in, '~') && !take_number(in, word_size))
        return false;
    r.range = 1;
    if (take(in, '+') && !take_number(in, r.range))
        return false;
    r.range = std::max<uint32_t>(r.range, 1);
    size_t eol = in.find('\n');
    if (eol == std::string_view::npos)
        return false;
    in.remove_prefix(eol + 1);

    r.usable = word_size == 1 || ((word_size == 2 || word_size == 4) && r.length % word_size == 0);
    if (r.usable && word_size > 1 && little_endian)
    {
        char *p = &bytes_[r.value];
        for (size_t i = 0, n = r.masked ? 2 * r.length : r.length; i < n; i += word_size)
            std::reverse(p + i, p + i + word_size);
    }
    r.subtree_end = (uint32_t)rules_.size() + 1;
    return true;
}

bool magic::test(const rule &r, const unsigned char *data, size_t size, size_t &budget) const
{
    if (!r.usable || size < r.length || r.offset > size - r.length)
        return false;
    size_t last = std::min<uint64_t>((uint64_t)r.offset + r.range - 1, size - r.length);
    size_t starts = last - r.offset + 1;
    const unsigned char *value = reinterpret_cast<const unsigned char *>(&bytes_[r.value]);
    size_t cost = r.masked ? starts * r.length : starts + r.length;
    if (cost > budget)
    {
        budget = 0;
        return false;
    }
    budget -= cost;
    if (!r.masked && starts == 1)
        return memcmp(data + r.offset, value, r.length) == 0;
    if (!r.masked)
        return memmem(data + r.offset, starts - 1 + r.length, value, r.length) != nullptr;
    const unsigned char *mask = value + r.length;
    for (size_t at = r.offset; at <= last; at++)
    {
        size_t i = 0;
        while (i < r.length && ((data[at + i] ^ value[i]) & mask[i]) == 0)
            i++;
        if (i == r.length)
            return true;
    }
    return false;
}

bool magic::any_matches(uint32_t first, uint32_t end, const unsigned char *data, size_t size,
                        size_t &budget) const
{
    for (uint32_t i = first; i < end; i = rules_[i].subtree_end)
    {
        const rule &r = rules_[i];
        if (test(r, data, size, budget) &&
            (r.subtree_end == i + 1 || any_matches(i + 1, r.subtree_end, data, size, budget)))
            return true;
    }
    return false;
}

std::vector<std::string_view> magic::matches(const unsigned char *data, size_t size) const
{
    std::vector<std::string_view> types;
    size_t budget = match_budget;
    for (const section &s : sections_)
    {
        if (any_matches(s.first, s.end, data, size, budget) &&
            std::find(types.begin(), types.end(), type_of(s)) == types.end())
            types.push_back(type_of(s));
        if (budget == 0)
            break;
    }
    return types;
}

std::string_view magic::best_match(const unsigned char *data, size_t size, int &priority) const
{
    size_t budget = match_budget;
    for (const section &s : sections_)
    {
        if (any_matches(s.first, s.end, data, size, budget))
        {
            priority = s.priority;
            return type_of(s);
        }
        if (budget == 0)
            break;
    }
    priority = 0;
    return {};
}

} // namespace kelp::posix::xdg
