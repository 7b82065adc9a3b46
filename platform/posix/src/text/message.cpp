/*
 * Message texts: FormatMessageW.
 *
 * The system's messages are the layer's own texts for the error codes it sets, without a line
 * end at the end: string tables of system_messages.rc keyed by the code, one per language,
 * compiled by the resource compiler and embedded in the layer (kelp_system_messages), and read
 * with the loader that LoadStringW uses. A text names the file through %1 where that tells the
 * reader more; callers pass the name as the first insert.
 *
 * Inserts follow the Windows message syntax: %1 .. %99 is an argument, optionally followed by
 * !printf-format! (default !s!, a wide string); %0 ends the message without anything more;
 * %% %. %! and "% " give the character itself, %n a line feed and %t a tab. With
 * FORMAT_MESSAGE_IGNORE_INSERTS the inserts pass through as they are written. Arguments come
 * from an array of DWORD_PTR (FORMAT_MESSAGE_ARGUMENT_ARRAY) or from a va_list, where each
 * takes one pointer-sized slot and is read once, in the order of the insert numbers.
 */
#include "text/text.h"

#include <vector>
#include <kelp/debug.h>

#include <stdio.h>

KELP_DECLARE_DEBUG_CHANNEL(message);

/* A strong reference: every program that formats a system message carries the texts. */
extern "C" const unsigned char kelp_system_messages[];
extern "C" const unsigned char kelp_system_messages_end[];

namespace kelp::posix
{

namespace
{

/*
 * The system's text for code: for language 0 (or a neutral one) in the thread's UI language
 * with the fallbacks of LoadStringW, so that a language without a text for the code gives the
 * English one; for a language named by the caller, that language's own tables only. 0 or the
 * error to fail with.
 */
DWORD system_text(DWORD code, DWORD language, std::u16string &text)
{
    const unsigned char *res = kelp_system_messages;
    size_t size = (size_t)(kelp_system_messages_end - kelp_system_messages);
    if (code > 0xffff)
        return ERROR_MR_MID_NOT_FOUND;
    if (language > 0xffff)
        return ERROR_RESOURCE_LANG_NOT_FOUND;
    bool found = PRIMARYLANGID(language) == LANG_NEUTRAL
                     ? find_resource_string_for_language(res, size, ui_language(), code, text)
                     : find_resource_string_of_language(res, size, (LANGID)language, code, text);
    if (found)
        return ERROR_SUCCESS;
    return resource_string_exists(res, size, code) ? ERROR_RESOURCE_LANG_NOT_FOUND
                                                   : ERROR_MR_MID_NOT_FOUND;
}

/*
 * The highest insert number in text, so that a va_list can be read into an array: exactly the
 * arguments that the expansion will take, read as it reads the text, since a va_list cannot
 * tell how many it holds. The count ends where the expansion ends (%0, an unclosed !spec!, a
 * lone % before the NUL), and a !spec! is no text.
 */
unsigned highest_insert(const char16_t *text)
{
    unsigned highest = 0;
    for (const char16_t *p = text; *p; p++)
    {
        if (*p != u'%' || !p[1])
            continue;
        p++;
        if (*p == u'0')
            break;
        if (*p < u'1' || *p > u'9')
            continue; /* an escape: %%, %n, %. ... */
        unsigned number = *p - u'0';
        if (p[1] >= u'0' && p[1] <= u'9')
            number = number * 10 + (*++p - u'0');
        highest = number > highest ? number : highest;
        if (p[1] == u'!')
        {
            const char16_t *end = wcschr(p + 2, u'!');
            if (!end)
                break;
            p = end;
        }
    }
    return highest;
}

/* One printf conversion "flags width .precision length type" applied to a wide string. */
void format_string(std::u16string &out, const std::string &spec, const char16_t *s)
{
    bool left = spec.find('-') != std::string::npos;
    size_t pos = spec.find_first_not_of("-+ #0");
    int width = atoi(spec.c_str() + (pos == std::string::npos ? spec.size() : pos));
    size_t dot = spec.find('.');
    long precision = dot == std::string::npos ? -1 : atol(spec.c_str() + dot + 1);
    std::u16string text = s ? s : u"(null)";
    if (precision >= 0 && (size_t)precision < text.size())
        text.resize(precision);
    std::u16string pad(text.size() < (size_t)width ? width - text.size() : 0, u' ');
    out += left ? text + pad : pad + text;
}

/* "flags width .precision": at most four digits each, so that no insert can ask for more
 * than a page of padding. */
bool valid_flags(const std::string &f)
{
    size_t i = f.find_first_not_of("-+ #0");
    i = i == std::string::npos ? f.size() : i;
    size_t digits = f.find_first_not_of("0123456789", i);
    digits = digits == std::string::npos ? f.size() : digits;
    if (digits - i > 4)
        return false;
    if (digits == f.size())
        return true;
    if (f[digits] != '.')
        return false;
    size_t rest = f.find_first_not_of("0123456789", digits + 1);
    return rest == std::string::npos && f.size() - digits - 1 <= 4;
}

/*
 * Appends an insert formatted by spec (the text between the exclamation marks). Strings and
 * characters are done here; numbers go through snprintf with the width of the argument the
 * length modifier names (none, h and l: 32 bits; ll, I64, I, j, z, t: 64).
 */
bool format_insert(std::u16string &out, const std::string &spec, DWORD_PTR value)
{
    if (spec.empty())
        return false;
    char type = spec.back();
    std::string flags = spec.substr(0, spec.size() - 1);
    size_t mod = flags.find_first_of("hlwIjzt");
    std::string length = mod == std::string::npos ? "" : flags.substr(mod);
    flags = flags.substr(0, mod);
    static const char *const lengths32[] = {"", "h", "hh", "l", "w", "I32"};
    static const char *const lengths64[] = {"ll", "I64", "I", "j", "z", "t"};
    bool is32 = false, is64 = false;
    for (const char *l : lengths32)
        is32 |= length == l;
    for (const char *l : lengths64)
        is64 |= length == l;
    if (!valid_flags(flags) || !(is32 || is64))
        return false;
    /* As in the wide printf family: s and c are wide unless h makes them narrow; S and C are
     * narrow unless l or w makes them wide. */
    bool narrow = type == 'S' || type == 'C' ? !(length == "l" || length == "w") : length == "h";
    switch (type)
    {
    case 's':
    case 'S':
        if (narrow)
        {
            const char *text = (const char *)value;
            format_string(out, flags, text ? from_unix(text, strlen(text)).c_str() : u"(null)");
        }
        else
            format_string(out, flags, (const char16_t *)value);
        return true;
    case 'c':
    case 'C':
    {
        char byte = (char)value;
        std::u16string c = narrow ? from_unix(&byte, 1) : std::u16string(1, (char16_t)value);
        format_string(out, flags, c.c_str());
        return true;
    }
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'X':
    case 'o':
    {
        long long number;
        if (is64)
            number = (long long)value;
        else if (type == 'd' || type == 'i')
            number = (int32_t)value;
        else
            number = (uint32_t)value;
        std::string format = "%" + flags + "ll" + type;
        char buffer[32];
        int n = snprintf(buffer, sizeof buffer, format.c_str(), number);
        std::string text = n < (int)sizeof buffer ? std::string(buffer) : std::string();
        if (n >= (int)sizeof buffer)
        {
            text.resize(n + 1);
            snprintf(text.data(), text.size(), format.c_str(), number);
            text.resize(n);
        }
        out += from_unix(text);
        return true;
    }
    default:
        return false;
    }
}

/* Expands the inserts and escapes of text; FALSE with the last error set on a bad one. */
DWORD expand(const char16_t *text, bool ignore_inserts, const DWORD_PTR *args, std::u16string &out)
{
    for (const char16_t *p = text; *p;)
    {
        if (*p != u'%')
        {
            out += *p++;
            continue;
        }
        const char16_t *start = p++;
        if (*p >= u'1' && *p <= u'9')
        {
            unsigned number = *p++ - u'0';
            if (*p >= u'0' && *p <= u'9')
                number = number * 10 + (*p++ - u'0');
            std::string spec = "s";
            if (*p == u'!')
            {
                const char16_t *end = wcschr(p + 1, u'!');
                if (!end)
                    return ERROR_INVALID_PARAMETER;
                spec = to_unix(p + 1, end - (p + 1));
                p = end + 1;
            }
            if (ignore_inserts)
                out.append(start, p - start);
            else if (!args || !format_insert(out, spec, args[number - 1]))
                return ERROR_INVALID_PARAMETER;
            continue;
        }
        switch (*p)
        {
        case u'0':
            return ERROR_SUCCESS;
        case u'n':
            out += u'\n';
            break;
        case u't':
            out += u'\t';
            break;
        case 0:
            return ERROR_SUCCESS; /* a lone % at the end is dropped */
        default:
            out += *p;
            break;
        }
        p++;
    }
    return ERROR_SUCCESS;
}

} // namespace

} // namespace kelp::posix

using namespace kelp::posix;

namespace kelp::posix::unguarded
{

DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD message_id, DWORD language_id,
                     LPWSTR buffer, DWORD size, va_list *arguments)
{
    const char16_t *text;
    std::u16string system;
    if (!buffer)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (flags & FORMAT_MESSAGE_FROM_STRING)
        text = (const char16_t *)source;
    else if (flags & FORMAT_MESSAGE_FROM_SYSTEM)
    {
        if (DWORD error = system_text(message_id, language_id, system))
        {
            TRACE_(message)("no text for %u in language %#x\n", message_id, language_id);
            SetLastError(error);
            return 0;
        }
        text = system.c_str();
    }
    else
        text = nullptr;
    if (!text)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    /* A va_list gives one pointer-sized slot per insert, read once like an array. */
    std::vector<DWORD_PTR> listed;
    const DWORD_PTR *args = nullptr;
    if (flags & FORMAT_MESSAGE_ARGUMENT_ARRAY)
        args = (const DWORD_PTR *)arguments;
    else if (arguments && !(flags & FORMAT_MESSAGE_IGNORE_INSERTS))
    {
        listed.resize(highest_insert(text));
        for (auto &value : listed)
            value = va_arg(*arguments, DWORD_PTR); // NOLINT(clang-analyzer-valist.Uninitialized)
        args = listed.data();
    }
    std::u16string out;
    if (DWORD error = expand(text, flags & FORMAT_MESSAGE_IGNORE_INSERTS, args, out))
    {
        SetLastError(error);
        return 0;
    }
    TRACE_(message)("%u -> %s\n", message_id, debugstr_w(out.c_str()));
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER)
    {
        size_t chars = out.size() + 1 > size ? out.size() + 1 : size;
        WCHAR *block = (WCHAR *)malloc(chars * sizeof(WCHAR));
        if (!block)
        {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        memcpy(block, out.c_str(), (out.size() + 1) * sizeof(WCHAR));
        *(WCHAR **)buffer = block;
        return (DWORD)out.size();
    }
    if (out.size() + 1 > size)
    {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    memcpy(buffer, out.c_str(), (out.size() + 1) * sizeof(WCHAR));
    return (DWORD)out.size();
}

} // namespace kelp::posix::unguarded

DWORD WINAPI FormatMessageW(DWORD flags, LPCVOID source, DWORD message_id, DWORD language_id,
                            LPWSTR buffer, DWORD size, va_list *arguments)
{
    return kelp::posix::guarded<DWORD>(0,
                                       [&]
                                       {
                                           return kelp::posix::unguarded::FormatMessageW(
                                               flags, source, message_id, language_id, buffer, size,
                                               arguments);
                                       });
}
