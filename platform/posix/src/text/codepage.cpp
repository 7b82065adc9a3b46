/*
 * Code pages: GetACP, GetOEMCP, WideCharToMultiByte, MultiByteToWideChar.
 *
 * The code page of the process is the character set of its LC_CTYPE locale, taken from
 * LC_ALL, LC_CTYPE and LANG in the C library's order. When the named locale is not installed
 * the character set written in its name (".UTF-8", ".iso88591") still counts, since the
 * terminal was set up for it; a name without one, C, POSIX and no locale at all mean
 * US-ASCII. UTF-8 and US-ASCII are converted here; the other code pages go through iconv.
 *
 * UTF-8 follows the layer's lossless mapping of Unix bytes in both directions: a lone
 * surrogate U+DC80..U+DCFF is the byte that was not UTF-8 and is written back as that byte,
 * and such a byte reads as that surrogate. Other lone surrogates become U+FFFD. In the other
 * code pages a character without a mapping becomes the default character ('?'), and a byte
 * sequence without one U+FFFD.
 */
#include "core/core.h"

#include <errno.h>
#include <iconv.h>
#include <langinfo.h>
#include <limits.h>
#include <locale.h>

namespace kelp::posix
{

namespace
{

constexpr UINT us_ascii = 20127;

/* Character set names (compared upper case, letters and digits only) and their code pages;
 * the first name of a code page is the one iconv is asked for. The names are held in the
 * table itself, so that it needs no relocation when the program is loaded. */
struct code_page_name
{
    UINT code_page;
    char name[16];
};

const code_page_name code_page_names[] = {
    {65001, "UTF-8"},       {20127, "ANSI_X3.4-1968"},
    {20127, "ASCII"},       {20127, "US-ASCII"},
    {28591, "ISO-8859-1"},  {28592, "ISO-8859-2"},
    {28593, "ISO-8859-3"},  {28594, "ISO-8859-4"},
    {28595, "ISO-8859-5"},  {28596, "ISO-8859-6"},
    {28597, "ISO-8859-7"},  {28598, "ISO-8859-8"},
    {28599, "ISO-8859-9"},  {28603, "ISO-8859-13"},
    {28605, "ISO-8859-15"}, {20866, "KOI8-R"},
    {21866, "KOI8-U"},      {1250, "CP1250"},
    {1251, "CP1251"},       {1252, "CP1252"},
    {1253, "CP1253"},       {1254, "CP1254"},
    {1255, "CP1255"},       {1256, "CP1256"},
    {1257, "CP1257"},       {1258, "CP1258"},
    {1250, "WINDOWS-1250"}, {1251, "WINDOWS-1251"},
    {1252, "WINDOWS-1252"}, {1253, "WINDOWS-1253"},
    {1254, "WINDOWS-1254"}, {1255, "WINDOWS-1255"},
    {1256, "WINDOWS-1256"}, {1257, "WINDOWS-1257"},
    {1258, "WINDOWS-1258"}, {437, "CP437"},
    {850, "CP850"},         {866, "CP866"},
    {874, "TIS-620"},       {932, "CP932"},
    {932, "SHIFT_JIS"},     {932, "SJIS"},
    {936, "GBK"},           {936, "GB2312"},
    {54936, "GB18030"},     {950, "BIG5"},
    {950, "BIG5-HKSCS"},    {20932, "EUC-JP"},
    {51949, "EUC-KR"},
};

/* The next letter or digit of a charset name at or after p, upper-cased; 0 at end. These are
 * the classes of the C locale, the only one the layer's programs run in, written out: asking
 * the C library would cost a call and its tables for each character. */
char next_alnum(const char *&p, const char *end)
{
    for (; p < end; p++)
    {
        char c = *p;
        if (c >= 'a' && c <= 'z')
        {
            p++;
            return (char)(c - 'a' + 'A');
        }
        if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        {
            p++;
            return c;
        }
    }
    return '\0';
}

/* Charset names match by their letters and digits alone, ignoring case ("utf8" is
 * "UTF-8"); 0 for a name not in the table. GetACP cannot fail, so this allocates nothing. */
UINT known_code_page_of_charset(const char *charset, size_t len)
{
    for (const auto &c : code_page_names)
    {
        const char *a = charset, *a_end = charset + len, *b = c.name, *b_end = b + strlen(b);
        char x, y;
        do
        {
            x = next_alnum(a, a_end);
            y = next_alnum(b, b_end);
        } while (x && x == y);
        if (x == y)
            return c.code_page;
    }
    return 0;
}

UINT code_page_of_charset(const char *charset, size_t len)
{
    UINT code_page = known_code_page_of_charset(charset, len);
    return code_page ? code_page : us_ascii;
}

const char *iconv_name(UINT code_page)
{
    for (const auto &c : code_page_names)
        if (c.code_page == code_page)
            return c.name;
    return nullptr;
}

/* The locale name that LC_CTYPE comes from, or nullptr. */
const char *ctype_locale_name()
{
    for (const char *variable : {"LC_ALL", "LC_CTYPE", "LANG"})
        if (const char *value = getenv(variable); value && *value)
            return value;
    return nullptr;
}

/* The code page of a locale; *lasting is false when the locale could not be loaded for
 * want of memory, and the answer is only the one its name suggests. */
UINT code_page_of_locale(const char *name, bool *lasting)
{
    *lasting = true;
    if (!name)
        return us_ascii;
    /* A name that spells its character set ("de_DE.UTF-8") says what loading the locale
     * would tell, and costs no files. */
    const char *dot = name;
    while (*dot && *dot != '.')
        dot++;
    if (*dot)
    {
        const char *end = dot + 1;
        while (*end && *end != '@')
            end++;
        if (UINT code_page = known_code_page_of_charset(dot + 1, (size_t)(end - dot - 1)))
            return code_page;
    }
    if (locale_t l = newlocale(LC_CTYPE_MASK, name, (locale_t)0))
    {
        const char *charset = nl_langinfo_l(CODESET, l);
        UINT code_page = code_page_of_charset(charset, strlen(charset));
        freelocale(l);
        return code_page;
    }
    *lasting = errno != ENOMEM;
    return us_ascii;
}

UINT resolve(UINT code_page)
{
    return code_page == CP_ACP || code_page == CP_OEMCP ? GetACP() : code_page;
}

bool is_high(char16_t c)
{
    return c >= 0xd800 && c <= 0xdbff;
}

bool is_low(char16_t c)
{
    return c >= 0xdc00 && c <= 0xdfff;
}

/* An iconv descriptor for one conversion; not open when either name is missing or iconv
 * does not know it. */
struct converter
{
    iconv_t cd{};
    bool open = false;

    converter(const char *to, const char *from)
    {
        if (!to || !from)
            return;
        cd = iconv_open(to, from);
        open = (intptr_t)cd != -1;
        if (!open)
            throw_if_short(errno);
    }
    converter(const converter &) = delete;
    converter &operator=(const converter &) = delete;
    ~converter()
    {
        if (open)
            iconv_close(cd);
    }
};

/*
 * Converts size bytes of in with cd into out; where iconv cannot take an input sequence
 * (EILSEQ or an incomplete one at the end), bad(p, left, out) appends what stands for it and
 * returns how many bytes it stands for.
 */
template <typename Bad>
void convert(iconv_t cd, const char *in, size_t size, std::string &out, Bad bad)
{
    char *inp = (char *)in;
    size_t left = size;
    char chunk[512];
    while (left)
    {
        char *outp = chunk;
        size_t room = sizeof chunk;
        size_t r = iconv(cd, &inp, &left, &outp, &room);
        out.append(chunk, outp - chunk);
        if (r != (size_t)-1 || errno == E2BIG)
            continue;
        size_t n = bad(inp, left, out);
        inp += n;
        left -= n;
    }
}

/* A byte that came from a Unix string without being UTF-8 (U+DC80 + byte) goes back as
 * that byte in every code page, as it does to a file name: what the user typed is shown. */
bool is_escaped_byte(char16_t c)
{
    return c >= 0xdc80 && c <= 0xdcff;
}

/* The number of units at the start of s that are ASCII, four at a time where it can; they are
 * copied into out as bytes unless out is null. */
size_t ascii_run(const WCHAR *s, size_t n, char *out)
{
    size_t i = 0;
    uint64_t units;
    if (!out)
    {
        for (; i + 4 <= n; i += 4)
        {
            memcpy(&units, s + i, sizeof units);
            if (units & 0xff80ff80ff80ff80u)
                break;
        }
        while (i < n && s[i] < 0x80)
            i++;
        return i;
    }
    for (; i + 4 <= n; i += 4)
    {
        memcpy(&units, s + i, sizeof units);
        if (units & 0xff80ff80ff80ff80u)
            break;
        out[i] = (char)s[i];
        out[i + 1] = (char)s[i + 1];
        out[i + 2] = (char)s[i + 2];
        out[i + 3] = (char)s[i + 3];
    }
    for (; i < n && s[i] < 0x80; i++)
        out[i] = (char)s[i];
    return i;
}

/*
 * The code pages that need no table, UTF-8 and US-ASCII, written into out, or only counted
 * when out is null: the number of bytes. In UTF-8 a surrogate pair is one character, a byte
 * that was not UTF-8 goes back as that byte and any other lone surrogate becomes U+FFFD; in
 * US-ASCII every character above it becomes default_char. Messages and names are nearly all
 * ASCII, so a run of it is taken as it stands.
 */
size_t encode_without_table(UINT code_page, const WCHAR *s, size_t n, char default_char, char *out,
                            bool &used_default)
{
    size_t count = 0;
    auto put = [&](unsigned c)
    {
        if (out)
            out[count] = (char)c;
        count++;
    };
    size_t i = 0;
    while (i < n)
    {
        size_t run = ascii_run(s + i, n - i, out ? out + count : nullptr);
        count += run;
        if ((i += run) == n)
            break;
        char32_t c = s[i];
        bool pair = is_high(s[i]) && i + 1 < n && is_low(s[i + 1]);
        if (is_escaped_byte(s[i]))
            put(c - 0xdc00);
        else if (code_page == us_ascii)
        {
            put((unsigned char)default_char);
            used_default = true;
            i += pair;
        }
        else
        {
            if (pair)
                c = 0x10000 + ((c - 0xd800) << 10) + (s[++i] - 0xdc00);
            else if (is_high(s[i]) || is_low(s[i]))
                c = 0xfffd;
            if (c < 0x800)
                put(0xc0 | (c >> 6));
            else if (c < 0x10000)
            {
                put(0xe0 | (c >> 12));
                put(0x80 | ((c >> 6) & 0x3f));
            }
            else
            {
                put(0xf0 | (c >> 18));
                put(0x80 | ((c >> 12) & 0x3f));
                put(0x80 | ((c >> 6) & 0x3f));
            }
            put(0x80 | (c & 0x3f));
        }
        i++;
    }
    return count;
}

/* The other code pages, through iconv; FALSE when it does not know the code page. */
bool wide_to_multi(UINT code_page, const WCHAR *s, size_t n, char default_char, std::string &out,
                   bool &used_default)
{
    converter c(iconv_name(code_page), "UTF-16LE");
    if (!c.open)
        return false;
    convert(c.cd, (const char *)s, n * sizeof(WCHAR), out,
            [&](const char *p, size_t left, std::string &text) -> size_t
            {
                uint16_t u[2] = {0, 0};
                memcpy(u, p, left >= 4 ? 4 : left >= 2 ? 2 : 0);
                if (left >= 2 && is_escaped_byte(u[0]))
                {
                    text += (char)(u[0] - 0xdc00);
                    return 2;
                }
                text += default_char;
                used_default = true;
                bool pair = left >= 4 && is_high(u[0]) && is_low(u[1]);
                return pair ? 4 : left >= 2 ? 2 : left;
            });
    return true;
}

bool multi_to_wide(UINT code_page, const char *s, size_t n, std::u16string &out)
{
    if (code_page == CP_UTF8)
    {
        out = from_unix(s, n);
        return true;
    }
    if (code_page == us_ascii)
    {
        for (size_t i = 0; i < n; i++)
            out += (unsigned char)s[i] < 0x80 ? (char16_t)s[i] : u'\xfffd';
        return true;
    }
    converter c("UTF-16LE", iconv_name(code_page));
    if (!c.open)
        return false;
    std::string bytes;
    convert(c.cd, s, n, bytes,
            [](const char *, size_t, std::string &text) -> size_t
            {
                const char16_t replacement = 0xfffd;
                text.append((const char *)&replacement, sizeof replacement);
                return 1;
            });
    out.resize(bytes.size() / sizeof(char16_t));
    memcpy(out.data(), bytes.data(), out.size() * sizeof(char16_t));
    return true;
}

/* Whether a result of count units fits a buffer of buffer_len under the Win32 size rules: a
 * zero buffer_len only asks for the count. */
DWORD check_room(size_t count, int buffer_len)
{
    if (count > INT_MAX)
        return ERROR_ARITHMETIC_OVERFLOW;
    if (buffer_len && count > (size_t)buffer_len)
        return ERROR_INSUFFICIENT_BUFFER;
    return ERROR_SUCCESS;
}

/* Stores a result of count units of unit_size bytes under those rules. */
DWORD store(const void *result, size_t count, size_t unit_size, void *buffer, int buffer_len)
{
    DWORD error = check_room(count, buffer_len);
    if (!error && buffer_len)
        memcpy(buffer, result, count * unit_size);
    return error;
}

} // namespace

} // namespace kelp::posix

using namespace kelp::posix;

UINT WINAPI GetACP(void)
{
    /* Loading a locale costs more than a whole conversion: keep the answer for the name,
     * in room of our own, as GetACP has no way to fail. A longer name is never kept. */
    thread_local char cached_name[128];
    thread_local UINT cached = 0;
    const char *name = ctype_locale_name();
    if (!name)
        name = "";
    if (cached && !strcmp(cached_name, name))
        return cached;
    bool lasting;
    UINT code_page = code_page_of_locale(*name ? name : nullptr, &lasting);
    size_t len = strlen(name);
    cached = lasting && len < sizeof(cached_name) ? code_page : 0;
    if (cached)
        memcpy(cached_name, name, len + 1);
    return code_page;
}

UINT WINAPI GetOEMCP(void)
{
    return GetACP();
}

namespace kelp::posix::unguarded
{

int WideCharToMultiByte(UINT code_page, DWORD, LPCWSTR wide, int wide_len, LPSTR multi,
                        int multi_len, LPCSTR default_char, LPBOOL used_default)
{
    code_page = resolve(code_page);
    if (!wide || !wide_len || wide_len < -1 || multi_len < 0 || (multi_len && !multi) ||
        (code_page == CP_UTF8 && (default_char || used_default)))
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    size_t n = wide_len == -1 ? wcslen(wide) + 1 : (size_t)wide_len;
    char def = default_char ? *default_char : '?';
    bool used = false;
    if (code_page == CP_UTF8 || code_page == us_ascii)
    {
        /* Counted first, so that a buffer too small is left as it was. */
        size_t count = encode_without_table(code_page, wide, n, def, nullptr, used);
        if (used_default)
            *used_default = used;
        if (DWORD error = check_room(count, multi_len))
        {
            SetLastError(error);
            return 0;
        }
        if (multi_len)
            encode_without_table(code_page, wide, n, def, multi, used);
        return (int)count;
    }
    std::string out;
    if (!wide_to_multi(code_page, wide, n, def, out, used))
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (used_default)
        *used_default = used;
    if (DWORD error = store(out.data(), out.size(), 1, multi, multi_len))
    {
        SetLastError(error);
        return 0;
    }
    return (int)out.size();
}

} // namespace kelp::posix::unguarded

int WINAPI WideCharToMultiByte(UINT code_page, DWORD, LPCWSTR wide, int wide_len, LPSTR multi,
                               int multi_len, LPCSTR default_char, LPBOOL used_default)
{
    return kelp::posix::guarded<int>(0,
                                     [&]
                                     {
                                         return kelp::posix::unguarded::WideCharToMultiByte(
                                             code_page, {}, wide, wide_len, multi, multi_len,
                                             default_char, used_default);
                                     });
}

namespace kelp::posix::unguarded
{

int MultiByteToWideChar(UINT code_page, DWORD, LPCSTR multi, int multi_len, LPWSTR wide,
                        int wide_len)
{
    code_page = resolve(code_page);
    if (!multi || !multi_len || multi_len < -1 || wide_len < 0 || (wide_len && !wide))
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    size_t n = multi_len == -1 ? strlen(multi) + 1 : (size_t)multi_len;
    std::u16string out;
    if (!multi_to_wide(code_page, multi, n, out))
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (DWORD error = store(out.data(), out.size(), sizeof(WCHAR), wide, wide_len))
    {
        SetLastError(error);
        return 0;
    }
    return (int)out.size();
}

} // namespace kelp::posix::unguarded

int WINAPI MultiByteToWideChar(UINT code_page, DWORD, LPCSTR multi, int multi_len, LPWSTR wide,
                               int wide_len)
{
    return kelp::posix::guarded<int>(0,
                                     [&]
                                     {
                                         return kelp::posix::unguarded::MultiByteToWideChar(
                                             code_page, {}, multi, multi_len, wide, wide_len);
                                     });
}
