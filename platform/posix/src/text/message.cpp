/*
 * Message texts: FormatMessageW.
 *
 * The system's messages are the layer's own texts for the error codes it sets, one table
 * below, without a line end at the end. A text names the file through %1 where that tells
 * the reader more; callers pass the name as the first insert.
 *
 * Inserts follow the Windows message syntax: %1 .. %99 is an argument, optionally followed by
 * !printf-format! (default !s!, a wide string); %0 ends the message without anything more;
 * %% %. %! and "% " give the character itself, %n a line feed and %t a tab. With
 * FORMAT_MESSAGE_IGNORE_INSERTS the inserts pass through as they are written. Arguments come
 * from an array of DWORD_PTR (FORMAT_MESSAGE_ARGUMENT_ARRAY) or from a va_list, where each
 * takes one pointer-sized slot and is read once, in the order of the insert numbers.
 */
#include "core/core.h"

#include <vector>
#include <kelp/debug.h>

#include <stdio.h>

KELP_DECLARE_DEBUG_CHANNEL(message);

namespace kelp::posix
{

namespace
{

struct system_message
{
    DWORD code;
    const char16_t *text;
};

const system_message system_messages[] = {
    {ERROR_SUCCESS, u"The operation completed successfully."},
    {ERROR_INVALID_FUNCTION, u"The function asked for is not valid here."},
    {ERROR_FILE_NOT_FOUND, u"The file %1 was not found."},
    {ERROR_PATH_NOT_FOUND, u"The path %1 was not found."},
    {ERROR_TOO_MANY_OPEN_FILES, u"Too many files are open."},
    {ERROR_ACCESS_DENIED, u"Access to %1 was denied."},
    {ERROR_INVALID_HANDLE, u"The handle is not valid."},
    {ERROR_NOT_ENOUGH_MEMORY, u"There is not enough memory for this operation."},
    {ERROR_BAD_ENVIRONMENT, u"The environment is not valid."},
    {ERROR_BAD_FORMAT, u"%1 is in a format that cannot be loaded."},
    {ERROR_INVALID_ACCESS, u"The kind of access asked for is not valid."},
    {ERROR_INVALID_DATA, u"The data is not valid."},
    {ERROR_OUTOFMEMORY, u"Memory ran out before the operation could complete."},
    {ERROR_INVALID_DRIVE, u"The drive named in %1 is not mapped."},
    {ERROR_NO_MORE_FILES, u"There are no more files."},
    {ERROR_WRITE_FAULT, u"The device could not be written to."},
    {ERROR_READ_FAULT, u"The device could not be read from."},
    {ERROR_GEN_FAILURE, u"The system could not complete the operation."},
    {ERROR_SHARING_VIOLATION, u"%1 is in use by another process."},
    {ERROR_HANDLE_EOF, u"The end of the file has been reached."},
    {ERROR_NOT_SUPPORTED, u"This request is not supported."},
    {ERROR_FILE_EXISTS, u"The file %1 already exists."},
    {ERROR_INVALID_PARAMETER, u"A parameter is not valid."},
    {ERROR_BROKEN_PIPE, u"The pipe has been ended."},
    {ERROR_BUFFER_OVERFLOW, u"The file name %1 is too long."},
    {ERROR_DISK_FULL, u"There is not enough space on the disk."},
    {ERROR_CALL_NOT_IMPLEMENTED, u"This function is not available on this system."},
    {ERROR_INSUFFICIENT_BUFFER, u"The buffer passed is too small for the result."},
    {ERROR_INVALID_NAME, u"The name %1 is not valid as a file, directory or volume name."},
    {ERROR_MOD_NOT_FOUND, u"The module %1 could not be found."},
    {ERROR_PROC_NOT_FOUND, u"The procedure could not be found."},
    {ERROR_DIR_NOT_EMPTY, u"The directory is not empty."},
    {ERROR_BAD_PATHNAME, u"The path name %1 is not valid."},
    {ERROR_BUSY, u"The resource is busy."},
    {ERROR_ALREADY_EXISTS, u"%1 cannot be created because it already exists."},
    {ERROR_BAD_EXE_FORMAT, u"%1 is not a program that this system can run."},
    {ERROR_ENVVAR_NOT_FOUND, u"The environment variable was not found."},
    {ERROR_FILENAME_EXCED_RANGE, u"The file name or extension of %1 is too long."},
    {ERROR_NO_DATA, u"The pipe is being closed."},
    {ERROR_DIRECTORY, u"The directory name is not valid."},
    {ERROR_NOT_OWNER, u"The caller does not own this object."},
    {ERROR_PARTIAL_COPY, u"Only part of a memory read or write was completed."},
    {ERROR_MR_MID_NOT_FOUND, u"There is no text for this message number."},
    {ERROR_INVALID_ADDRESS, u"The address is not valid."},
    {ERROR_ARITHMETIC_OVERFLOW, u"The result is too large for its type."},
    {ERROR_NO_UNICODE_TRANSLATION, u"The text has no mapping in the target character set."},
    {ERROR_NO_ASSOCIATION, u"No application is associated with %1."},
    {ERROR_DDE_FAIL, u"The request could not be passed to the application."},
    {ERROR_DLL_NOT_FOUND, u"A library that %1 needs was not found."},
    {ERROR_NOT_FOUND, u"The element was not found."},
    {ERROR_CANCELLED, u"The user cancelled the operation."},
    {ERROR_PRIVILEGE_NOT_HELD, u"The caller lacks a privilege this operation needs."},
    {ERROR_TIMEOUT, u"The operation did not complete in time."},
    {ERROR_RESOURCE_DATA_NOT_FOUND, u"The module has no resources."},
    {ERROR_RESOURCE_TYPE_NOT_FOUND, u"The module has no resources of this type."},
    {ERROR_RESOURCE_NAME_NOT_FOUND, u"The module has no resource of this name."},
    {ERROR_RESOURCE_LANG_NOT_FOUND, u"The module has no resource of this name in this language."},
    {ERROR_CANT_RESOLVE_FILENAME, u"The name %1 cannot be resolved."},
};

const char16_t *system_text(DWORD code)
{
    for (const auto &m : system_messages)
        if (m.code == code)
            return m.text;
    return nullptr;
}

/* The highest insert number in text, so that a va_list can be read into an array. */
unsigned highest_insert(const char16_t *text)
{
    unsigned highest = 0;
    for (const char16_t *p = text; *p; p++)
    {
        if (*p != u'%' || !*++p || *p < u'1' || *p > u'9')
            continue;
        unsigned number = *p - u'0';
        if (p[1] >= u'0' && p[1] <= u'9')
            number = number * 10 + (*++p - u'0');
        highest = number > highest ? number : highest;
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
bool expand(const char16_t *text, bool ignore_inserts, const DWORD_PTR *args, std::u16string &out)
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
                {
                    SetLastError(ERROR_INVALID_PARAMETER);
                    return false;
                }
                spec = to_unix(p + 1, end - (p + 1));
                p = end + 1;
            }
            if (ignore_inserts)
                out.append(start, p - start);
            else if (!args || !format_insert(out, spec, args[number - 1]))
            {
                SetLastError(ERROR_INVALID_PARAMETER);
                return false;
            }
            continue;
        }
        switch (*p)
        {
        case u'0':
            return true;
        case u'n':
            out += u'\n';
            break;
        case u't':
            out += u'\t';
            break;
        case 0:
            return true; /* a lone % at the end is dropped */
        default:
            out += *p;
            break;
        }
        p++;
    }
    return true;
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
    if (!buffer)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (flags & FORMAT_MESSAGE_FROM_STRING)
        text = (const char16_t *)source;
    else if (flags & FORMAT_MESSAGE_FROM_SYSTEM)
    {
        /* The texts are English; any other language asked for by name is not there. */
        if (language_id && PRIMARYLANGID(language_id) != LANG_ENGLISH &&
            PRIMARYLANGID(language_id) != LANG_NEUTRAL)
        {
            SetLastError(ERROR_RESOURCE_LANG_NOT_FOUND);
            return 0;
        }
        text = system_text(message_id);
        if (!text)
        {
            TRACE_(message)("no text for %u\n", message_id);
            SetLastError(ERROR_MR_MID_NOT_FOUND);
            return 0;
        }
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
    if (!expand(text, flags & FORMAT_MESSAGE_IGNORE_INSERTS, args, out))
        return 0;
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
