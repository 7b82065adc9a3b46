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

enum class kind : unsigned char
{
    literal,     /* the code unit c */
    one,         /* one character, or nothing at a '.' or at the end */
    run,         /* any run */
    dot_or_end,  /* a '.', or the end of the name */
    dotless_run, /* any run without a '.' */
};

struct token
{
    kind k;
    char16_t c;
};

std::vector<token> compile(const std::u16string &p)
{
    std::vector<token> tokens;
    const size_t last_plain = p.find_last_not_of(u"*?");
    for (size_t i = 0; i < p.size(); i++)
    {
        if (p[i] == '*')
        {
            if (tokens.empty() || tokens.back().k != kind::run)
                tokens.push_back({kind::run, 0});
        }
        else if (p[i] == '?')
            tokens.push_back({kind::one, 0});
        else if (p[i] == '.' && i == last_plain && i + 1 < p.size())
            tokens.push_back({kind::dot_or_end, 0});
        else
            tokens.push_back({kind::literal, p[i]});
    }
    return tokens;
}

/*
 * Whether the tokens match all of s. The table of which tokens i.. match which ends s[j..]
 * is filled from the last token back, one row kept: O(tokens x length), never exponential.
 */
bool match(const std::vector<token> &tokens, const char16_t *s, size_t n)
{
    size_t needed = 0; /* code units the pattern needs at least: more than n cannot match */
    for (const token &t : tokens)
        needed += t.k == kind::literal;
    if (needed > n)
        return false;

    std::vector<char> next(n + 1, 0), row(n + 1);
    next[n] = 1; /* no tokens left match the empty end only */
    for (size_t i = tokens.size(); i-- > 0;)
    {
        const token &t = tokens[i];
        for (size_t j = n + 1; j-- > 0;)
        {
            size_t step = j < n ? char_units(s, n, j) : 0;
            bool ok = false;
            switch (t.k)
            {
            case kind::literal:
                ok = j < n && s[j] == t.c && next[j + 1];
                break;
            case kind::one:
                ok = (j < n && next[j + step]) || ((j == n || s[j] == '.') && next[j]);
                break;
            case kind::run:
                ok = next[j] || (j < n && row[j + step]);
                break;
            case kind::dot_or_end:
                ok = j == n ? next[n] : s[j] == '.' && next[j + 1];
                break;
            case kind::dotless_run:
                ok = next[j] || (j < n && s[j] != '.' && row[j + step]);
                break;
            }
            row[j] = ok;
        }
        next.swap(row);
    }
    return next[0];
}

} // namespace

bool dos_wildcard_match_folded(const std::u16string &pattern, const std::u16string &name)
{
    std::vector<token> tokens = compile(pattern);
    if (match(tokens, name.data(), name.size()))
        return true;
    /* "...*." : the last run may also take the rest of a name that has no dot in it. */
    size_t n = tokens.size();
    if (n < 2 || tokens[n - 1].k != kind::literal || tokens[n - 1].c != '.' ||
        tokens[n - 2].k != kind::run)
        return false;
    tokens.pop_back();
    tokens.back().k = kind::dotless_run;
    return match(tokens, name.data(), name.size());
}

bool dos_wildcard_match(const WCHAR *pattern, const WCHAR *name)
{
    return dos_wildcard_match_folded(fold_case(pattern), fold_case(name));
}

} // namespace kelp::posix
