/*
 * Lossless conversion between UTF-16 and Unix byte strings.
 *
 * Unix names and arguments are bytes that are usually, but not always, UTF-8. A byte that does
 * not start or continue a valid UTF-8 sequence becomes the lone surrogate U+DC80 + byte, so
 * that a name which is not UTF-8 survives the round trip and still names the same file.
 */
#include "core/core.h"

namespace kelp::posix
{

namespace
{

/* Length of the valid UTF-8 sequence at s (at most n bytes), or 0. Overlong forms, surrogates
 * and values above U+10FFFF are invalid. */
size_t utf8_sequence(const unsigned char *s, size_t n, char32_t &cp)
{
    unsigned char c = s[0];
    size_t len;
    char32_t min;
    if (c < 0x80)
    {
        cp = c;
        return 1;
    }
    if (c >= 0xc2 && c <= 0xdf)
        len = 2, cp = c & 0x1f, min = 0x80;
    else if (c >= 0xe0 && c <= 0xef)
        len = 3, cp = c & 0x0f, min = 0x800;
    else if (c >= 0xf0 && c <= 0xf4)
        len = 4, cp = c & 0x07, min = 0x10000;
    else
        return 0;
    if (len > n)
        return 0;
    for (size_t i = 1; i < len; i++)
    {
        if ((s[i] & 0xc0) != 0x80)
            return 0;
        cp = (cp << 6) | (s[i] & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    return len;
}

void put_utf8(std::string &out, char32_t cp)
{
    if (cp < 0x80)
        out += (char)cp;
    else if (cp < 0x800)
    {
        out += (char)(0xc0 | (cp >> 6));
        out += (char)(0x80 | (cp & 0x3f));
    }
    else if (cp < 0x10000)
    {
        out += (char)(0xe0 | (cp >> 12));
        out += (char)(0x80 | ((cp >> 6) & 0x3f));
        out += (char)(0x80 | (cp & 0x3f));
    }
    else
    {
        out += (char)(0xf0 | (cp >> 18));
        out += (char)(0x80 | ((cp >> 12) & 0x3f));
        out += (char)(0x80 | ((cp >> 6) & 0x3f));
        out += (char)(0x80 | (cp & 0x3f));
    }
}

/* Passes the UTF-16 units of s, one by one, to put. */
template <typename Put> void decode(const char *s, size_t len, Put put)
{
    const unsigned char *p = (const unsigned char *)s;
    for (size_t i = 0; i < len;)
    {
        char32_t cp;
        size_t n = utf8_sequence(p + i, len - i, cp);
        if (!n)
        {
            put((char16_t)(0xdc00 + p[i]));
            i++;
            continue;
        }
        if (cp >= 0x10000)
        {
            cp -= 0x10000;
            put((char16_t)(0xd800 + (cp >> 10)));
            put((char16_t)(0xdc00 + (cp & 0x3ff)));
        }
        else
            put((char16_t)cp);
        i += n;
    }
}

} // namespace

/* Names, paths and variables are nearly always ASCII: a run of ASCII bytes is copied as it
 * stands, and only the rest goes through the decoder. */
std::u16string from_unix(const char *s, size_t len)
{
    std::u16string out(len, u'\0');
    char16_t *ascii = &out[0];
    size_t i = 0;
    for (; i < len && (unsigned char)s[i] < 0x80; i++)
        ascii[i] = (char16_t)s[i];
    if (i == len)
        return out;
    out.resize(i);
    decode(s + i, len - i, [&](char16_t c) { out += c; });
    return out;
}

size_t from_unix(const char *s, size_t len, WCHAR *out)
{
    size_t n = 0;
    for (; n < len && (unsigned char)s[n] < 0x80; n++)
        if (out)
            out[n] = (char16_t)s[n];
    s += n;
    len -= n;
    decode(s, len,
           [&](char16_t c)
           {
               if (out)
                   out[n] = c;
               n++;
           });
    return n;
}

std::u16string from_unix(const std::string &s)
{
    return from_unix(s.data(), s.size());
}

/* The same for the way back: the ASCII run first. */
std::string to_unix(const WCHAR *s, size_t len)
{
    if (len == (size_t)-1)
        len = wcslen(s);
    std::string out(len, '\0');
    char *ascii = &out[0];
    size_t i = 0;
    for (; i < len && s[i] < 0x80; i++)
        ascii[i] = (char)s[i];
    if (i == len)
        return out;
    out.resize(i);
    for (; i < len; i++)
    {
        char32_t c = s[i];
        if (c >= 0xd800 && c <= 0xdbff && i + 1 < len && s[i + 1] >= 0xdc00 && s[i + 1] <= 0xdfff)
        {
            put_utf8(out, 0x10000 + ((c - 0xd800) << 10) + (s[i + 1] - 0xdc00));
            i++;
        }
        else if (c >= 0xdc80 && c <= 0xdcff)
            out += (char)(c - 0xdc00); /* a byte that was not UTF-8 */
        else
            put_utf8(out, c);
    }
    return out;
}

std::string to_unix(const std::u16string &s)
{
    return to_unix(s.data(), s.size());
}

} // namespace kelp::posix
