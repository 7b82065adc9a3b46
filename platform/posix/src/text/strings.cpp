/*
 * String comparison: CompareStringW.
 *
 * Case is folded per code point (surrogate pairs joined first) through upper case and back to
 * lower case, so that letters with several lower-case forms (σ and final ς) meet in one. The
 * case tables are those of the C library's C.UTF-8 locale, whatever locale the process runs
 * in, so a comparison never depends on which locales the machine has installed. Without
 * NORM_IGNORECASE strings that differ only in case are ordered lower case first, as Windows
 * orders them; otherwise the order is that of the folded code points. fold_case gives the
 * lower-case form in which the file services compare names.
 */
#include "text/text.h"

#include <wctype.h>

namespace kelp::posix
{

locale_t utf8_locale()
{
    static const locale_t locale = []
    {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", (locale_t)0);
        if (!l)
        {
            throw_if_short(errno);
            l = duplocale(LC_GLOBAL_LOCALE);
        }
        if (!l)
            throw std::bad_alloc(); /* and the next call tries again */
        return l;
    }();
    return locale;
}

namespace
{

/* The code point at s[i] (i < len); advances i past it. A lone surrogate stands for itself. */
char32_t next_code_point(const WCHAR *s, size_t len, size_t &i)
{
    char32_t c = s[i++];
    if (c >= 0xd800 && c <= 0xdbff && i < len && s[i] >= 0xdc00 && s[i] <= 0xdfff)
        c = 0x10000 + ((c - 0xd800) << 10) + (s[i++] - 0xdc00);
    return c;
}

char32_t fold(char32_t c)
{
    if (c < 0x80)
        return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
    if (c >= 0xd800 && c <= 0xdfff)
        return c;
    locale_t l = utf8_locale();
    return (char32_t)towlower_l(towupper_l((wint_t)c, l), l);
}

int sign(long long v)
{
    return v < 0 ? -1 : v > 0;
}

/* Ties between strings equal but for case: the first difference decides, lower case first. */
int compare_case(const WCHAR *a, size_t a_len, const WCHAR *b, size_t b_len)
{
    size_t i = 0, j = 0;
    while (i < a_len && j < b_len)
    {
        char32_t ca = next_code_point(a, a_len, i), cb = next_code_point(b, b_len, j);
        if (ca == cb)
            continue;
        locale_t l = utf8_locale();
        bool a_lower = iswlower_l((wint_t)ca, l), b_lower = iswlower_l((wint_t)cb, l);
        if (a_lower != b_lower)
            return a_lower ? -1 : 1;
        return sign((long long)ca - (long long)cb);
    }
    return 0;
}

} // namespace

int compare_ignoring_case(const WCHAR *a, size_t a_len, const WCHAR *b, size_t b_len)
{
    size_t i = 0, j = 0;
    while (i < a_len && j < b_len)
    {
        char32_t ca = fold(next_code_point(a, a_len, i)), cb = fold(next_code_point(b, b_len, j));
        if (ca != cb)
            return sign((long long)ca - (long long)cb);
    }
    return sign((long long)(a_len - i) - (long long)(b_len - j));
}

/* File names ignore case the same way whatever the locale. */
std::u16string fold_case(const std::u16string &name)
{
    /* The ASCII part that names nearly always are, written in place. */
    size_t ascii = 0;
    while (ascii < name.size() && name[ascii] < 0x80)
        ascii++;
    std::u16string out(ascii, u'\0');
    for (size_t i = 0; i < ascii; i++)
        out[i] = (char16_t)(name[i] >= 'A' && name[i] <= 'Z' ? name[i] + 0x20 : name[i]);
    if (ascii == name.size())
        return out;
    out.reserve(name.size());
    for (size_t i = ascii; i < name.size(); i++)
    {
        char32_t c = name[i];
        if (c < 0x80)
        {
            out += (char16_t)(c >= 'A' && c <= 'Z' ? c + 0x20 : c);
            continue;
        }
        if (c >= 0xd800 && c <= 0xdbff && i + 1 < name.size() && name[i + 1] >= 0xdc00 &&
            name[i + 1] <= 0xdfff)
        {
            c = 0x10000 + ((c - 0xd800) << 10) + (name[i + 1] - 0xdc00);
            i++;
        }
        if (c >= 0xd800 && c <= 0xdfff)
        {
            out += (char16_t)c; /* a lone surrogate: a byte that was not UTF-8 */
            continue;
        }
        char32_t lower = (char32_t)towlower_l((wint_t)c, utf8_locale());
        if (lower >= 0x110000 || (lower >= 0xd800 && lower <= 0xdfff))
            lower = c;
        if (lower >= 0x10000)
        {
            out += (char16_t)(0xd800 + ((lower - 0x10000) >> 10));
            out += (char16_t)(0xdc00 + ((lower - 0x10000) & 0x3ff));
        }
        else
            out += (char16_t)lower;
    }
    return out;
}

} // namespace kelp::posix

namespace kelp::posix::unguarded
{

int CompareStringW(LCID, DWORD flags, LPCWSTR s1, int len1, LPCWSTR s2, int len2)
{
    if (!s1 || !s2 || len1 < -1 || len2 < -1 || (flags & ~(DWORD)NORM_IGNORECASE))
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    size_t n1 = len1 == -1 ? wcslen(s1) : (size_t)len1;
    size_t n2 = len2 == -1 ? wcslen(s2) : (size_t)len2;
    int result = kelp::posix::compare_ignoring_case(s1, n1, s2, n2);
    if (!result && !(flags & NORM_IGNORECASE))
        result = kelp::posix::compare_case(s1, n1, s2, n2);
    return result < 0 ? CSTR_LESS_THAN : result > 0 ? CSTR_GREATER_THAN : CSTR_EQUAL;
}

} // namespace kelp::posix::unguarded

int WINAPI CompareStringW(LCID, DWORD flags, LPCWSTR s1, int len1, LPCWSTR s2, int len2)
{
    return kelp::posix::guarded<int>(
        0, [&] { return kelp::posix::unguarded::CompareStringW({}, flags, s1, len1, s2, len2); });
}
