/*
 * DOS wildcard matching of file names, as the Windows file search applies it, ignoring case:
 *
 * - '*' matches any run of characters, dots included;
 * - '?' matches one character, or nothing where the name is at a '.' or at its end, so that
 *   "name?.txt" finds "name.txt" and "nam??" finds "nam";
 * - a '.' followed by nothing but wildcards also matches the end of the name, so "name.*"
 *   finds "name";
 * - a pattern ending in "*." also selects the names whose last part has no dot, so "*." finds
 *   the names without a suffix (and, as written, those ending in a dot).
 */
#include "files/files.h"
#include "text/text.h"

#include <vector>
#include <algorithm>

namespace kelp::posix
{

namespace
{

/* Code units of the character at s[i]: a surrogate pair is one character. */
size_t char_units(const char16_t *s, size_t n, size_t i)
{
    return s[i] >= 0xd800 && s[i] <= 0xdbff && i + 1 < n && s[i + 1] >= 0xdc00 && s[i + 1] <= 0xdfff
               ? 2
               : 1;
}

/*
 * Whether pattern p matches all of name. With dotless_tail, p ends in "*." and is read as if the
 * '.' were not there and the '*' took no dot: the other reading of that ending.
 *
 * Past the plain start of the pattern, a table of which pattern ends p[i..] match which name
 * ends s[j..] is filled from the last pattern character back, one row kept: O(pattern x name),
 * never exponential, and no allocation for the names of a directory.
 */
bool match(const std::u16string &p, bool dotless_tail, const std::u16string &name)
{
    const char16_t *s = name.data();
    const size_t n = name.size(), end = p.size() - dotless_tail;
    /* the '.' that only wildcards follow, which also matches the end of the name */
    const size_t dot_or_end = dotless_tail ? std::u16string::npos : p.find_last_not_of(u"*?");
    const bool has_dot_or_end =
        dot_or_end != std::u16string::npos && dot_or_end + 1 < p.size() && p[dot_or_end] == '.';

    /* A name that differs in the plain start of the pattern is passed over at once. */
    size_t start = 0;
    for (; start < end && p[start] != '*' && p[start] != '?' &&
           !(has_dot_or_end && start == dot_or_end);
         start++)
        if (start == n || s[start] != p[start])
            return false;

    size_t needed = 0; /* code units the pattern needs at least: more than n cannot match */
    for (size_t i = start; i < end; i++)
        needed += p[i] != '*' && p[i] != '?' && !(has_dot_or_end && i == dot_or_end);
    if (needed > n - start)
        return false;

    char small[2][MAX_PATH + 1];
    std::vector<char> large;
    char *next = small[0], *row = small[1];
    if (n + 1 > MAX_PATH + 1)
    {
        large.resize(2 * (n + 1));
        next = large.data();
        row = next + n + 1;
    }
    std::fill(next + start, next + n + 1, 0);
    next[n] = 1; /* the empty pattern matches the empty end only */
    for (size_t i = end; i-- > start;)
    {
        const char16_t c = p[i];
        if (c == '*' && i + 1 < end && p[i + 1] == '*')
            continue; /* a run of '*' is one, its last standing for it */
        const bool dotless = dotless_tail && i + 1 == end;
        for (size_t j = n + 1; j-- > start;)
        {
            size_t step = j < n ? char_units(s, n, j) : 0;
            bool ok;
            if (c == '*')
                ok = next[j] || (j < n && (!dotless || s[j] != '.') && row[j + step]);
            else if (c == '?') /* one character, or nothing at a '.' or at the end */
                ok = (j < n && next[j + step]) || ((j == n || s[j] == '.') && next[j]);
            else if (has_dot_or_end && i == dot_or_end)
                ok = j == n ? next[n] : s[j] == '.' && next[j + 1];
            else
                ok = j < n && s[j] == c && next[j + 1];
            row[j] = ok;
        }
        std::swap(next, row);
    }
    return next[start];
}

} // namespace

bool dos_wildcard_match_folded(const std::u16string &pattern, const std::u16string &name)
{
    size_t pn = pattern.size();
    return match(pattern, false, name) || (pn >= 2 && pattern[pn - 1] == '.' &&
                                           pattern[pn - 2] == '*' && match(pattern, true, name));
}

bool dos_wildcard_match(const WCHAR *pattern, const WCHAR *name)
{
    return dos_wildcard_match_folded(fold_case(pattern), fold_case(name));
}

} // namespace kelp::posix
