/*
 * String resources: LoadStringW over the program's embedded .res image, the thread's UI
 * language taken from the locale variables, and the same table lookup for the layer's own
 * system texts (FormatMessageW), which are a .res image too.
 *
 * The .res format is a sequence of entries, each DWORD-aligned: DataSize, HeaderSize, the type
 * and the name (each either 0xFFFF + a 16-bit ordinal or a NUL-terminated UTF-16 string),
 * padding to a DWORD, DataVersion, MemoryFlags, LanguageId, Version, Characteristics, and then
 * DataSize bytes of data. String tables (type 6) hold 16 strings per block: block n + 1 holds
 * the ids 16n .. 16n + 15, each as a 16-bit length followed by that many UTF-16 units. The
 * reader trusts nothing in the image: every field is checked against the bounds before it is
 * used, so a damaged image hides entries but never makes a read go astray.
 */
#include "text/text.h"

#include <kelp/debug.h>

#include <stdlib.h>
#include <string.h>
#include <string_view>

KELP_DEFAULT_DEBUG_CHANNEL(resource);

extern "C" const unsigned char kelp_module_resources[] __attribute__((weak));
extern "C" const unsigned char kelp_module_resources_end[] __attribute__((weak));

namespace kelp::posix
{

namespace
{

constexpr WORD rt_string = 6;

uint16_t read16(const unsigned char *p)
{
    uint16_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

uint32_t read32(const unsigned char *p)
{
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

/* A type or name field: an ordinal, or a string name, which no lookup here needs. */
struct res_id
{
    bool is_ordinal = false;
    WORD ordinal = 0;
};

/* Reads a type or name field at pos, staying below end; FALSE when it runs past it. */
bool read_id(const unsigned char *base, size_t &pos, size_t end, res_id &id)
{
    if (end - pos < 2)
        return false;
    if (read16(base + pos) == 0xffff)
    {
        if (end - pos < 4)
            return false;
        id.is_ordinal = true;
        id.ordinal = read16(base + pos + 2);
        pos += 4;
        return true;
    }
    id.is_ordinal = false;
    for (;;)
    {
        if (end - pos < 2)
            return false;
        uint16_t c = read16(base + pos);
        pos += 2;
        if (!c)
            return true;
    }
}

struct res_entry
{
    res_id type, name;
    LANGID language = 0;
    const unsigned char *data = nullptr;
    size_t size = 0;
};

/*
 * Calls fn(entry) for each well-formed entry in order; stops at the first malformed one, or
 * when fn returns TRUE (then returns TRUE as well).
 */
template <typename Fn> bool walk_resources(const void *res, size_t size, Fn fn)
{
    const unsigned char *base = (const unsigned char *)res;
    size_t pos = 0;
    if (!base)
        return false;
    while (size - pos >= 8)
    {
        uint32_t data_size = read32(base + pos);
        uint32_t header_size = read32(base + pos + 4);
        if (header_size < 8 || header_size > size - pos || data_size > size - pos - header_size)
            return false;
        size_t header_end = pos + header_size;
        size_t p = pos + 8;
        res_entry entry;
        if (!read_id(base, p, header_end, entry.type) || !read_id(base, p, header_end, entry.name))
            return false;
        p = (p + 3) & ~(size_t)3;
        if (p > header_end || header_end - p < 16)
            return false;
        entry.language = read16(base + p + 6);
        entry.data = base + header_end;
        entry.size = data_size;
        if (fn(entry))
            return true;
        size_t next = header_end + data_size;
        next = (next + 3) & ~(size_t)3;
        if (next <= pos || next > size)
            return false;
        pos = next;
    }
    return false;
}

/* The string `index` of a block: its units and length, or FALSE when the block is cut short
 * before it. An empty string counts as absent, as Windows treats it. */
bool string_in_block(const res_entry &block, UINT index, const unsigned char *&text, size_t &len)
{
    size_t pos = 0;
    for (UINT i = 0;; i++)
    {
        if (block.size - pos < 2)
            return false;
        size_t n = read16(block.data + pos);
        pos += 2;
        if (n > (block.size - pos) / 2)
            return false;
        if (i == index)
        {
            text = block.data + pos;
            len = n;
            return n != 0;
        }
        pos += n * 2;
    }
}

bool is_string_block(const res_entry &e, UINT id)
{
    return e.type.is_ordinal && e.type.ordinal == rt_string && e.name.is_ordinal &&
           e.name.ordinal == (id >> 4) + 1;
}

bool find_string(const void *res, size_t size, LANGID lang, UINT id, const unsigned char *&text,
                 size_t &len)
{
    if (id > 0xffff)
        return false;
    return walk_resources(res, size,
                          [&](const res_entry &e) {
                              return is_string_block(e, id) && e.language == lang &&
                                     string_in_block(e, id & 15, text, len);
                          });
}

/*
 * Where a language has no table of its own and its primary language none either, the first
 * table of the same primary language is taken, except where a nearer one is known: Chinese
 * of Hong Kong and Macao reads the traditional script of Taiwan, that of Singapore the
 * simplified script.
 */
LANGID nearer_sibling(LANGID lang)
{
    switch (lang)
    {
    case 0x0c04: /* zh_HK */
    case 0x1404: /* zh_MO */
        return 0x0404;
    case 0x1004: /* zh_SG */
        return 0x0804;
    default:
        return 0;
    }
}

/*
 * The tables of lang's own language, nearest first: exact, primary, a sibling. Sublanguages
 * from 0x20 up are none of Windows's own; such an id (Asturian is 0x8018) shares only its bits
 * with the primary language, not the language, so it has no table but its own.
 */
bool find_string_of_language(const void *res, size_t size, LANGID lang, UINT id,
                             const unsigned char *&text, size_t &len)
{
    LANGID primary = PRIMARYLANGID(lang);
    if (find_string(res, size, lang, id, text, len))
        return true;
    if (SUBLANGID(lang) >= 0x20)
        return false;
    if (find_string(res, size, primary, id, text, len))
        return true;
    LANGID nearer = nearer_sibling(lang);
    if (nearer && find_string(res, size, nearer, id, text, len))
        return true;
    return walk_resources(res, size,
                          [&](const res_entry &e)
                          {
                              return is_string_block(e, id) &&
                                     PRIMARYLANGID(e.language) == primary && e.language != lang &&
                                     string_in_block(e, id & 15, text, len);
                          });
}

/* The table search order for lang: its own language's tables, then US English, English.
 * Finds the first table that has the string. */
bool find_string_for_language(const void *res, size_t size, LANGID lang, UINT id,
                              const unsigned char *&text, size_t &len)
{
    return find_string_of_language(res, size, lang, id, text, len) ||
           find_string(res, size, 0x0409, id, text, len) ||
           find_string(res, size, 0x0009, id, text, len);
}

/* TRUE when any table at all has the string: tells a missing language from a missing id. */
bool string_exists(const void *res, size_t size, UINT id)
{
    const unsigned char *text;
    size_t len;
    return id <= 0xffff && walk_resources(res, size,
                                          [&](const res_entry &e) {
                                              return is_string_block(e, id) &&
                                                     string_in_block(e, id & 15, text, len);
                                          });
}

/*
 * Locale names (language, country, modifier) and their Windows language ids. A name without
 * a country takes the entry without one; an unknown country falls back to that too. The
 * names are held in the table itself, so that it needs no relocation when the program is
 * loaded.
 */
struct locale_language
{
    char language[4];
    char country[3]; /* empty: the language alone */
    char modifier[9];
    LANGID id;
};

const locale_language locale_languages[] = {
    {"ar", "", "", 0x0401},
    {"ar", "SA", "", 0x0401},
    {"ar", "IQ", "", 0x0801},
    {"ar", "EG", "", 0x0c01},
    {"ar", "LY", "", 0x1001},
    {"ar", "DZ", "", 0x1401},
    {"ar", "MA", "", 0x1801},
    {"ar", "TN", "", 0x1c01},
    {"ar", "OM", "", 0x2001},
    {"ar", "YE", "", 0x2401},
    {"ar", "SY", "", 0x2801},
    {"ar", "JO", "", 0x2c01},
    {"ar", "LB", "", 0x3001},
    {"ar", "KW", "", 0x3401},
    {"ar", "AE", "", 0x3801},
    {"ar", "BH", "", 0x3c01},
    {"ar", "QA", "", 0x4001},
    {"ast", "", "", 0x8018},
    {"ca", "", "", 0x0403},
    {"ca", "", "valencia", 0x0803},
    {"cs", "", "", 0x0405},
    {"da", "", "", 0x0406},
    {"de", "", "", 0x0407},
    {"de", "CH", "", 0x0807},
    {"de", "AT", "", 0x0c07},
    {"de", "LU", "", 0x1007},
    {"de", "LI", "", 0x1407},
    {"en", "", "", 0x0409},
    {"en", "GB", "", 0x0809},
    {"en", "AU", "", 0x0c09},
    {"en", "CA", "", 0x1009},
    {"en", "NZ", "", 0x1409},
    {"en", "IE", "", 0x1809},
    {"en", "ZA", "", 0x1c09},
    {"en", "JM", "", 0x2009},
    {"en", "BZ", "", 0x2809},
    {"en", "TT", "", 0x2c09},
    {"en", "ZW", "", 0x3009},
    {"en", "PH", "", 0x3409},
    {"en", "IN", "", 0x4009},
    {"en", "MY", "", 0x4409},
    {"en", "SG", "", 0x4809},
    {"es", "", "", 0x0c0a},
    {"es", "MX", "", 0x080a},
    {"es", "GT", "", 0x100a},
    {"es", "CR", "", 0x140a},
    {"es", "PA", "", 0x180a},
    {"es", "DO", "", 0x1c0a},
    {"es", "VE", "", 0x200a},
    {"es", "CO", "", 0x240a},
    {"es", "PE", "", 0x280a},
    {"es", "AR", "", 0x2c0a},
    {"es", "EC", "", 0x300a},
    {"es", "CL", "", 0x340a},
    {"es", "UY", "", 0x380a},
    {"es", "PY", "", 0x3c0a},
    {"es", "BO", "", 0x400a},
    {"es", "SV", "", 0x440a},
    {"es", "HN", "", 0x480a},
    {"es", "NI", "", 0x4c0a},
    {"es", "PR", "", 0x500a},
    {"es", "US", "", 0x540a},
    {"fi", "", "", 0x040b},
    {"fr", "", "", 0x040c},
    {"fr", "BE", "", 0x080c},
    {"fr", "CA", "", 0x0c0c},
    {"fr", "CH", "", 0x100c},
    {"fr", "LU", "", 0x140c},
    {"fr", "MC", "", 0x180c},
    {"he", "", "", 0x040d},
    {"iw", "", "", 0x040d},
    {"hr", "", "", 0x041a},
    {"hr", "BA", "", 0x101a},
    {"hu", "", "", 0x040e},
    {"it", "", "", 0x0410},
    {"it", "CH", "", 0x0810},
    {"ja", "", "", 0x0411},
    {"ka", "", "", 0x0437},
    {"ko", "", "", 0x0412},
    {"lt", "", "", 0x0427},
    {"nb", "", "", 0x0414},
    {"no", "", "", 0x0414},
    {"nn", "", "", 0x0814},
    {"nl", "", "", 0x0413},
    {"nl", "BE", "", 0x0813},
    {"pl", "", "", 0x0415},
    /* gettext reads a bare "pt" as the Portuguese of Portugal. */
    {"pt", "", "", 0x0816},
    {"pt", "BR", "", 0x0416},
    {"ro", "", "", 0x0418},
    {"ro", "MD", "", 0x0818},
    {"ru", "", "", 0x0419},
    {"ru", "MD", "", 0x0819},
    {"sl", "", "", 0x0424},
    {"sv", "", "", 0x041d},
    {"sv", "FI", "", 0x081d},
    {"tr", "", "", 0x041f},
    {"uk", "", "", 0x0422},
    {"zh", "", "", 0x0804},
    {"zh", "TW", "", 0x0404},
    {"zh", "HK", "", 0x0c04},
    {"zh", "SG", "", 0x1004},
    {"zh", "MO", "", 0x1404},
};

/* "ll_CC.codeset@modifier", each part but the first optional. */
LANGID language_of_locale(std::string_view name)
{
    if (name == "C" || name == "POSIX" || name.compare(0, 2, "C.") == 0)
        return 0x0409;
    size_t end = name.find_first_of("_.@");
    std::string_view language = name.substr(0, end), country, modifier;
    if (end != std::string_view::npos && name[end] == '_')
    {
        size_t country_end = name.find_first_of(".@", end + 1);
        country = name.substr(end + 1, country_end - (end + 1));
    }
    size_t at = name.find('@');
    if (at != std::string_view::npos)
        modifier = name.substr(at + 1);
    LANGID by_language = 0;
    for (const auto &l : locale_languages)
    {
        if (language != l.language)
            continue;
        if (*l.modifier && modifier == l.modifier)
            return l.id;
        if (!*l.modifier && *l.country && country == l.country)
            return l.id;
        if (!*l.modifier && !*l.country)
            by_language = l.id;
    }
    return by_language ? by_language : 0x0409;
}

} // namespace

LANGID ui_language()
{
    for (const char *variable : {"LC_ALL", "LC_MESSAGES", "LANG"})
    {
        const char *value = getenv(variable);
        if (value && *value)
            return language_of_locale(value);
    }
    return 0x0409;
}

namespace
{

using string_finder = bool (*)(const void *, size_t, LANGID, UINT, const unsigned char *&,
                               size_t &);

bool copy_string(string_finder find, const void *res, size_t size, LANGID lang, UINT id,
                 std::u16string &out)
{
    const unsigned char *text;
    size_t len;
    if (!find(res, size, lang, id, text, len))
        return false;
    out.resize(len);
    memcpy(out.data(), text, len * sizeof(WCHAR));
    return true;
}

} // namespace

bool find_resource_string(const void *res, size_t size, LANGID lang, UINT id, std::u16string &out)
{
    return copy_string(find_string, res, size, lang, id, out);
}

bool find_resource_string_of_language(const void *res, size_t size, LANGID lang, UINT id,
                                      std::u16string &out)
{
    return copy_string(find_string_of_language, res, size, lang, id, out);
}

bool find_resource_string_for_language(const void *res, size_t size, LANGID lang, UINT id,
                                       std::u16string &out)
{
    return copy_string(find_string_for_language, res, size, lang, id, out);
}

bool resource_string_exists(const void *res, size_t size, UINT id)
{
    return string_exists(res, size, id);
}

} // namespace kelp::posix

using namespace kelp::posix;

namespace kelp::posix::unguarded
{

int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int buffer_max)
{
    TRACE("instance %p id %u buffer %p max %d\n", instance, id, (void *)buffer, buffer_max);
    if (!buffer || buffer_max < 0)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (buffer_max)
        buffer[0] = 0; /* a failed load leaves an empty string */
    if (instance && instance != program_module())
    {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return 0;
    }
    const unsigned char *res = kelp_module_resources;
    size_t size = res && kelp_module_resources_end > res ? kelp_module_resources_end - res : 0;
    const unsigned char *text;
    size_t len;
    if (!find_string_for_language(res, size, ui_language(), id, text, len))
    {
        SetLastError(string_exists(res, size, id) ? ERROR_RESOURCE_LANG_NOT_FOUND
                                                  : ERROR_RESOURCE_NAME_NOT_FOUND);
        return 0;
    }
    if (!buffer_max)
    {
        /* The caller gets the string in place: read-only and not NUL-terminated. */
        *(const WCHAR **)buffer = (const WCHAR *)text;
        return (int)len;
    }
    size_t n = len < (size_t)buffer_max - 1 ? len : (size_t)buffer_max - 1;
    memcpy(buffer, text, n * sizeof(WCHAR));
    buffer[n] = 0;
    return (int)n;
}

} // namespace kelp::posix::unguarded

int WINAPI LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int buffer_max)
{
    return kelp::posix::guarded<int>(
        0, [&] { return kelp::posix::unguarded::LoadStringW(instance, id, buffer, buffer_max); });
}
