/*
 * The wide-string functions of the Windows C runtime for UTF-16 strings.
 *
 * On Windows these work on wchar_t, which is UTF-16 there; here wchar_t is 32 bits, so the
 * same names are given as overloads on char16_t. They never touch the C library's wcs*.
 */
#ifndef KELP_POSIX_KELP_WCS_H
#define KELP_POSIX_KELP_WCS_H

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

/* Counts UTF-16 code units, not characters: a surrogate pair counts as two, and the terminator is
   left out. */
inline size_t wcslen(const char16_t *s)
{
    const char16_t *p = s;
    while (*p)
        p++;
    return (size_t)(p - s);
}

inline char16_t *wcscpy(char16_t *dst, const char16_t *src)
{
    char16_t *d = dst;
    /* The assignment yields the unit just stored, so the loop stops after the NUL has been copied,
       not before it. */
    while ((*d++ = *src++))
        ;
    return dst;
}

/* Writes exactly n units. A short source is padded with NULs; one of n units or more leaves dst
   without a terminator, so "abc" with n = 3 is not terminated. */
inline char16_t *wcsncpy(char16_t *dst, const char16_t *src, size_t n)
{
    size_t i = 0;
    for (; i < n && src[i]; i++)
        dst[i] = src[i];
    for (; i < n; i++)
        dst[i] = 0;
    return dst;
}

inline char16_t *wcscat(char16_t *dst, const char16_t *src)
{
    wcscpy(dst + wcslen(dst), src);
    return dst;
}

inline const char16_t *wcschr(const char16_t *s, char16_t c)
{
    for (;; s++)
    {
        /* The match is tested before the end, so searching for 0 returns the terminator's address
           instead of null. */
        if (*s == c)
            return s;
        if (!*s)
            return nullptr;
    }
}
inline char16_t *wcschr(char16_t *s, char16_t c)
{
    return const_cast<char16_t *>(wcschr(const_cast<const char16_t *>(s), c));
}

inline const char16_t *wcsrchr(const char16_t *s, char16_t c)
{
    const char16_t *last = nullptr;
    for (;; s++)
    {
        if (*s == c)
            last = s;
        if (!*s)
            return last;
    }
}
inline char16_t *wcsrchr(char16_t *s, char16_t c)
{
    return const_cast<char16_t *>(wcsrchr(const_cast<const char16_t *>(s), c));
}

inline const char16_t *wcspbrk(const char16_t *s, const char16_t *set)
{
    for (; *s; s++)
        if (wcschr(set, *s))
            return s;
    return nullptr;
}
inline char16_t *wcspbrk(char16_t *s, const char16_t *set)
{
    return const_cast<char16_t *>(wcspbrk(const_cast<const char16_t *>(s), set));
}

inline int wcscmp(const char16_t *a, const char16_t *b)
{
    while (*a && *a == *b)
        a++, b++;
    /* Both units widen to int before the subtraction, so the sign is right even for 0xFFFF against
       0. The order is by code unit: a surrogate (0xD800) sorts before U+E000. */
    return (int)*a - (int)*b;
}

inline int wcsncmp(const char16_t *a, const char16_t *b, size_t n)
{
    for (; n; n--, a++, b++)
    {
        if (*a != *b || !*a)
            return (int)*a - (int)*b;
    }
    return 0;
}

/* The copy comes from malloc and belongs to the caller; null means the allocation failed. */
inline char16_t *_wcsdup(const char16_t *s)
{
    size_t size = (wcslen(s) + 1) * sizeof(char16_t);
    char16_t *copy = (char16_t *)malloc(size);
    if (copy)
        memcpy(copy, s, size);
    return copy;
}

inline char *_strdup(const char *s)
{
    return strdup(s);
}

#endif
