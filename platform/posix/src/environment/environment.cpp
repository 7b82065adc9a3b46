/*
 * Environment variables as a Windows program reads them: GetEnvironmentVariableW.
 *
 * Names match case-insensitively, as on Windows; the exact spelling wins when the Unix
 * environment has several. Two variables read as their Windows view. PATH: entries joined by
 * ';', absolute ones as Z: paths, an empty entry (the current directory to POSIX) as ".", an
 * entry that holds a ';' in double quotes so that it stays one entry, and none that holds a
 * backslash (no DOS name says it). PATHEXT: where Unix
 * has none, the default every Windows environment has, with an empty last element so that a
 * program search also tries the bare name (Unix programs carry no suffix); a PATHEXT set but
 * empty reads as missing, so the behaviour without one can still be reached. Child processes
 * get the Unix environment unchanged; nothing here writes to it.
 */
#include "files/files.h"
#include "text/text.h"

#include <kelp/debug.h>

#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

KELP_DEFAULT_DEBUG_CHANNEL(environment);

namespace kelp::posix
{

namespace
{

const WCHAR default_pathext[] = u".COM;.EXE;.BAT;.CMD;";

bool is_ascii(const std::u16string &s)
{
    for (char16_t c : s)
        if (c >= 0x80)
            return false;
    return true;
}

char lower_ascii(char c)
{
    return c >= 'A' && c <= 'Z' ? (char)(c + 0x20) : c;
}

/*
 * Whether the Unix name [begin, end) is `name` ignoring case. Names are ASCII nearly always,
 * and two ASCII names compare byte by byte; only where either has other characters (some
 * fold onto ASCII letters) are they converted and folded.
 */
bool same_name(const char *begin, const char *end, const std::u16string &name, bool name_ascii)
{
    if (name_ascii)
    {
        size_t i = 0;
        const char *p = begin;
        for (; p < end && (unsigned char)*p < 0x80; p++, i++)
            if (i == name.size() || lower_ascii(*p) != lower_ascii((char)name[i]))
                return false;
        if (p == end)
            return i == name.size();
    }
    std::u16string candidate = from_unix(begin, (size_t)(end - begin));
    return !compare_ignoring_case(candidate.data(), candidate.size(), name.data(), name.size());
}

/* The Unix variable that `name` reads, or nullptr. */
const char *find_variable(const std::u16string &name)
{
    std::string exact = to_unix(name);
    if (const char *value = getenv(exact.c_str()))
        return value;
    bool name_ascii = is_ascii(name);
    for (char **e = environ; *e; e++)
    {
        const char *eq = strchr(*e, '=');
        if (eq && same_name(*e, eq, name, name_ascii))
            return eq + 1;
    }
    return nullptr;
}

/* Appends the UTF-16 form of the Unix bytes [s, s + len) to out. */
void append_from_unix(std::u16string &out, const char *s, size_t len)
{
    size_t at = out.size();
    out.resize(at + from_unix(s, len, nullptr));
    from_unix(s, len, &out[at]);
}

/* Whether the bytes [p, p + len) are all ASCII: a word at a time. */
bool is_ascii(const char *p, size_t len)
{
    size_t i = 0;
    for (; i + 8 <= len; i += 8)
    {
        uint64_t word;
        memcpy(&word, p + i, 8);
        if (word & 0x8080808080808080ull)
            return false;
    }
    for (; i < len; i++)
        if ((unsigned char)p[i] >= 0x80)
            return false;
    return true;
}

/*
 * Appends an entry of PATH to out, the '/' of an absolute one as '\\': false, and nothing
 * appended, for one that holds a backslash (/tmp/a\\b would read as /tmp/a/b). PATH is read
 * on every program search, and may be thousands of characters long: its bytes are looked
 * through by memchr and a word at a time before one pass converts them. `semicolon` tells
 * whether the entry holds a ';'.
 */
bool append_path_entry(std::u16string &out, const char *p, size_t len, bool &semicolon)
{
    if (memchr(p, '\\', len))
        return false;
    semicolon = memchr(p, ';', len) != nullptr;
    const char16_t slash = p[0] == '/' ? u'\\' : u'/';
    const size_t at = out.size();
    if (!is_ascii(p, len))
    {
        append_from_unix(out, p, len);
        std::replace(out.begin() + (ptrdiff_t)at, out.end(), u'/', slash);
        return true;
    }
    out.resize(at + len);
    char16_t *to = &out[at];
    for (size_t i = 0; i < len; i++)
        to[i] = p[i] == '/' ? slash : (char16_t)(unsigned char)p[i];
    return true;
}

std::u16string windows_path_list(const char *unix_list)
{
    std::u16string out;
    out.reserve(strlen(unix_list) + 64);
    bool first = true;
    for (const char *p = unix_list;;)
    {
        const char *colon = strchr(p, ':');
        size_t len = colon ? (size_t)(colon - p) : strlen(p);
        size_t entry = out.size();
        if (!first)
            out += u';';
        size_t start = out.size();
        bool semicolon = false;
        if (!len)
            out += u'.';
        else if (p[0] == '/')
            out += u"Z:";
        if (len && !append_path_entry(out, p, len, semicolon))
            out.resize(entry);
        else
        {
            first = false;
            if (semicolon)
            {
                out.insert(out.begin() + (ptrdiff_t)start, u'"');
                out += u'"';
            }
        }
        if (!colon)
            return out;
        p = colon + 1;
    }
}

bool is_name(const std::u16string &name, const char16_t *what)
{
    return !compare_ignoring_case(name.data(), name.size(), what, wcslen(what));
}

/* The Windows view of variable `name`; FALSE when it does not exist there. */
bool windows_value(const std::u16string &name, std::u16string &value)
{
    if (name.empty() || name.find(u'=') != std::u16string::npos)
        return false;
    const char *unix_value = find_variable(name);
    if (is_name(name, u"PATHEXT"))
    {
        if (unix_value && !*unix_value)
            return false;
        value = unix_value ? from_unix(unix_value, strlen(unix_value)) : default_pathext;
        return true;
    }
    if (!unix_value)
        return false;
    value = is_name(name, u"PATH") ? windows_path_list(unix_value)
                                   : from_unix(unix_value, strlen(unix_value));
    return true;
}

} // namespace

} // namespace kelp::posix

namespace kelp::posix::unguarded
{

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size)
{
    if (!name)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string value;
    if (!kelp::posix::windows_value(name, value))
    {
        TRACE("%s not found\n", debugstr_w(name));
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    TRACE("%s = %s\n", debugstr_w(name), debugstr_w(value.c_str()));
    if (!buffer || size <= value.size())
        return (DWORD)value.size() + 1;
    memcpy(buffer, value.c_str(), (value.size() + 1) * sizeof(WCHAR));
    if (value.empty())
        SetLastError(ERROR_SUCCESS); /* tells an empty value from a failure */
    return (DWORD)value.size();
}

} // namespace kelp::posix::unguarded

DWORD WINAPI GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size)
{
    return kelp::posix::guarded<DWORD>(
        0, [&] { return kelp::posix::unguarded::GetEnvironmentVariableW(name, buffer, size); });
}
