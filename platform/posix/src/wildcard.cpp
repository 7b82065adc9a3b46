/*
 * DOS wildcard matching of file names: '*' matches any run of characters (dots included),
 * '?' exactly one character, and a pattern ending in ".*" also matches the name without that
 * suffix ("name.*" finds "name"), as the Windows file search does. Case is ignored.
 */
#include "internal.h"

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

/* One pass with backtracking to the last '*' only: linear in practice, never exponential. */
bool match(const char16_t *p, size_t pn, const char16_t *s, size_t sn)
{
    size_t pi = 0, si = 0, star = (size_t)-1, star_s = 0;
    while (si < sn)
    {
        if (pi < pn && p[pi] == '*')
        {
            star = pi++;
            star_s = si;
        }
        else if (pi < pn && p[pi] == '?')
        {
            pi++;
            si += char_units(s, sn, si);
        }
        else if (pi < pn && p[pi] == s[si])
        {
            pi++;
            si++;
        }
        else if (star != (size_t)-1)
        {
            pi = star + 1;
            star_s += char_units(s, sn, star_s);
            si = star_s;
        }
        else
            return false;
    }
    while (pi < pn && p[pi] == '*')
        pi++;
    return pi == pn;
}

} // namespace

bool dos_wildcard_match_folded(const std::u16string &pattern, const std::u16string &name)
{
    size_t pn = pattern.size();
    if (match(pattern.data(), pn, name.data(), name.size()))
        return true;
    return pn >= 2 && pattern[pn - 2] == '.' && pattern[pn - 1] == '*' &&
           match(pattern.data(), pn - 2, name.data(), name.size());
}

bool dos_wildcard_match(const WCHAR *pattern, const WCHAR *name)
{
    return dos_wildcard_match_folded(fold_case(pattern), fold_case(name));
}

} // namespace kelp::posix
